// Two tiny UDP servers for the benchmark, one program:
//
//   nubrik_udp_responder echo   ADDR PORT   sends every datagram back unchanged, received
//                                           with recvmmsg and sent with sendmmsg, doing
//                                           nothing else: the ceiling of any one-socket
//                                           server on the same core.
//   nubrik_udp_responder answer ADDR PORT   a fast fake upstream: answers every query with
//                                           one A record for the asked name (a compression
//                                           pointer to the question), RCODE 0; a AAAA query
//                                           with one AAAA record, an MX query with one MX
//                                           ("10 mx." and the name); a name whose first
//                                           label begins with "nx" with NXDOMAIN and an SOA
//                                           of its parent (TTL and MINIMUM 3600). Batched
//                                           with recvmmsg/sendmmsg so that it never is the
//                                           bottleneck of a forwarded-miss run.
//   nubrik_udp_responder delay  ADDR PORT MS
//                                           the fake upstream of a real uplink: the same
//                                           answers, each sent MS milliseconds after its
//                                           query came (a ring of 16 384 answers in
//                                           flight; a query beyond is not answered).
//   nubrik_udp_responder probe  ADDR PORT NAME MS
//                                           asks ADDR for the A record of NAME every 2 ms
//                                           until an answer with at least one record comes
//                                           (exit 0) or MS milliseconds have passed (exit
//                                           1); with NAME "-" any reply counts (the echo).
//                                           Used to wait for a server to be ready and to
//                                           time start-up.
//
// The answered address is derived from the query's ID and name, so different names get
// different addresses: 198.19.255.X with X in 1..254 (only data in the message; nothing
// is ever sent to it). The serving modes run until a signal ends them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace {

constexpr std::size_t max_datagram = 1500;
constexpr std::size_t batch = 64;
constexpr std::size_t header_size = 12;
// Answer record after the question: pointer to offset 12, type A, class IN, TTL 300,
// RDLENGTH 4, then the four address bytes.
constexpr std::array<std::uint8_t, 12> answer_fixed = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01,
                                                       0x00, 0x00, 0x01, 0x2C, 0x00, 0x04};

class socket_fd {
public:
    explicit socket_fd(int fd) noexcept : fd_(fd) {}
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    ~socket_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Offset just past the first question (name and the four bytes of type and class), or 0
// when the message holds no complete, uncompressed question.
std::size_t question_end(std::span<const std::uint8_t> msg) {
    if (msg.size() < header_size) return 0;
    std::size_t pos = header_size;
    while (pos < msg.size()) {
        const std::uint8_t len = msg[pos];
        if (len == 0) {
            pos += 1;
            return 4 > msg.size() - pos ? 0 : pos + 4;
        }
        if (len > 63) return 0;
        if (len >= msg.size() - pos) return 0;
        pos += 1u + len;
    }
    return 0;
}

// The header of a reply to query (QR, opcode and RD kept, RA set) with rcode and the
// section counts, and the question copied; returns where the records go.
std::size_t reply_head(std::span<const std::uint8_t> query, std::size_t qend, std::uint8_t rcode,
                       std::uint8_t ancount, std::uint8_t nscount, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), query.data(), qend);
    out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));
    out[3] = static_cast<std::uint8_t>(0x80 | rcode);
    const std::array<std::uint8_t, 8> counts = {0, 1, 0, ancount, 0, nscount, 0, 0};
    std::memcpy(&out[4], counts.data(), counts.size());
    return qend;
}

// FNV-1a of the question: different names get different addresses.
std::uint32_t question_hash(std::span<const std::uint8_t> query, std::size_t qend) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = header_size; i < qend; ++i) hash = (hash ^ query[i]) * 16777619u;
    return hash;
}

