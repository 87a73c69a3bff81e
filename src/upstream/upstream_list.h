// The upstream servers a question may be asked of: one entry per server, in the order the
// operator wrote them, parsed once from a list such as
//
//     198.18.0.53, 2001:db8::53, fe80::1%eth0
//
// Items are separated by commas (blanks around them are ignored); each is an IPv4 address
// in dotted-quad form or an IPv6 address, a link-local one followed by "%<interface>"
// (its name or index), optionally in the TLS form below (then it is asked over TLS only).
// A plain entry is asked on port 53 over UDP (TCP when an answer is cut).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/upstream_item.h"
#include "base/net_address.h"

// Most entries one list holds; items beyond are reported and left out.
inline constexpr std::size_t UPSTREAM_MAX_SERVERS = 16;
// The port an entry is asked on unless it says otherwise.
inline constexpr std::uint16_t UPSTREAM_PORT = 53;

// How an entry is asked: plain DNS over UDP (and TCP for a cut answer), or DNS over TLS
// only (an item in the TLS form).
enum class upstream_transport : std::uint8_t { udp, tls };


// One upstream server: its address with port, transport and the text it is logged and
// printed as.
struct upstream_server {
    net_address address;   // with its port (UPSTREAM_PORT unless a TLS item says otherwise);
                           // IPv6: scoped by the interface of a link-local one
    upstream_transport transport = upstream_transport::udp;
    std::string tls_name;  // tls: the name its certificate must carry (lower case), or ""
    std::string tls_pin;   // tls: the base64 SHA-256 of its public key, or ""
    std::string text;      // canonical text: dotted quad, or RFC 5952 with "%<interface>";
                           // a TLS item as written
};

// True when both name the same address, port and transport.
bool upstream_same(const upstream_server& a, const upstream_server& b) noexcept;

// One item that could not be used, worded for a log line or the checker: the item as
// written and why.
struct upstream_parse_problem {
    std::string item;
    std::string why;  // "neither an IPv4 address in dotted-quad form nor an IPv6 address", ...
};

// Parses one item (no commas), plain or in the TLS form, into *out; false with *why set
// when it is no usable address or its TLS part is unusable.
bool upstream_parse_entry(std::string_view item, upstream_server* out, std::string* why);
// Parses a comma-separated list: every usable item in order, each problem (an unusable or
// empty item, one more than UPSTREAM_MAX_SERVERS, a repeated server) into *problems when
// given. A repeated server is kept once, at its first place.
std::vector<upstream_server> upstream_parse_list(std::string_view text,
                                                 std::vector<upstream_parse_problem>* problems = nullptr);
// Why the daemon may not forward to s although it parses: one of this machine's own
// addresses or loopback (a forwarding loop). Null when it may.
const char* upstream_refusal(const upstream_server& s);
// The texts of the servers joined by ", " (for log lines that name a whole list).
std::string upstream_list_text(const std::vector<upstream_server>& servers);
