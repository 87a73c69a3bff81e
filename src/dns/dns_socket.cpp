// Receiving and sending datagrams, and the per-request forwarding sockets. The codec
// (dns_decode.cpp, dns_reply.cpp) works on the record's bytes; everything that touches a
// socket is here.
#include "dns/dns_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/resource.h"
#include "base/debug_log.h"

namespace {

// Large enough for any UDP datagram, so a long datagram is kept whole for relaying even
// though the record only stores its first 512 bytes.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;
std::uint8_t receive_buffer[RECEIVE_BUFFER_SIZE];

// Datagrams taken from the socket together by one recvmmsg (dns_read_packet_nowait) and
// handed out one at a time, in arrival order. Only the pages a datagram fills are ever
// touched.
constexpr unsigned RECEIVE_BATCH = 32;
std::uint8_t batch_buffers[RECEIVE_BATCH][RECEIVE_BUFFER_SIZE];
struct receive_batch {
    int sock = -1;
    unsigned count = 0;
    unsigned next = 0;
    bool more = true;  // the socket may hold more than the batch: ask it before saying "empty"
    sockaddr_in from[RECEIVE_BATCH];
    iovec iov[RECEIVE_BATCH];
    mmsghdr msgs[RECEIVE_BATCH];
    alignas(cmsghdr) unsigned char control[RECEIVE_BATCH][CMSG_SPACE(sizeof(in_pktinfo))];
};
receive_batch batch;
alignas(cmsghdr) unsigned char receive_control[CMSG_SPACE(sizeof(in_pktinfo))];

// The local address a datagram was sent to, from its IP_PKTINFO (0 when it has none).
std::uint32_t local_address_of(const msghdr& msg) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return info.ipi_spec_dst.s_addr;
    }
    return 0;
}

// Takes one received datagram (or a failed receive, got < 0) into the record: empties the
// decoded state, keeps the first 512 bytes and the sender, decodes it and hands the whole
// datagram to the caller.
int take_datagram(dns_request* req, const std::uint8_t* data, ssize_t got, const sockaddr_in& from,
                  std::uint32_t local, std::span<const std::uint8_t>* datagram, bool answer = false) {
    dns_empty_decoded(req);
    req->age = 0;
    if (datagram != nullptr) *datagram = {};
    if (got < 0) {
        req->packet_len = -1;
        debug_perror("dns_read_packet: recvfrom\n");
        return -1;
    }
    const auto length = static_cast<std::size_t>(got);
    const std::size_t kept = std::min<std::size_t>(length, DNS_PACKET_SIZE);
    if (kept > 0) std::memcpy(req->packet, data, kept);
    req->packet_len = static_cast<std::int32_t>(kept);
    req->src_addr = from.sin_addr.s_addr;
    req->src_port = ntohs(from.sin_port);
    req->dst_addr = local;
    if (datagram != nullptr) *datagram = {data, length};

    // On a forwarding socket anything that cannot be read is just not the answer.
    if (answer && (req->packet_len < DNS_HEADER_SIZE || dns_decode_request(req) < 0)) {
        dns_log_dropped_answer(req, "malformed");
        return -1;
    }
    if (answer) return 0;
    if (req->packet_len < DNS_HEADER_SIZE) {
        debug_log_address("dns_read_packet: packet from '%s' to short to be dns packet", req->src_addr);
        return -1;
    }
    const int decoded = dns_decode_request(req);
    if (decoded == -2) {
        debug_log_address("dns_read_packet: name with a NUL or a dot inside a label from '%s'\n", req->src_addr);
        return -1;
    }
    if (decoded < 0) {
        debug_log_address("dns_read_packet: malformed packet from '%s'\n", req->src_addr);
        return -1;
    }
    return 0;
}

