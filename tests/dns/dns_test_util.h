// Helpers shared by the DNS message tests: hex byte tables, records built from bytes, a
// fixed A query and PTR query with their replies, and message builders for everything
// else.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_request.h"

using bytes = std::vector<std::uint8_t>;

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

// The bytes of the reply (or query) held in req, as hex text for readable failures.
inline std::string packet_hex(const dns_request& req) {
    return to_hex(req.packet, static_cast<std::size_t>(req.packet_len));
}

// A record full of old bytes, as the request loop's own is after many datagrams, holding
// msg (at most 512 bytes) as the received packet.
inline dns_request stale_request(const bytes& msg) {
    dns_request req;
    std::memset(static_cast<void*>(&req), 0xA5, sizeof req);
    const std::size_t len = msg.size() < DNS_PACKET_SIZE ? msg.size() : DNS_PACKET_SIZE;
    if (len > 0) std::memcpy(req.packet, msg.data(), len);
    req.packet_len = static_cast<std::int32_t>(len);
    return req;
}

// Decodes msg into a fresh record; the result of dns_decode_request goes to *rc.
inline dns_request decoded(const bytes& msg, int* rc = nullptr) {
    dns_request req = stale_request(msg);
    const int result = dns_decode_request(&req);
    if (rc) *rc = result;
    return req;
}

inline void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append16(bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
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
// with address 10.0.0.1, and its server-failure reply.
inline const bytes query_a = hex("00 2A 01 00 00 01 00 00 00 00 00 00 03 66 74 70 07 65 78 61 6D 70 6C 65 03 63 6F 6D 00 00 01 00 01");
inline const bytes reply_a = hex(
    "00 2A 81 00 00 01 00 01 00 00 00 00 03 66 74 70 07 65 78 61 6D 70 6C 65 03 63 6F 6D 00 00 01 00 01 "
    "C0 0C 00 01 00 01 00 00 27 10 00 04 0A 00 00 01");
inline const bytes error_a = hex("00 2A 81 02 00 01 00 00 00 00 00 00 03 66 74 70 07 65 78 61 6D 70 6C 65 03 63 6F 6D 00 00 01 00 01");
// Query for 1.0.0.10.in-addr.arpa (ID 43, RD, type PTR, class IN) and its reply from a
// cache entry with host name host.lan.
inline const bytes query_ptr = hex(
    "00 2B 01 00 00 01 00 00 00 00 00 00 01 31 01 30 01 30 02 31 30 07 69 6E 2D 61 64 64 72 04 61 72 70 61 00 00 0C 00 01");
inline const bytes reply_ptr = hex(
    "00 2B 81 00 00 01 00 01 00 00 00 00 01 31 01 30 01 30 02 31 30 07 69 6E 2D 61 64 64 72 04 61 72 70 61 00 00 0C 00 01 "
    "C0 0C 00 0C 00 01 00 00 27 10 00 0A 04 68 6F 73 74 03 6C 61 6E 00");
// An EDNS OPT record as dig adds it (root owner, type 41, payload 1232, no options).
inline const bytes opt_record = hex("00 00 29 04 D0 00 00 00 00 00 00");