// NXDOMAIN with the SOA of the name's parent (at offset parent of the question) in the
// authority section: "ns" and "h" under the parent, serial 1, TTL and MINIMUM 3600.
std::size_t build_nxdomain(std::span<const std::uint8_t> query, std::size_t qend, std::size_t parent,
                           std::span<std::uint8_t> out) {
    const auto hi = static_cast<std::uint8_t>(0xC0 | parent >> 8);
    const auto lo = static_cast<std::uint8_t>(parent & 0xFF);
    const std::array<std::uint8_t, 41> soa = {
        hi, lo, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x1D,  // owner SOA IN 3600, RDLENGTH 29
        0x02, 'n', 's', hi, lo, 0x01, 'h', hi, lo,                            // MNAME, RNAME
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x00, 0x02, 0x58,  // serial, refresh, retry
        0x00, 0x01, 0x51, 0x80, 0x00, 0x00, 0x0E, 0x10};                      // expire, minimum
    if (qend + soa.size() > out.size()) return 0;
    const std::size_t at = reply_head(query, qend, 3, 0, 1, out);
    std::memcpy(&out[at], soa.data(), soa.size());
    return at + soa.size();
}

// One AAAA record (fd00:198:19:ff::X) or one MX record ("10 mx." and the name) for the
// question, TTL 300.
std::size_t build_typed(std::span<const std::uint8_t> query, std::size_t qend, std::uint16_t qtype,
                        std::span<std::uint8_t> out) {
    if (qend + 12 + 16 > out.size()) return 0;
    std::size_t at = reply_head(query, qend, 0, 1, 0, out);
    const std::array<std::uint8_t, 10> fixed = {0xC0, 0x0C, 0x00, static_cast<std::uint8_t>(qtype),
                                                0x00, 0x01, 0x00, 0x00, 0x01, 0x2C};
    std::memcpy(&out[at], fixed.data(), fixed.size());
    at += fixed.size();
    const std::uint32_t hash = question_hash(query, qend);
    if (qtype == 15) {
        const std::array<std::uint8_t, 9> mx = {0x00, 0x07, 0x00, 0x0A, 0x02, 'm', 'x', 0xC0, 0x0C};
        std::memcpy(&out[at], mx.data(), mx.size());
        return at + mx.size();
    }
    const std::array<std::uint8_t, 18> aaaa = {0x00, 0x10, 0xFD, 0x00, 0x01, 0x98, 0x00, 0x19, 0x00, 0xFF,
                                               0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(hash >> 8),
                                               static_cast<std::uint8_t>(1 + hash % 254)};
    std::memcpy(&out[at], aaaa.data(), aaaa.size());
    return at + aaaa.size();
}

// Builds the A answer to the query in out (capacity max_datagram); returns its length,
// or 0 when the datagram is not a query this responder can answer.
std::size_t build_answer(std::span<const std::uint8_t> query, std::span<std::uint8_t> out) {
    const std::size_t qend = question_end(query);
    if (qend == 0 || qend + answer_fixed.size() + 4 > out.size()) return 0;
    const std::uint16_t qtype = static_cast<std::uint16_t>(query[qend - 4] << 8 | query[qend - 3]);
    const std::uint8_t first = query[header_size];
    if (first >= 2 && query[header_size + 1] == 'n' && query[header_size + 2] == 'x' &&
        query[header_size + 1 + first] != 0)
        return build_nxdomain(query, qend, header_size + 1 + first, out);
    if (qtype == 28 || qtype == 15) return build_typed(query, qend, qtype, out);
    std::memcpy(out.data(), query.data(), qend);
    out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));  // QR, opcode, RD kept
    out[3] = 0x80;                                                 // RA, RCODE 0
    out[4] = 0;
    out[5] = 1;  // QDCOUNT 1
    out[6] = 0;
    out[7] = 1;  // ANCOUNT 1
    std::memset(&out[8], 0, 4);
    std::memcpy(&out[qend], answer_fixed.data(), answer_fixed.size());
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = header_size; i < qend; ++i) hash = (hash ^ query[i]) * 16777619u;
    const std::size_t rdata = qend + answer_fixed.size();
    out[rdata] = 198;
    out[rdata + 1] = 19;
    out[rdata + 2] = 255;
    out[rdata + 3] = static_cast<std::uint8_t>(1 + hash % 254);
    return rdata + 4;
}

