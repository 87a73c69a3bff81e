// IPv6 endpoints as the message records keep them (the datagram, the pending client):
// the address with the interface that a link-local address belongs to, beside a plain
// network-order IPv4 address, and the text forms the cache and the logs use. Anything
// that opens, sends to or logs an endpoint turns the pair into one net_address
// (base/net_address.h) first.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/net_address.h"

// Text of an IPv6 address in the form of RFC 5952, terminating zero included (an
// embedded IPv4 tail makes the longest, 45 characters).
inline constexpr int DNS_IP6_TEXT_SIZE = INET6_ADDRSTRLEN;
// Longest text of an address with its interface, "fe80::1%eth0", zero included.
inline constexpr int DNS_IP6_SCOPED_TEXT_SIZE = INET6_ADDRSTRLEN + 1 + 16;

// An IPv6 endpoint address: set tells whether the endpoint is IPv6 at all; scope is the
// interface index (0: none), which only a link-local address needs.
struct dns_ip6 {
    bool set = false;
    in6_addr addr{};
    std::uint32_t scope = 0;
};

// True when both are IPv6 and name the same address on the same interface, or both are unset.
inline bool dns_ip6_equal(const dns_ip6& a, const dns_ip6& b) noexcept {
    if (a.set != b.set) return false;
    return !a.set || (a.scope == b.scope && std::memcmp(&a.addr, &b.addr, sizeof a.addr) == 0);
}

// True for fe80::/10.
inline bool dns_ip6_link_local(const in6_addr& a) noexcept { return ipv6_link_local(a); }

// The endpoint of addr6 when it is set, else of the IPv4 addr (network order), at port.
inline net_address dns_endpoint(std::uint32_t addr, const dns_ip6& addr6, int port = 0) noexcept {
    return addr6.set ? net_address::ipv6(addr6.addr, port, addr6.scope) : net_address::ipv4(addr, port);
}
// The IPv6 part of a (unset for an IPv4 address).
inline dns_ip6 dns_ip6_of(const net_address& a) noexcept {
    return a.is_ipv6() ? dns_ip6{true, a.ipv6_addr(), a.scope()} : dns_ip6{};
}

// The RFC 5952 text of a (lower case, longest run of zero groups as "::") into out.
// Returns its length, 0 when out is too small.
int dns_ip6_format(const in6_addr& a, std::span<char> out) noexcept;
// The text of a for a log line: RFC 5952, "%<interface name>" behind a link-local address
// with a scope. Valid until the next call.
const char* dns_ip6_log_text(const dns_ip6& a) noexcept;
// Logs format, whose one conversion is %s, with the dotted quad of addr (network order),
// or the log text of addr6 when that is set; formats nothing when the line would go nowhere.
void dns_log_address(const char* format, std::uint32_t addr, const dns_ip6& addr6);
// Parses IPv6 text, optionally followed by "%<interface name or index>" (only for a
// link-local address), into *out. False when the text is no such address, the interface is
// unknown or a scope is given for another address.
bool dns_ip6_parse(std::string_view text, dns_ip6* out) noexcept;
// Writes the canonical RFC 5952 text of the address that text gives (plain IPv6 text, no
// interface) into out; false when text is no IPv6 address or out is too small.
bool dns_ip6_canonical(std::string_view text, std::span<char> out) noexcept;
