// Drives the server's request path itself: datagrams from clients on its listening sockets
// and answers from the upstream on its forwarding sockets in, replies and forwards out, on a
// scripted clock, with hang-ups and clock steps between them. No socket is real: this
// program defines the socket calls itself (socket, connect, send..., recv..., close and
// the rest), so every call the server makes, through its own unchanged code, reaches a fake
// network kept here, and nothing ever leaves the process. Each fake socket is a real
// eventfd, whose count is the number of datagrams (or stream pieces) waiting for it: the
// server's one wait (epoll) reports it readable exactly when something waits, and a TCP
// connection writable at once, so the harness serves what the server's own wait reports.
//
// The input is a script: its first byte may bound the pending table to a few forwards;
// then each step a client's query (built from a table of names and types,
// or raw bytes), an upstream's answer to a query the server forwarded (built from it, with
// a wrong ID, port or address on request, or raw bytes; over UDP, or over a TCP connection
// the server opened), time passing, a hang-up (with a
// new hosts file, or a new configuration), or a step of the wall clock. Checks that hold
// whatever the input, after every step:
//   - a reply goes only to an address and port that sent a query (QR clear) with the
//     reply's ID and question, and is itself a response (QR set); never to a non-query;
//   - nothing is sent anywhere but to a client that asked or to a configured upstream's
//     port 53 (over UDP or TCP); what goes to an upstream over UDP is a query (QR clear)
//     about a name a client asked about or the cache held (a refresh);
//   - the pending table stays within its bound;
//   - every line of the cache file names a name that was there before, the hosts file
//     gives, or a query sent upstream asked about;
// and after each input, once the server is gone, no fake socket is left open.
// This program defines recv, recvfrom and the rest itself: glibc's checked inline forms of
// them (an optimised build with _FORTIFY_SOURCE) would be second definitions.
#undef _FORTIFY_SOURCE

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/system_log.h"
#include "conf/config.h"
#include "daemon/server.h"
#include "fuzz_files.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// ---------------------------------------------------------------------------------------
// The fake network

// An address and port of either family, comparable.
struct peer {
    int family = 0;
    std::uint8_t addr[16] = {};
    std::uint16_t port = 0;
    bool operator<(const peer& o) const {
        return std::tie(family, port) < std::tie(o.family, o.port) ||
               (family == o.family && port == o.port && std::memcmp(addr, o.addr, 16) < 0);
    }
    bool operator==(const peer& o) const {
        return family == o.family && port == o.port && std::memcmp(addr, o.addr, 16) == 0;
    }
};

peer peer_of(const sockaddr* sa, socklen_t len) {
    peer p;
    if (sa == nullptr) return p;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        p.family = AF_INET;
        std::memcpy(p.addr, &in->sin_addr, 4);
        p.port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        p.family = AF_INET6;
        std::memcpy(p.addr, &in6->sin6_addr, 16);
        p.port = ntohs(in6->sin6_port);
    }
    return p;
}

peer make_peer(const char* text, std::uint16_t port) {
    peer p;
    p.port = port;
    if (inet_pton(AF_INET, text, p.addr) == 1)
        p.family = AF_INET;
    else if (inet_pton(AF_INET6, text, p.addr) == 1)
        p.family = AF_INET6;
    return p;
}

// Writes p as a socket address into out (room: *len bytes); *len becomes its size.
void write_sockaddr(const peer& p, sockaddr* out, socklen_t* len) {
    if (out == nullptr || len == nullptr) return;
    sockaddr_storage s{};
    socklen_t size = 0;
    if (p.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(p.port);
        std::memcpy(&in6->sin6_addr, p.addr, 16);
        size = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_port = htons(p.port);
        std::memcpy(&in->sin_addr, p.addr, 4);
        size = sizeof(sockaddr_in);
    }
    std::memcpy(out, &s, std::min(*len, size));
    *len = size;
}

struct datagram {
    peer from;
    std::vector<std::uint8_t> bytes;
};

struct fake_socket {
    int family = AF_INET;
    int type = SOCK_DGRAM;
    std::uint16_t local_port = 0;
    bool connected = false;
    peer remote;
    std::deque<datagram> incoming;
};

// What left a fake socket.
struct sent {
    int fd;
    std::uint16_t local_port;
    bool stream;
    peer to;
    std::vector<std::uint8_t> bytes;
};