// Receives with recvmmsg (blocking for the first datagram, then taking whatever else is
// queued) and sends what reply makes of each datagram with sendmmsg; an empty reply sends
// nothing for it.
template <class Reply>
[[noreturn]] void run_batched(int fd, Reply reply) {
    static std::array<std::array<std::uint8_t, max_datagram>, batch> in{};
    static std::array<std::array<std::uint8_t, max_datagram>, batch> out{};
    std::array<sockaddr_in6, batch> peers{};  // room for either family
    std::array<iovec, batch> in_iov{};
    std::array<iovec, batch> out_iov{};
    std::array<mmsghdr, batch> in_msg{};
    std::array<mmsghdr, batch> out_msg{};
    for (;;) {
        for (std::size_t i = 0; i < batch; ++i) {
            in_iov[i] = {in[i].data(), in[i].size()};
            in_msg[i] = {};
            in_msg[i].msg_hdr.msg_iov = &in_iov[i];
            in_msg[i].msg_hdr.msg_iovlen = 1;
            in_msg[i].msg_hdr.msg_name = &peers[i];
            in_msg[i].msg_hdr.msg_namelen = sizeof peers[i];
        }
        const int got = ::recvmmsg(fd, in_msg.data(), batch, MSG_WAITFORONE, nullptr);
        if (got <= 0) continue;
        unsigned int ready = 0;
        for (int i = 0; i < got; ++i) {
            const std::span<const std::uint8_t> bytes =
                reply(std::span<const std::uint8_t>(in[i].data(), in_msg[i].msg_len), std::span{out[ready]});
            if (bytes.empty()) continue;
            out_iov[ready] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
            out_msg[ready] = {};
            out_msg[ready].msg_hdr.msg_iov = &out_iov[ready];
            out_msg[ready].msg_hdr.msg_iovlen = 1;
            out_msg[ready].msg_hdr.msg_name = &peers[i];
            out_msg[ready].msg_hdr.msg_namelen = in_msg[i].msg_hdr.msg_namelen;
            ++ready;
        }
        unsigned int sent = 0;
        while (sent < ready) {
            const int n = ::sendmmsg(fd, &out_msg[sent], ready - sent, 0);
            if (n <= 0) break;
            sent += static_cast<unsigned int>(n);
        }
    }
}

[[noreturn]] void run_echo(int fd) {
    run_batched(fd, [](std::span<const std::uint8_t> query, std::span<std::uint8_t>) { return query; });
}

[[noreturn]] void run_answer(int fd) {
    run_batched(fd, [](std::span<const std::uint8_t> query, std::span<std::uint8_t> out) {
        return std::span<const std::uint8_t>{out.data(), build_answer(query, out)};
    });
}

[[noreturn]] void run_delayed(int fd, int delay_ms) {
    struct in_flight {
        std::chrono::steady_clock::time_point due;
        sockaddr_in peer;
        std::size_t len;
        std::array<std::uint8_t, 600> bytes;
    };
    constexpr std::size_t ring_size = 16384;
    static std::array<in_flight, ring_size> ring{};
    std::size_t head = 0, count = 0;  // the oldest answer and how many wait
    const auto delay = std::chrono::milliseconds(delay_ms);
    std::array<std::uint8_t, max_datagram> in{};
    std::array<std::uint8_t, max_datagram> out{};
    for (;;) {
        int timeout = -1;
        if (count > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                ring[head].due - std::chrono::steady_clock::now());
            timeout = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, timeout);
        for (;;) {
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            const ssize_t n = ::recvfrom(fd, in.data(), in.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer),
                                         &peer_len);
            if (n < 0) break;
            const std::size_t len = build_answer(std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(n)),
                                                 std::span{out});
            if (len == 0 || len > ring[0].bytes.size() || count == ring_size) continue;
            in_flight& slot = ring[(head + count) % ring_size];
            slot.due = std::chrono::steady_clock::now() + delay;
            slot.peer = peer;
            slot.len = len;
            std::memcpy(slot.bytes.data(), out.data(), len);
            ++count;
        }
        const auto now = std::chrono::steady_clock::now();
        while (count > 0 && ring[head].due <= now) {
            const in_flight& slot = ring[head];
            ::sendto(fd, slot.bytes.data(), slot.len, 0, reinterpret_cast<const sockaddr*>(&slot.peer), sizeof slot.peer);
            head = (head + 1) % ring_size;
            --count;
        }
    }
}

