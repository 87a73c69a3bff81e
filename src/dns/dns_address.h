// IPv6 addresses as the cache and the answers write them: the text of RFC 5952. Endpoints
// (an address with its port and interface) are net_address (base/net_address.h).
#pragma once

#include <netinet/in.h>

#include <span>
#include <string_view>

#include "base/net_address.h"

// Text of an IPv6 address in the form of RFC 5952, terminating zero included (an
// embedded IPv4 tail makes the longest, 45 characters).
inline constexpr int DNS_IP6_TEXT_SIZE = INET6_ADDRSTRLEN;

// The RFC 5952 text of a (lower case, longest run of zero groups as "::") into out.
// Returns its length, 0 when out is too small.
int dns_ip6_format(const in6_addr& a, std::span<char> out) noexcept;
// Writes the canonical RFC 5952 text of the address that text gives (plain IPv6 text, no
// interface) into out; false when text is no IPv6 address or out is too small.
bool dns_ip6_canonical(std::string_view text, std::span<char> out) noexcept;