std::map<int, fake_socket> sockets;
std::vector<sent> outbox;
std::vector<peer> stream_connects;  // every TCP connection the server opened, by peer
std::uint16_t next_port = 20000;
unsigned loopback_index = 1;

fake_socket* fake(int fd) {
    const auto found = sockets.find(fd);
    return found == sockets.end() ? nullptr : &found->second;
}

long real_close(int fd) { return ::syscall(SYS_close, fd); }

// Something waits for fd now (one more in its eventfd's count).
void signal_ready(int fd) {
    const std::uint64_t one = 1;
    check(::syscall(SYS_write, fd, &one, sizeof one) == static_cast<long>(sizeof one));
}
// One thing less waits for fd.
void take_ready(int fd) {
    std::uint64_t one = 0;
    check(::syscall(SYS_read, fd, &one, sizeof one) == static_cast<long>(sizeof one));
}

// Puts d on the fake socket fd's queue.
void deliver(int fd, datagram d) {
    fake(fd)->incoming.push_back(std::move(d));
    signal_ready(fd);
}

ssize_t record_send(int fd, fake_socket& s, const sockaddr* to, socklen_t to_len, const iovec* iov, std::size_t n) {
    sent out{fd, s.local_port, s.type == SOCK_STREAM, to != nullptr ? peer_of(to, to_len) : s.remote, {}};
    for (std::size_t i = 0; i < n; ++i) {
        const auto* base = static_cast<const std::uint8_t*>(iov[i].iov_base);
        out.bytes.insert(out.bytes.end(), base, base + iov[i].iov_len);
    }
    const auto size = static_cast<ssize_t>(out.bytes.size());
    outbox.push_back(std::move(out));
    return size;
}

// Takes the next datagram of s into iov; its sender into name; for a listening socket the
// arrival on loopback into control. -1 with EAGAIN when none waits.
// A stream socket's piece may be read in parts: what is left stays first.
ssize_t take_datagram(int fd, fake_socket& s, msghdr* msg) {
    if (s.incoming.empty()) {
        errno = EAGAIN;
        return -1;
    }
    datagram& front = s.incoming.front();
    std::size_t copied = 0;
    for (std::size_t i = 0; i < msg->msg_iovlen && copied < front.bytes.size(); ++i) {
        const std::size_t n = std::min(msg->msg_iov[i].iov_len, front.bytes.size() - copied);
        std::memcpy(msg->msg_iov[i].iov_base, front.bytes.data() + copied, n);
        copied += n;
    }
    const datagram d = [&] {
        if (s.type == SOCK_STREAM && copied < front.bytes.size()) {
            datagram part{front.from, {front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(copied)}};
            front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(copied));
            return part;
        }
        datagram whole = std::move(front);
        s.incoming.pop_front();
        take_ready(fd);
        return whole;
    }();
    if (msg->msg_name != nullptr) write_sockaddr(d.from, static_cast<sockaddr*>(msg->msg_name), &msg->msg_namelen);
    const std::size_t room = msg->msg_controllen;
    msg->msg_controllen = 0;
    msg->msg_flags = 0;
    if (s.local_port == DNS_PORT && msg->msg_control != nullptr) {
        // Arrived on loopback, sent to the loopback address of its family.
        if (s.family == AF_INET && room >= CMSG_SPACE(sizeof(in_pktinfo))) {
            msg->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(loopback_index);
            info.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);
            info.ipi_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        } else if (s.family == AF_INET6 && room >= CMSG_SPACE(sizeof(in6_pktinfo))) {
            msg->msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(msg);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            info.ipi6_ifindex = loopback_index;
            info.ipi6_addr = in6addr_loopback;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
    }
    return static_cast<ssize_t>(copied);
}

}  // namespace