// The next datagram of the batch, which must hold one.
int take_from_batch(dns_request* req, std::span<const std::uint8_t>* datagram) {
    const unsigned i = batch.next++;
    return take_datagram(req, batch_buffers[i], static_cast<ssize_t>(batch.msgs[i].msg_len), batch.from[i],
                         local_address_of(batch.msgs[i].msg_hdr), datagram);
}

}  // namespace

void dns_log_dropped_answer(const dns_request* req, const char* reason) {
    if (!debug_log_active()) return;
    in_addr a{};
    a.s_addr = req->src_addr;
    debug_log("Dropping answer from %s port %d: %s\n", inet_ntoa(a), static_cast<int>(req->src_port), reason);
}

int dns_read_packet(int sock, dns_request* req, std::span<const std::uint8_t>* datagram) {
    // Datagrams already taken from this socket come first, in their order.
    if (batch.sock == sock && batch.next < batch.count) return take_from_batch(req, datagram);
    batch.more = true;
    sockaddr_in from{};
    iovec iov{receive_buffer, sizeof receive_buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = receive_control;
    msg.msg_controllen = sizeof receive_control;
    const ssize_t got = recvmsg(sock, &msg, 0);
    return take_datagram(req, receive_buffer, got, from, got >= 0 ? local_address_of(msg) : 0, datagram);
}

int dns_read_answer(int sock, dns_request* req, std::span<const std::uint8_t>* datagram) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = recvfrom(sock, receive_buffer, sizeof receive_buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    return take_datagram(req, receive_buffer, got, from, 0, datagram, true);
}

int dns_read_packet_nowait(int sock, dns_request* req, std::span<const std::uint8_t>* datagram) {
    if (batch.sock != sock) {
        batch.sock = sock;
        batch.count = batch.next = 0;
        batch.more = true;
    }
    if (batch.next < batch.count) return take_from_batch(req, datagram);
    if (!batch.more) {
        // The last batch did not fill every slot: the socket was empty then. The caller
        // waits for it now; the next call asks the socket again.
        batch.more = true;
        return 1;
    }
    for (unsigned i = 0; i < RECEIVE_BATCH; ++i) {
        batch.iov[i] = {batch_buffers[i], RECEIVE_BUFFER_SIZE};
        batch.msgs[i] = {};
        batch.msgs[i].msg_hdr.msg_name = &batch.from[i];
        batch.msgs[i].msg_hdr.msg_namelen = sizeof batch.from[i];
        batch.msgs[i].msg_hdr.msg_iov = &batch.iov[i];
        batch.msgs[i].msg_hdr.msg_iovlen = 1;
        batch.msgs[i].msg_hdr.msg_control = batch.control[i];
        batch.msgs[i].msg_hdr.msg_controllen = sizeof batch.control[i];
    }
    const int got = recvmmsg(sock, batch.msgs, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
    batch.count = batch.next = 0;
    if (got == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return 1;
    if (got < 0) return take_datagram(req, nullptr, -1, sockaddr_in{}, 0, datagram);
    batch.count = static_cast<unsigned>(got);
    batch.more = batch.count == RECEIVE_BATCH;
    return take_from_batch(req, datagram);
}

namespace {

// Datagrams queued between dns_send_batch_begin and dns_send_batch_end, sent in their
// order with sendmmsg.
constexpr unsigned SEND_BATCH = 32;
struct send_batch {
    bool active = false;
    int sock = -1;
    unsigned count = 0;
    std::uint8_t data[SEND_BATCH][DNS_PACKET_SIZE];
    sockaddr_in to[SEND_BATCH];
    iovec iov[SEND_BATCH];
    mmsghdr msgs[SEND_BATCH];
    alignas(cmsghdr) unsigned char control[SEND_BATCH][CMSG_SPACE(sizeof(in_pktinfo))];
};
send_batch sends;
alignas(cmsghdr) unsigned char send_control[CMSG_SPACE(sizeof(in_pktinfo))];

// Fills msg with to, iov and, when from is not 0, the IP_PKTINFO that makes the datagram
// leave from that local address (in control).
void prepare(msghdr* msg, sockaddr_in* to, iovec* iov, std::uint32_t from, unsigned char* control,
             std::size_t control_size) {
    *msg = {};
    msg->msg_name = to;
    msg->msg_namelen = sizeof *to;
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    if (from == 0) return;
    std::memset(control, 0, control_size);
    msg->msg_control = control;
    msg->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

sockaddr_in destination(std::uint32_t addr, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = addr;
    return to;
}

}  // namespace

void dns_send_batch_begin(int sock) {
    if (sends.active && sends.sock != sock) dns_send_batch_flush();
    sends.active = true;
    sends.sock = sock;
}

void dns_send_batch_flush() {
    unsigned done = 0;
    while (done < sends.count) {
        const int sent = sendmmsg(sends.sock, sends.msgs + done, sends.count - done, 0);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
            continue;
        }
        // The datagram at `done` failed: reported as its own send would have been, and
        // the ones behind it still go out.
        debug_perror("dns_write_packet: sendto");
        ++done;
    }
    sends.count = 0;
}

void dns_send_batch_end() {
    dns_send_batch_flush();
    sends.active = false;
}

int dns_write_datagram(int sock, std::uint32_t addr, int port, std::span<const std::uint8_t> bytes,
                       std::uint32_t from) {
    // Queued only while no log line could show a failure out of its place among the
    // other lines (the failure is still reported at the flush, in the order of sending).
    if (sends.active && sock == sends.sock && bytes.size() <= static_cast<std::size_t>(DNS_PACKET_SIZE) &&
        !debug_log_active()) {
        if (sends.count == SEND_BATCH) dns_send_batch_flush();
        const unsigned i = sends.count++;
        if (!bytes.empty()) std::memcpy(sends.data[i], bytes.data(), bytes.size());
        sends.to[i] = destination(addr, port);
        sends.iov[i] = {sends.data[i], bytes.size()};
        sends.msgs[i] = {};
        prepare(&sends.msgs[i].msg_hdr, &sends.to[i], &sends.iov[i], from, sends.control[i], sizeof sends.control[i]);
        return static_cast<int>(bytes.size());
    }
    if (sends.count > 0 && sock == sends.sock) dns_send_batch_flush();  // what was queued goes first
    sockaddr_in to = destination(addr, port);
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    prepare(&msg, &to, &iov, from, send_control, sizeof send_control);
    const ssize_t sent = sendmsg(sock, &msg, 0);
    if (sent < 0) debug_perror("dns_write_packet: sendto");
    return static_cast<int>(sent);
}

int dns_write_packet(int sock, std::uint32_t addr, int port, const dns_request* req) {
    if (req->packet_len < 0 || req->packet_len > DNS_PACKET_SIZE) {
        // Nothing valid to send (a failed receive leaves -1): refuse like a failed send.
        errno = EINVAL;
        debug_perror("dns_write_packet: sendto");
        return -1;
    }
    return dns_write_datagram(sock, addr, port, {req->packet, static_cast<std::size_t>(req->packet_len)},
                              req->dst_addr);
}

int dns_open_forward_socket(std::uint32_t addr, int port) {
    unique_fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) {
        debug_perror("Could not create forwarding socket");
        return -1;
    }
    // No bind of its own: connecting an unbound socket binds it to port 0 of every
    // address, for which the kernel picks a free ephemeral port at random, so that a
    // forger off the path has to guess the port as well as the message ID.
    const sockaddr_in peer = destination(addr, port);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0) {
        debug_perror("Could not connect forwarding socket");
        return -1;
    }
    return sock.release();
}

int dns_send_connected(int sock, std::span<const std::uint8_t> bytes) {
    const ssize_t sent = ::send(sock, bytes.data(), bytes.size(), 0);
    if (sent < 0) debug_perror("dns_write_packet: sendto");
    return static_cast<int>(sent);
}

int dns_local_port(int sock) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) < 0) return 0;
    return ntohs(local.sin_port);
}
