// What the C++ tests share: DNS message builders and the byte tables of a fixed A and PTR
// query with their replies, scratch directories and whole-file reads and writes, a network
// namespace of the test process's own, UDP sockets on its loopback, and running the
// nubrik binary with its output captured.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/resource.h"
#include "dns/dns_message.h"

namespace fs = std::filesystem;

using bytes = std::vector<std::uint8_t>;

// ---- DNS messages ----------------------------------------------------------------------

// "00 2A 01" -> {0x00, 0x2A, 0x01}; blanks are ignored.
inline bytes hex(std::string_view text) {
    bytes out;
    int high = -1;
    for (const char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(const std::uint8_t* data, std::size_t len) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        if (i) out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The decoded question of msg; the result of dns_decode_question goes to *rc. The record
// starts full of old bytes, as a long-lived one is after many datagrams.
inline dns_question decoded(const bytes& msg, int* rc = nullptr) {
    dns_question q;
    std::memset(static_cast<void*>(&q), 0xA5, sizeof q);
    const int result = dns_decode_question(msg, &q);
    if (rc) *rc = result;
    return q;
}
// The answer reply to msg (which must decode) from the cache's text found.
inline bytes answer_reply(const bytes& msg, const char* found) {
    int rc = -1;
    const dns_question q = decoded(msg, &rc);
    EXPECT_EQ(rc, 0);
    std::uint8_t out[DNS_PACKET_SIZE];
    const std::size_t len = dns_build_answer_reply(msg, q, found, out);
    return bytes(out, out + len);
}
// The error reply to msg.
inline bytes error_reply(const bytes& msg) {
    std::uint8_t out[DNS_PACKET_SIZE];
    const std::size_t len = dns_build_error_reply(msg, out);
    return bytes(out, out + len);
}
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }
inline void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append16(bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// msg with its flag word replaced.
inline bytes with_flags(bytes msg, unsigned flags) {
    msg[2] = static_cast<std::uint8_t>(flags >> 8);
    msg[3] = static_cast<std::uint8_t>(flags);
    return msg;
}

// A header with the given counts; id 0x1234, flags as given.
inline bytes header(unsigned flags, unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0) {
    bytes out;
    append16(out, 0x1234);
    append16(out, flags);
    append16(out, qd);
    append16(out, an);
    append16(out, ns);
    append16(out, ar);
    return out;
}

// Dotted text as uncompressed wire labels (test-side encoder, independent of the one
// under test): "a.bc" -> 01 61 02 62 63 00.
inline bytes wire_name(std::string_view text) {
    bytes out;
    while (!text.empty()) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

inline bytes question_bytes(std::string_view name, unsigned type, unsigned rclass = 1) {
    bytes out = wire_name(name);
    append16(out, type);
    append16(out, rclass);
    return out;
}

// A resource record with the owner given as wire bytes (labels or a pointer).
inline bytes record_bytes(const bytes& owner, unsigned type, const bytes& rdata, unsigned ttl = 3600,
                          unsigned rclass = 1) {
    bytes out = owner;
    append16(out, type);
    append16(out, rclass);
    append16(out, ttl >> 16);
    append16(out, ttl & 0xFFFF);
    append16(out, static_cast<unsigned>(rdata.size()));
    append(out, rdata);
    return out;
}

// Query for ftp.example.com (ID 42, RD, type A, class IN), its reply from a cache entry
// with address 10.0.0.1, and its server-failure reply (both with RA set).
inline const bytes query_a = hex("00 2A 01 00 00 01 00 00 00 00 00 00 03 66 74 70 07 65 78 61 6D 70 6C 65 03 63 6F 6D 00 00 01 00 01");
inline const bytes reply_a = hex(
    "00 2A 81 80 00 01 00 01 00 00 00 00 03 66 74 70 07 65 78 61 6D 70 6C 65 03 63 6F 6D 00 00 01 00 01 "
    "C0 0C 00 01 00 01 00 00 27 10 00 04 0A 00 00 01");
inline const bytes error_a = hex("00 2A 81 82 00 01 00 00 00 00 00 00 03 66 74 70 07 65 78 61 6D 70 6C 65 03 63 6F 6D 00 00 01 00 01");
// Query for 1.0.0.10.in-addr.arpa (ID 43, RD, type PTR, class IN) and its reply from a
// cache entry with host name host.lan.
inline const bytes query_ptr = hex(
    "00 2B 01 00 00 01 00 00 00 00 00 00 01 31 01 30 01 30 02 31 30 07 69 6E 2D 61 64 64 72 04 61 72 70 61 00 00 0C 00 01");
inline const bytes reply_ptr = hex(
    "00 2B 81 80 00 01 00 01 00 00 00 00 01 31 01 30 01 30 02 31 30 07 69 6E 2D 61 64 64 72 04 61 72 70 61 00 00 0C 00 01 "
    "C0 0C 00 0C 00 01 00 00 27 10 00 0A 04 68 6F 73 74 03 6C 61 6E 00");
// An EDNS OPT record as dig adds it (root owner, type 41, payload 1232, no options).
inline const bytes opt_record = hex("00 00 29 04 D0 00 00 00 00 00 00");

// The message ID of b (0x10000 when b is too short to hold one).
inline unsigned id_of(const bytes& b) { return b.size() >= 2 ? static_cast<unsigned>(b[0] << 8 | b[1]) : 0x10000; }

// b with its message ID replaced by id.
inline bytes with_id(bytes b, unsigned id) {
    b[0] = static_cast<std::uint8_t>(id >> 8);
    b[1] = static_cast<std::uint8_t>(id);
    return b;
}

// b with QR set.
inline bytes with_qr(bytes b) {
    b[2] = static_cast<std::uint8_t>(b[2] | 0x80);
    return b;
}

// b with QR and RA set: a reply nubrik builds without records.
inline bytes with_qr_ra(bytes b) {
    b[2] = static_cast<std::uint8_t>(b[2] | 0x80);
    b[3] = static_cast<std::uint8_t>(b[3] | 0x80);
    return b;
}

// The server-failure reply to the query b: QR and RA set, RCODE 2, everything else as received.
inline bytes error_reply_of(bytes b) {
    b[2] = static_cast<std::uint8_t>(b[2] | 0x80);
    b[3] = static_cast<std::uint8_t>((b[3] & 0xf0) | 0x80 | 2);
    return b;
}

// A query with one question and nothing else; flags RD unless given.
inline bytes make_query(unsigned id, std::string_view name, unsigned type, unsigned flags = 0x0100) {
    bytes q;
    append16(q, id);
    append16(q, flags);
    append16(q, 1);
    append16(q, 0);
    append16(q, 0);
    append16(q, 0);
    append(q, question_bytes(name, type));
    return q;
}

// One answer record of make_answer: owned by the question name (pointer C0 0C) unless
// another owner is given as wire bytes.
struct answer_record {
    unsigned type;
    bytes rdata;
    bytes owner = {0xC0, 0x0C};
    std::uint32_t ttl = 300;
};

// An A record with the dotted quad ip, owned by owner (dotted text) or by the question name.
answer_record a_record(const char* ip, std::string_view owner = {});
// A AAAA record with the IPv6 text ip, owned like a_record.
answer_record aaaa_record(const char* ip, std::string_view owner = {});

// The upstream's answer to query: the same ID and question, QR and RA set, the given
// RCODE and answer records (each with its TTL, 300 unless set).
bytes make_answer(const bytes& query, unsigned rcode, const std::vector<answer_record>& records);

// prefix, n in decimal, suffix: names like q17.test (built without the string sums that
// GCC 12 warns about wrongly).
std::string numbered(std::string_view prefix, unsigned long n, std::string_view suffix = {});

// ---- files -----------------------------------------------------------------------------

// The whole content of the file ("" when it cannot be read).
std::string slurp(const fs::path& p);
// Replaces the content of the file with text.
void spit(const fs::path& p, const std::string& text);
// How often needle occurs in haystack (overlaps counted).
std::size_t count_of(const std::string& haystack, const std::string& needle);
// text cut after each LF (a last line without LF is kept as it is).
std::vector<std::string> lines_of(const std::string& text);
// Waits (bounded, 10 s) until the file holds text; true when it does.
bool wait_for_text(const fs::path& file, const std::string& text);

// A scratch directory named after tag, the process and the running test, made empty at
// construction and removed again at the end.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& tag);
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& leaf) const { return path_ / leaf; }

private:
    fs::path path_;
};

// ---- network ---------------------------------------------------------------------------

// Moves the test process into a network namespace of its own (once) and brings its
// loopback up, so that sockets on port 53 and traffic between 127.0.0.x addresses stay
// inside it. False when that is not possible (not root, no namespaces).
bool enter_private_netns();
// Runs a shell command (ip, for interfaces of the test's own namespace); true on status 0.
bool shell(const std::string& command);

// ip (dotted quad) and port (host order) as a socket address.
sockaddr_in address(const char* ip, int port);
// ip (dotted quad) in network order.
std::uint32_t ipv4(const char* ip);
// A UDP socket bound to ip and port (0: any free one), with a 5-second bound on every
// receive that waits and a 1 MiB receive buffer; -1 when it cannot be made.
int bound_socket(const char* ip, int port);
// The local port of sock, host order.
int port_of(int sock);
// True when fd is no open descriptor of the process.
bool is_closed(int fd);
// True when fd is closed, or a socket that holds no port (a forwarding socket its request
// is done with, kept for the next): nothing sent to its last port reaches it.
bool has_no_port(int fd);
// The number of descriptors the process has open.
std::size_t open_descriptors();

// ---- the nubrik binary -----------------------------------------------------------------

struct run_result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the ending signal, or 0
    std::string out;
    std::string err;
};

// Starts program with args in a process group of its own (so that a daemon that detached
// by mistake can still be ended with the group); stdout and stderr go to files in dir.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, const fs::path& dir);
// Starts the nubrik binary as spawn_program does.
pid_t spawn_nubrik(const std::vector<std::string>& args, const fs::path& dir);
// Waits for the process started by spawn_program, then ends whatever is left in its group.
run_result collect(pid_t pid, const fs::path& dir);
// Runs program to its end.
run_result run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& dir);
// Runs the nubrik binary to its end.
run_result run_nubrik(const std::vector<std::string>& args, const fs::path& dir);
