// Text forms of IPv6 addresses. The C library's inet_ntop already writes the form of
// RFC 5952 (lower case, the longest run of zero groups shortened, a lone zero group kept).
#include "dns/dns_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// A zero-terminated copy of text in out; false when it does not fit.
bool terminated(std::string_view text, std::span<char> out) {
    // Equal sizes fail too, since the zero needs a place: 45 characters fit in 46 bytes, 46 do
    // not.
    if (text.size() >= out.size()) return false;
    std::memcpy(out.data(), text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

}  // namespace

int dns_ip6_format(const in6_addr& a, std::span<char> out) noexcept {
    char text[DNS_IP6_TEXT_SIZE];
    // The shortest address text is "::", so a length of 0 is free to mean failure.
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return 0;
    const std::string_view t(text);
    return terminated(t, out) ? static_cast<int>(t.size()) : 0;
}

bool dns_ip6_canonical(std::string_view text, std::span<char> out) noexcept {
    net_address a;
    // Plain IPv6 text: no IPv4 address, no interface.
    if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos ||
        !net_address::parse(text, &a))
        return false;
    return dns_ip6_format(a.ipv6_addr(), out) != 0;
}
