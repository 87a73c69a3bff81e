// Receiving and sending UDP datagrams. The codec (dns_decode.cpp, dns_reply.cpp) works on
// bytes; everything that touches a socket is here.
#include "dns/dns_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/debug_log.h"

namespace {

// One size for both families, so a control buffer can serve either. On 64-bit Linux CMSG_SPACE
// gives 32 bytes for in_pktinfo and 40 for in6_pktinfo, so this is 40.
constexpr std::size_t PKTINFO_SPACE = CMSG_SPACE(sizeof(in_pktinfo)) > CMSG_SPACE(sizeof(in6_pktinfo))
                                           ? CMSG_SPACE(sizeof(in_pktinfo))
                                           : CMSG_SPACE(sizeof(in6_pktinfo));

// A sender's or receiver's address of either family.
union endpoint {
    // Both structures keep the family in the same place, so v4.sin_family can be read before it is
    // known which member the kernel filled.
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The local address a datagram was sent to, from its IP_PKTINFO or IPV6_PKTINFO (unset
// when it has none; IPv6: scoped by the interface it arrived on), and that interface into
// *ifindex (left when it has none).
net_address local_address_of(const msghdr& msg, unsigned* ifindex) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *ifindex = static_cast<unsigned>(info.ipi_ifindex);
            return net_address::ipv4(info.ipi_spec_dst.s_addr);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *ifindex = info.ipi6_ifindex;
            return net_address::ipv6(info.ipi6_addr, 0, info.ipi6_ifindex);
        }
    }
    return {};
}

// The datagram received into bytes from sender with the control data of msg.
udp_datagram datagram_of(std::span<const std::uint8_t> bytes, const endpoint& from, const msghdr* msg) {
    udp_datagram d{bytes, net_address::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), sizeof from)};
    if (msg != nullptr) d.dst = local_address_of(*msg, &d.ifindex);
    // The interface it arrived on scopes a link-local sender.
    if (d.src.is_ipv6() && d.src.scope() == 0 && d.dst.is_ipv6())
        d.src = net_address::ipv6(d.src.ipv6_addr(), d.src.port(), d.dst.scope());
    return d;
}

// Fills msg with to (to_len bytes), iov and, when from is set, the IP_PKTINFO or
// IPV6_PKTINFO that makes the datagram leave from that local address (and interface), in
// control (PKTINFO_SPACE bytes).
void prepare(msghdr* msg, sockaddr_storage* to, socklen_t to_len, iovec* iov, const net_address& from,
             unsigned char* control) {
    *msg = {};
    msg->msg_name = to;
    msg->msg_namelen = to_len;
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    if (!from.is_set() || (!from.is_ipv6() && from.ipv4_addr() == 0)) return;
    std::memset(control, 0, PKTINFO_SPACE);
    msg->msg_control = control;
    if (from.is_ipv6()) {
        msg->msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(msg);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = from.ipv6_addr();
        info.ipi6_ifindex = from.scope();
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return;
    }
    msg->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = from.ipv4_addr();
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// Both loggers report the system's error, so call them straight after the failed call, before
// anything can change errno.
void log_failed_receive() { debug_perror("dns_read_packet: recvfrom\n"); }
void log_failed_send() { debug_perror("dns_write_packet: sendto"); }

}  // namespace

// Index i ties one datagram together: msgs[i] points to from[i], iov[i] and control[i], and iov[i]
// to buffers[i]. Those pointers lead back into this object, so it must not be copied or moved
// while they are in use.
struct udp_receiver::slots {
    std::uint8_t buffers[BATCH][UDP_DATAGRAM_MAX];
    endpoint from[BATCH];
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    // PKTINFO_SPACE is a multiple of the header's alignment, so aligning the array aligns each row
    // too.
    alignas(cmsghdr) unsigned char control[BATCH][PKTINFO_SPACE];
};

// Default-initialised: the 2 MiB of buffers stay untouched until datagrams fill them.
udp_receiver::udp_receiver() : slots_(new slots) {}
// Defined here because unique_ptr needs the complete slots type to delete it.
udp_receiver::~udp_receiver() = default;

