// A fake upstream name server for the systemd-resolved check (no Python in the container):
// on UDP and TCP port 53 of the address given, it answers every query for a name that
// starts with "big" with TXT records of about 3,000 bytes, and every other A query with
// 192.0.2.1 (other types: no records). RA is set, an OPT record (size 1232) is added to
// the answer to a query that had one, and a UDP answer larger than the client takes (512,
// or its OPT size) goes as header and question with TC set. One query per TCP connection
// read at a time; everything blocking: it serves one test, not a load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

void put16(bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// The answer to query, sized for a client that takes at most limit bytes (0: no limit).
bytes answer(const std::uint8_t* q, std::size_t n, std::size_t limit) {
    if (n < 17) return {};
    std::size_t at = 12;
    std::string first;
    while (at < n && q[at] != 0) {
        const std::size_t len = q[at];
        if (first.empty()) first.assign(reinterpret_cast<const char*>(q + at + 1), std::min(len, n - at - 1));
        at += len + 1;
    }
    if (at + 5 > n) return {};
    const std::size_t qend = at + 5;
    const unsigned qtype = q[at + 1] << 8 | q[at + 2];
    // An OPT record right behind the question (as every stub resolver sends it).
    bool edns = false;
    std::size_t client = 512;
    if (qend + 11 <= n && q[qend] == 0 && q[qend + 1] == 0 && q[qend + 2] == 41) {
        edns = true;
        client = std::max<std::size_t>(512, q[qend + 3] << 8 | q[qend + 4]);
    }
    bytes out(q, q + qend);
    out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79));  // QR, opcode and RD kept
    out[3] = 0x80;                                             // RA
    unsigned ancount = 0;
    if (first.rfind("big", 0) == 0 && (qtype == 16 || qtype == 255)) {
        for (int i = 0; i < 12; ++i) {
            put16(out, 0xC00C);
            put16(out, 16);
            put16(out, 1);
            put16(out, 0);
            put16(out, 300);
            const std::string text = "record " + std::to_string(i) + " " + std::string(220, 'a' + i);
            put16(out, static_cast<unsigned>(text.size() + 1));
            out.push_back(static_cast<std::uint8_t>(text.size()));
            out.insert(out.end(), text.begin(), text.end());
            ++ancount;
        }
    } else if (qtype == 1) {
        put16(out, 0xC00C);
        put16(out, 1);
        put16(out, 1);
        put16(out, 0);
        put16(out, 300);
        put16(out, 4);
        for (const int b : {192, 0, 2, 1}) out.push_back(static_cast<std::uint8_t>(b));
        ancount = 1;
    }
    if (limit != 0 && out.size() + (edns ? 11 : 0) > std::min(limit, client)) {
        out.resize(qend);
        out[2] |= 0x02;  // TC
        ancount = 0;
    }
    out[6] = static_cast<std::uint8_t>(ancount >> 8);
    out[7] = static_cast<std::uint8_t>(ancount);
    out[8] = out[9] = 0;
    out[10] = 0;
    out[11] = edns ? 1 : 0;
    if (edns) {
        out.push_back(0);
        put16(out, 41);
        put16(out, 1232);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
    }
    return out;
}

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) return 2;
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(tcp, 16) < 0) {
        std::perror("bind");
        return 1;
    }
    std::uint8_t buf[65536];
    for (;;) {
        pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                const bytes a = answer(buf, static_cast<std::size_t>(n), 65535);
                if (!a.empty()) ::sendto(udp, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        if (fds[1].revents & POLLIN) {
            const int c = ::accept(tcp, nullptr, nullptr);
            if (c < 0) continue;
            std::uint8_t head[2];
            while (read_all(c, head, 2)) {
                const std::size_t n = head[0] << 8 | head[1];
                if (!read_all(c, buf, n)) break;
                bytes a = answer(buf, n, 0);
                if (a.empty()) break;
                bytes framed;
                put16(framed, static_cast<unsigned>(a.size()));
                framed.insert(framed.end(), a.begin(), a.end());
                if (::write(c, framed.data(), framed.size()) < 0) break;
            }
            ::close(c);
        }
    }
}