// The socket calls, for the fake sockets; anything else (another family, a descriptor that
// is no fake socket) goes to the kernel as it would.
extern "C" {

int socket(int domain, int type, int protocol) {
    if (domain != AF_INET && domain != AF_INET6) return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
    const int fd = static_cast<int>(::syscall(SYS_eventfd2, 0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    if (fd < 0) return fd;
    fake_socket s;
    s.family = domain;
    s.type = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    sockets[fd] = s;
    return fd;
}

int close(int fd) {
    sockets.erase(fd);
    return static_cast<int>(real_close(fd));
}

int bind(int fd, const sockaddr* addr, socklen_t len) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return static_cast<int>(::syscall(SYS_bind, fd, addr, len));
    s->local_port = peer_of(addr, len).port;
    return 0;
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return static_cast<int>(::syscall(SYS_connect, fd, addr, len));
    s->remote = peer_of(addr, len);
    s->connected = true;
    if (s->local_port == 0) {
        s->local_port = next_port;
        next_port = static_cast<std::uint16_t>(next_port >= 60000 ? 20000 : next_port + 1);
    }
    if (s->type == SOCK_STREAM) {
        stream_connects.push_back(s->remote);
        errno = EINPROGRESS;
        return -1;
    }
    return 0;
}

int listen(int fd, int backlog) {
    if (fake(fd) == nullptr) return static_cast<int>(::syscall(SYS_listen, fd, backlog));
    return 0;
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    if (fake(fd) == nullptr) return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags));
    errno = EAGAIN;
    return -1;
}

int accept(int fd, sockaddr* addr, socklen_t* len) { return accept4(fd, addr, len, 0); }

int getsockname(int fd, sockaddr* addr, socklen_t* len) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return static_cast<int>(::syscall(SYS_getsockname, fd, addr, len));
    peer local;
    local.family = s->family;
    local.port = s->local_port;
    write_sockaddr(local, addr, len);
    return 0;
}

int getpeername(int fd, sockaddr* addr, socklen_t* len) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return static_cast<int>(::syscall(SYS_getpeername, fd, addr, len));
    if (!s->connected) {
        errno = ENOTCONN;
        return -1;
    }
    write_sockaddr(s->remote, addr, len);
    return 0;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    if (fake(fd) == nullptr) return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, value, len));
    return 0;
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    if (fake(fd) == nullptr) return static_cast<int>(::syscall(SYS_getsockopt, fd, level, name, value, len));
    if (value != nullptr && len != nullptr) std::memset(value, 0, *len);
    return 0;
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t to_len) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return ::syscall(SYS_sendto, fd, buf, n, flags, to, to_len);
    const iovec iov{const_cast<void*>(buf), n};
    return record_send(fd, *s, to, to_len, &iov, 1);
}

ssize_t send(int fd, const void* buf, size_t n, int flags) { return sendto(fd, buf, n, flags, nullptr, 0); }

ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return ::syscall(SYS_sendmsg, fd, msg, flags);
    return record_send(fd, *s, static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen, msg->msg_iov,
                       msg->msg_iovlen);
}

int sendmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags) {
    if (fake(fd) == nullptr) return static_cast<int>(::syscall(SYS_sendmmsg, fd, msgs, n, flags));
    for (unsigned i = 0; i < n; ++i) msgs[i].msg_len = static_cast<unsigned>(sendmsg(fd, &msgs[i].msg_hdr, flags));
    return static_cast<int>(n);
}

ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return ::syscall(SYS_recvmsg, fd, msg, flags);
    return take_datagram(fd, *s, msg);
}

ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* from_len) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return ::syscall(SYS_recvfrom, fd, buf, n, flags, from, from_len);
    iovec iov{buf, n};
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = from_len != nullptr ? *from_len : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t got = take_datagram(fd, *s, &msg);
    if (got >= 0 && from_len != nullptr) *from_len = msg.msg_namelen;
    return got;
}

ssize_t recv(int fd, void* buf, size_t n, int flags) { return recvfrom(fd, buf, n, flags, nullptr, nullptr); }

int recvmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags, struct timespec* timeout) {
    fake_socket* s = fake(fd);
    if (s == nullptr) return static_cast<int>(::syscall(SYS_recvmmsg, fd, msgs, n, flags, timeout));
    unsigned got = 0;
    while (got < n) {
        const ssize_t one = take_datagram(fd, *s, &msgs[got].msg_hdr);
        if (one < 0) break;
        msgs[got++].msg_len = static_cast<unsigned>(one);
    }
    if (got == 0) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<int>(got);
}

}  // extern "C"

namespace {

// ---------------------------------------------------------------------------------------
// The script

class script {
public:
    script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, size_ - at_);
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr const char* NAMES[] = {
    "hit.test",      "host.lan",  "gate",          "gate.lan",       "miss0.test", "miss1.test", "MISS1.TEST",
    "miss2.example", "ads.example", "x.ads.example", "printer.lan",  "local",      "",
    "1.0.0.10.in-addr.arpa", "9.2.0.192.in-addr.arpa", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa",
    "stale.test",    "cname.test",
};
constexpr std::uint16_t TYPES[] = {1, 28, 12, 15, 16, 255, 5, 6, 0, 33, 65};
const char* const UPSTREAMS[] = {"198.18.0.53", "198.18.0.54"};

void append16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void append_name(std::vector<std::uint8_t>& out, std::string_view name) {
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
    }
    out.push_back(0);
}