// A query for the A record of name with the given ID; empty when name cannot be encoded.
std::size_t build_query(std::string_view name, std::uint16_t id, std::span<std::uint8_t> out) {
    std::size_t pos = header_size;
    std::memset(out.data(), 0, header_size);
    out[0] = static_cast<std::uint8_t>(id >> 8);
    out[1] = static_cast<std::uint8_t>(id & 255);
    out[2] = 0x01;  // RD
    out[5] = 1;     // QDCOUNT 1
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || pos + 1 + label.size() + 5 > out.size()) return 0;
        out[pos++] = static_cast<std::uint8_t>(label.size());
        std::memcpy(&out[pos], label.data(), label.size());
        pos += label.size();
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    const std::array<std::uint8_t, 5> tail = {0, 0, 1, 0, 1};  // root, type A, class IN
    std::memcpy(&out[pos], tail.data(), tail.size());
    return pos + tail.size();
}

int run_probe(int fd, const sockaddr_in& server, std::string_view name, int limit_ms) {
    const bool any_reply = name == "-";
    std::array<std::uint8_t, max_datagram> query{};
    const std::size_t qlen = build_query(any_reply ? "probe.example" : name, 0x5eed, query);
    if (qlen == 0) return 2;
    std::array<std::uint8_t, max_datagram> reply{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        ::sendto(fd, query.data(), qlen, 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof server);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2) <= 0) continue;
        while (true) {
            const ssize_t n = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
            if (n < 0) break;
            if (n < static_cast<ssize_t>(header_size) || reply[0] != query[0] || reply[1] != query[1])
                continue;
            const int ancount = reply[6] << 8 | reply[7];
            if (any_reply || ancount >= 1) return 0;
        }
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc != (mode == "probe" ? 6 : mode == "delay" ? 5 : 4)) {
        std::fprintf(stderr, "usage: %s echo|answer ADDR PORT | delay ADDR PORT MS | probe ADDR PORT NAME MS\n",
                     argv[0]);
        return 2;
    }
    if (mode != "echo" && mode != "answer" && mode != "delay" && mode != "probe") {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    // IPv6 text for echo and answer: "::" serves both families, any other address its own.
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = addr.sin_port;
    const bool ipv6 = mode != "probe" && std::strchr(argv[2], ':') != nullptr;
    if (ipv6 ? ::inet_pton(AF_INET6, argv[2], &addr6.sin6_addr) != 1 : ::inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", argv[2]);
        return 2;
    }
    const socket_fd sock(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (sock.get() < 0) {
        std::perror("socket");
        return 1;
    }
    if (ipv6) {
        const int only = IN6_IS_ADDR_UNSPECIFIED(&addr6.sin6_addr) ? 0 : 1;
        ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (mode == "probe") return run_probe(sock.get(), addr, argv[4], std::atoi(argv[5]));
    if (mode == "answer" || mode == "delay") {
        // The fake upstream must not drop bursts; the echo keeps the default buffers of a
        // plain server socket, like the servers it is the ceiling for.
        const int size = 4 << 20;
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const int bound = ipv6 ? ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr6), sizeof addr6)
                           : ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (bound < 0) {
        std::perror("bind");
        return 1;
    }
    if (mode == "echo") run_echo(sock.get());
    if (mode == "delay") run_delayed(sock.get(), std::atoi(argv[4]));
    run_answer(sock.get());
}