int udp_receiver::receive(int sock) {
    slots& s = *slots_;
    // The kernel overwrites the name length, control length and flags of the headers it uses, so
    // they are all rebuilt before each call. Without this a short address from one round would
    // limit the next.
    for (unsigned i = 0; i < BATCH; ++i) {
        s.iov[i] = {s.buffers[i], UDP_DATAGRAM_MAX};
        s.msgs[i] = {};
        s.msgs[i].msg_hdr.msg_name = &s.from[i];
        s.msgs[i].msg_hdr.msg_namelen = sizeof s.from[i];
        s.msgs[i].msg_hdr.msg_iov = &s.iov[i];
        s.msgs[i].msg_hdr.msg_iovlen = 1;
        s.msgs[i].msg_hdr.msg_control = s.control[i];
        s.msgs[i].msg_hdr.msg_controllen = sizeof s.control[i];
    }
    count_ = 0;
    // Slots are filled from 0 upwards, so a result of 5 means that slots 0 to 4 hold datagrams.
    const int got = recvmmsg(sock, s.msgs, BATCH, MSG_DONTWAIT, nullptr);
    // An empty queue is the normal end of reading, so it is not logged.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got < 0) {
        log_failed_receive();
        return -1;
    }
    count_ = static_cast<unsigned>(got);
    return got;
}

udp_datagram udp_receiver::operator[](unsigned i) const noexcept {
    const slots& s = *slots_;
    // The bytes are a view into the slot's buffer, cut to the length received; nothing is copied.
    return datagram_of({s.buffers[i], s.msgs[i].msg_len}, s.from[i], &s.msgs[i].msg_hdr);
}

int udp_receive_one(int sock, std::span<std::uint8_t> buffer, udp_datagram* out) {
    endpoint from{};
    socklen_t from_len = sizeof from;
    const ssize_t got =
        recvfrom(sock, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got < 0) {
        const int error = errno;
        log_failed_receive();
        errno = error;  // the caller may tell an unreachable port from other failures
        return -1;
    }
    *out = datagram_of(buffer.first(static_cast<std::size_t>(got)), from, nullptr);
    return 1;
}

struct udp_send_queue::slots {
    std::uint8_t data[SLOTS][DNS_PACKET_SIZE];
    sockaddr_storage to[SLOTS];
    iovec iov[SLOTS];
    mmsghdr msgs[SLOTS];
    alignas(cmsghdr) unsigned char control[SLOTS][PKTINFO_SPACE];
    alignas(cmsghdr) unsigned char single_control[PKTINFO_SPACE];
};

udp_send_queue::udp_send_queue(int sock) : sock_(sock), slots_(new slots) {}

// Does not flush: datagrams still queued are dropped, so call flush first. The socket stays open.
udp_send_queue::~udp_send_queue() = default;

void udp_send_queue::send(const net_address& to, std::span<const std::uint8_t> bytes, const net_address& from) {
    slots& s = *slots_;
    if (bytes.size() <= static_cast<std::size_t>(DNS_PACKET_SIZE)) {
        if (count_ == SLOTS) flush();
        const unsigned i = count_++;
        if (!bytes.empty()) std::memcpy(s.data[i], bytes.data(), bytes.size());
        const socklen_t len = to.to_sockaddr(&s.to[i]);
        s.iov[i] = {s.data[i], bytes.size()};
        s.msgs[i] = {};
        prepare(&s.msgs[i].msg_hdr, &s.to[i], len, &s.iov[i], from, s.control[i]);
        return;
    }
    flush();  // what was queued goes first
    sockaddr_storage addr{};
    const socklen_t len = to.to_sockaddr(&addr);
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    prepare(&msg, &addr, len, &iov, from, s.single_control);
    if (sendmsg(sock_, &msg, 0) < 0) log_failed_send();
}

void udp_send_queue::flush() {
    slots& s = *slots_;
    unsigned done = 0;
    while (done < count_) {
        // sendmmsg stops at the first failure and returns the count before it; it gives an error
        // only when the first datagram fails. With 5 queued and the third failing, the calls
        // return 2, then -1 (logged and stepped over), then 2.
        const int sent = sendmmsg(sock_, s.msgs + done, count_ - done, 0);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
            continue;
        }
        // The datagram at `done` failed: reported as its own send would have been, and
        // the ones behind it still go out.
        log_failed_send();
        // Every pass moves done forward by at least one, so the loop ends even when all sends
        // fail.
        ++done;
    }
    count_ = 0;
}

int udp_send_connected(int sock, std::span<const std::uint8_t> bytes) {
    const ssize_t sent = ::send(sock, bytes.data(), bytes.size(), 0);
    if (sent < 0) log_failed_send();
    return static_cast<int>(sent);
}

int udp_local_port(int sock) {
    endpoint local{};
    socklen_t len = sizeof local;
    // A socket not yet bound has port 0, so it gives the same result as a failed call.
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) < 0) return 0;
    return ntohs(local.v4.sin_family == AF_INET6 ? local.v6.sin6_port : local.v4.sin_port);
}