// The question of a message, A-Z folded, with its type and class; empty when the message
// has none that reads (labels only, no pointers).
struct question {
    bool ok = false;
    std::string name;
    std::uint16_t type = 0, qclass = 0;
    std::size_t end = 0;  // offset after it
    bool operator==(const question& o) const {
        return ok == o.ok && name == o.name && type == o.type && qclass == o.qclass;
    }
};

question question_of(const std::vector<std::uint8_t>& m) {
    question q;
    if (m.size() < 12 || (m[4] << 8 | m[5]) == 0) return q;
    std::size_t at = 12;
    while (at < m.size() && m[at] != 0) {
        const unsigned len = m[at];
        if (len > 63 || at + 1 + len > m.size()) return q;
        for (unsigned i = 0; i < len; ++i) {
            char c = static_cast<char>(m[at + 1 + i]);
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            q.name += c;
        }
        q.name += '.';
        at += 1 + len;
    }
    if (at + 5 > m.size()) return q;
    q.type = static_cast<std::uint16_t>(m[at + 1] << 8 | m[at + 2]);
    q.qclass = static_cast<std::uint16_t>(m[at + 3] << 8 | m[at + 4]);
    q.end = at + 5;
    q.ok = true;
    return q;
}

unsigned id_of(const std::vector<std::uint8_t>& m) { return m.size() >= 2 ? (m[0] << 8 | m[1]) : 0x10000; }
bool is_response(const std::vector<std::uint8_t>& m) { return m.size() >= 3 && (m[2] & 0x80) != 0; }

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string dir;
std::string syslog_text;  // the system log's lines, kept from the machine's log

const char* const HOSTS_FILES[] = {
    "10.0.0.1 host.lan gate\nfd00::1 host.lan\n",
    "10.0.0.2 host.lan\n192.0.2.9 printer.lan\n",
    "",
    "- router\n10.0.0.1 hit.test\n",
};

// The configuration file's text; the debug log goes to $NUBRIK_FUZZ_LOG when set (to see
// what an input does).
std::string settings(int purge_time) {
    const char* log = std::getenv("NUBRIK_FUZZ_LOG");
    return "name_server = 198.18.0.53, 198.18.0.54\nppp_detect = no\npurge_time = " + std::to_string(purge_time) +
           "\ncache_file = " + dir + "/cache\nhosts_file = " + dir + "/hosts\ndeny_file = " + dir +
           "/deny\ndhcp_lease_file = \ndebug_file = " + (log != nullptr ? log : "") + "\ndomain = lan\n" +
           // No TLS upstream: an empty CA file spares each input the system store's load.
           "tls_ca_file = " + dir + "/ca.pem\n";
}

// The state of one input's run and its checks.
class run {
public:
    // bound: the input's first byte; below 0x80 the pending table is held to 1 + bound % 8
    // forwards, so that a short script fills it (evictions, joins beyond a quarter).
    explicit run(std::uint8_t bound) {
        spit(dir + "/hosts", HOSTS_FILES[0]);
        spit(dir + "/deny", "ads.example\n");
        spit(dir + "/ca.pem", "");
        spit(dir + "/nubrik.conf", settings(3600));
        const std::int64_t now = clock_.wall_seconds();
        spit(dir + "/cache", "hit.test 192.0.2.1 " + std::to_string(now - 10) + " 3600\nstale.test 192.0.2.2 " +
                                 std::to_string(now - 7200) + " 60\ncname.test NXDOMAIN " + std::to_string(now) +
                                 " 600\n");
        for (const char* name : {"hit.test", "stale.test", "cname.test", "host.lan", "gate", "printer.lan", "router"})
            allowed_.insert(name);
        conf_load((dir + "/nubrik.conf").c_str());
        config.daemon = 1;
        dns_hup_pending = 0;
        server_ = std::make_unique<dns_server>();
        server_->set_clock(clock_);
        unique_fd l6 = listening(AF_INET6);
        listen6_ = l6.get();
        server_->adopt_ipv6(std::move(l6));
        check(server_->adopt(listening(AF_INET)));
        listen4_ = server_->listening_socket();
        if (bound < 0x80) server_->limit_pending(1u + bound % 8u);
        outbox.clear();
    }
    ~run() {
        server_.reset();
        dns_hup_pending = 0;
    }

    void step(script& in) {
        switch (in.u8() % 10) {
            case 0:
            case 1:
                query(in, built_query(in));
                break;
            case 2:
                query(in, in.bytes(in.u8()));
                break;
            case 3:
            case 4:
                answer(in, true);
                break;
            case 5:
                answer(in, false);
                break;
            case 6:
                clock_.advance(std::int64_t{in.u16()} * (in.u8() % 8 + 1));
                pump();
                break;
            case 7: {
                const std::uint8_t what = in.u8();
                if (what & 1) spit(dir + "/hosts", HOSTS_FILES[(what >> 1) % std::size(HOSTS_FILES)]);
                if (what & 8) spit(dir + "/nubrik.conf", settings(60 + 60 * (what >> 4)));
                dns_hup_pending = 1;
                pump();
                for (const char* name : {"host.lan", "gate", "printer.lan", "hit.test", "router"}) allowed_.insert(name);
                break;
            }
            case 8:
                clock_.step((in.u8() & 1 ? -1 : 1) * std::int64_t{in.u16()} * 60);
                clock_.advance(1000);
                pump();
                break;
            default:
                tcp_answer(in);
                break;
        }
        verify();
    }

private:
    static unique_fd listening(int family) {
        unique_fd fd{::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
        check(fd.get() >= 0);
        sockets[fd.get()].local_port = DNS_PORT;
        return fd;
    }

    // A query from the name and type tables.
    static std::vector<std::uint8_t> built_query(script& in) {
        std::vector<std::uint8_t> q;
        append16(q, in.u16());
        const std::uint8_t flags = in.u8();
        // Mostly a plain recursive query; the byte's bits turn on QR, another opcode, TC.
        std::uint16_t f = 0x0100;
        if (flags & 0x80) f |= 0x8000;
        if (flags & 0x40) f |= static_cast<std::uint16_t>((flags & 7) << 11);
        if (flags & 0x20) f |= 0x0200;
        append16(q, f);
        const bool edns = (flags & 0x10) != 0;
        append16(q, 1);
        append16(q, 0);
        append16(q, 0);
        append16(q, edns ? 1 : 0);
        append_name(q, NAMES[in.u8() % std::size(NAMES)]);
        append16(q, TYPES[in.u8() % std::size(TYPES)]);
        append16(q, (flags & 0x08) ? 3 : 1);
        if (edns) {
            q.push_back(0);
            append16(q, 41);
            append16(q, 512 + 512 * (flags & 3));
            q.push_back(0);
            q.push_back((flags & 0x04) ? 1 : 0);  // version 1 gets BADVERS
            append16(q, 0);
            append16(q, 0);
        }
        return q;
    }

    // bytes from one of the clients, on the listening socket of its family.
    void query(script& in, std::vector<std::uint8_t> bytes) {
        const std::uint8_t who = in.u8();
        peer from;
        switch (who % 6) {
            case 0: from = make_peer("127.0.0.1", 1024); break;
            case 1: from = make_peer("127.0.0.1", 1025); break;
            case 2: from = make_peer("127.0.0.2", 1026); break;
            case 3: from = make_peer("::1", 1027); break;
            case 4: from = make_peer("198.18.0.53", 53); break;  // not on a local link
            default: {
                // From this machine, from the port of one of its own forwards (a loop).
                from = make_peer("127.0.0.1", 1028);
                std::vector<std::uint16_t> ports;
                for (const auto& [fd, s] : sockets)
                    if (s.connected) ports.push_back(s.local_port);
                if (!ports.empty()) from.port = ports[(who >> 3) % ports.size()];
                break;
            }
        }
        const int fd = from.family == AF_INET6 ? listen6_ : listen4_;
        if (fd < 0) return;
        const question q = question_of(bytes);
        if (q.ok) asked_names_.insert(q.name);
        asked_[from].push_back(bytes);
        deliver(fd, {from, std::move(bytes)});
        pump();
    }

    // An answer to one of the queries sent upstream, built from it (or raw bytes), on the
    // socket it left from.
    void answer(script& in, bool built) {
        if (forwarded_.empty()) return;
        const sent& to = forwarded_[in.u8() % forwarded_.size()];
        fake_socket* s = fake(to.fd);
        if (s == nullptr || s->type != SOCK_DGRAM || s->local_port != to.local_port) return;  // gone
        const std::uint8_t how = in.u8();
        peer from = to.to;
        if (how & 1) from.port = 5353;
        if (how & 2) from = make_peer("198.18.0.99", 53);
        std::vector<std::uint8_t> a;
        if (!built) {
            a = in.bytes(in.u8());
            // Raw bytes, but mostly with the query's ID, so that they reach the answer path.
            if (a.size() >= 2 && to.bytes.size() >= 2 && !(how & 4)) std::copy_n(to.bytes.begin(), 2, a.begin());
        } else {
            a = built_answer(in, to.bytes, how);
        }
        deliver(to.fd, {from, std::move(a)});
        pump();
    }

    // The answer to the next whole query the server sent over one of its TCP connections,
    // framed, in one piece or two.
    void tcp_answer(script& in) {
        // A connection the server opened in the last step writes its query once its wait
        // reports it.
        pump();
        verify();
        if (streams_.empty()) return;
        auto it = std::next(streams_.begin(), static_cast<std::ptrdiff_t>(in.u8() % streams_.size()));
        const int fd = it->first;
        stream& st = it->second;
        fake_socket* s = fake(fd);
        if (s == nullptr || s->type != SOCK_STREAM || s->local_port != st.local_port) {
            streams_.erase(it);
            return;
        }
        const std::uint8_t how = in.u8();
        std::vector<std::uint8_t> framed;
        if (st.sent.size() >= 2 && st.sent.size() >= 2u + (st.sent[0] << 8 | st.sent[1])) {
            const std::size_t length = st.sent[0] << 8 | st.sent[1];
            const std::vector<std::uint8_t> query(st.sent.begin() + 2, st.sent.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            st.sent.erase(st.sent.begin(), st.sent.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            const std::vector<std::uint8_t> a = built_answer(in, query, how & ~2);
            append16(framed, static_cast<unsigned>(a.size()));
            framed.insert(framed.end(), a.begin(), a.end());
        } else {
            framed = in.bytes(in.u8());  // bytes of its own before any query
        }
        if ((how & 0x40) && framed.size() > 1) {
            const auto half = static_cast<std::ptrdiff_t>(framed.size() / 2);
            deliver(fd, {s->remote, {framed.begin(), framed.begin() + half}});
            pump();
            if (fake(fd) == nullptr) return;
            deliver(fd, {s->remote, {framed.begin() + half, framed.end()}});
        } else {
            deliver(fd, {s->remote, std::move(framed)});
        }
        pump();
    }

    // Serves what the server's own wait reports ready now, as its loop does.
    void pump() {
        wait_event ready[DNS_MAX_READY];
        const int n = server_->wait(0, ready);
        server_->serve({ready, static_cast<std::size_t>(n > 0 ? n : 0)});
    }

    static std::vector<std::uint8_t> built_answer(script& in, const std::vector<std::uint8_t>& query,
                                                  std::uint8_t how) {
        std::vector<std::uint8_t> a;
        const question q = question_of(query);
        unsigned id = id_of(query) & 0xFFFF;
        if (how & 4) id ^= in.u16() | 1;  // a near miss
        append16(a, id);
        const std::uint8_t flags = in.u8();
        append16(a, 0x8180 | (flags & 0x0F) | ((flags & 0x10) ? 0x0200 : 0) | ((flags & 0x20) ? 0x0400 : 0));
        const unsigned records = (flags >> 6) + ((how & 8) ? 1 : 0);
        // The records in the answer section, or (a negative answer's SOA) the authority one.
        append16(a, q.ok ? 1 : 0);
        append16(a, (how & 16) ? 0 : records);
        append16(a, (how & 16) ? records : 0);
        append16(a, 0);
        if (q.ok) a.insert(a.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(q.end));
        for (unsigned i = 0; i < records; ++i) {
            const std::uint8_t r = in.u8();
            if (q.ok && (r & 0x80) == 0) {
                a.push_back(0xC0);
                a.push_back(12);
            } else {
                append_name(a, NAMES[r % std::size(NAMES)]);
            }
            const std::uint16_t type = std::array<std::uint16_t, 5>{1, 28, 5, 6, 12}[(r >> 4) % 5];
            append16(a, type);
            append16(a, 1);
            append16(a, in.u16());  // TTL
            append16(a, in.u16());
            std::vector<std::uint8_t> rdata;
            switch (type) {
                case 1: rdata = {192, 0, 2, in.u8()}; break;
                case 28: rdata = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, in.u8()}; break;
                case 6:
                    append_name(rdata, "ns.test");
                    append_name(rdata, "admin.test");
                    for (int k = 0; k < 5; ++k) append16(rdata, 0), append16(rdata, in.u16());
                    break;
                default: append_name(rdata, NAMES[in.u8() % std::size(NAMES)]); break;
            }
            append16(a, static_cast<unsigned>(rdata.size()));
            a.insert(a.end(), rdata.begin(), rdata.end());
        }
        return a;
    }

    void verify() {
        // The pending table within its bound.
        check(server_->pending().size() <= server_->pending_bound());
        for (const sent& out : outbox) {
            if (out.fd == listen4_ || out.fd == listen6_) {
                // A reply: to who asked, with the ID and question of one of its queries.
                check(!out.stream && is_response(out.bytes));
                const auto asked = asked_.find(out.to);
                check(asked != asked_.end());
                const question q = question_of(out.bytes);
                bool matched = false;
                for (const auto& query : asked->second)
                    if (!is_response(query) && id_of(query) == id_of(out.bytes) &&
                        (!q.ok || question_of(query) == q))
                        matched = true;
                check(matched);
                continue;
            }
            // Anything else goes to an upstream's port 53.
            check(is_upstream(out.to));
            if (out.stream) {
                stream& st = streams_[out.fd];
                if (st.local_port != out.local_port) st = {out.local_port, {}};
                st.sent.insert(st.sent.end(), out.bytes.begin(), out.bytes.end());
            } else {
                forwarded_.push_back(out);
                const question q = question_of(out.bytes);
                check(!is_response(out.bytes));
                check(!q.ok || asked_names_.count(q.name) != 0 || allowed_.count(q.name.substr(0, q.name.size() - 1)) != 0);
                if (q.ok) allowed_.insert(q.name.empty() ? "" : q.name.substr(0, q.name.size() - 1));
            }
        }
        outbox.clear();
        for (const peer& p : stream_connects) check(is_upstream(p));
        stream_connects.clear();
        // Every cache line is about a name the cache had, the hosts file gives or a query
        // sent upstream asked about.
        const std::string text = slurp(dir + "/cache");
        for (std::string_view rest(text); !rest.empty();) {
            const std::size_t lf = rest.find('\n');
            const std::string_view line = rest.substr(0, lf);
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
            const std::string name = folded(line.substr(0, line.find(' ')));
            check(allowed_.count(name) != 0);
        }
        // Forwards whose sockets are gone are answered no more.
        if (forwarded_.size() > 256) forwarded_.erase(forwarded_.begin(), forwarded_.begin() + 128);
    }

    static bool is_upstream(const peer& p) {
        for (const char* up : UPSTREAMS)
            if (p == make_peer(up, DNS_PORT)) return true;
        return false;
    }

    scripted_clock clock_{1'800'000'000};
    std::unique_ptr<dns_server> server_;
    int listen4_ = -1, listen6_ = -1;
    std::map<peer, std::vector<std::vector<std::uint8_t>>> asked_;
    std::vector<sent> forwarded_;
    // What the server sent over each of its TCP connections and no answer took yet.
    struct stream {
        std::uint16_t local_port = 0;
        std::vector<std::uint8_t> sent;
    };
    std::map<int, stream> streams_;
    std::set<std::string> allowed_;
    std::set<std::string> asked_names_;  // the question names of the clients' queries (folded, with the root dot)
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = fuzz_scratch_config("server");
    // The decoder's "Lotsa answers" goes to stdout; keep it out of the fuzzer's output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    system_log_capture(&syslog_text);
    loopback_index = if_nametoindex("lo");
    if (loopback_index == 0) loopback_index = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        script in(data, size);
        run r(in.u8());
        for (int steps = 0; steps < 64 && in.more(); ++steps) r.step(in);
    }
    // The server is gone: every socket it opened is closed.
    check(sockets.empty());
    outbox.clear();
    stream_connects.clear();
    syslog_text.clear();
    return 0;
}
