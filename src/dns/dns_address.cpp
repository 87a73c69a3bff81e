// Text forms of IPv6 endpoints. The C library's inet_ntop already writes the form of
// RFC 5952 (lower case, the longest run of zero groups shortened, a lone zero group
// kept); the scope is the interface's name.
#include "dns/dns_address.h"

#include <arpa/inet.h>

#include "base/debug_log.h"

namespace {

// A zero-terminated copy of text in out; false when it does not fit.
bool terminated(std::string_view text, std::span<char> out) {
    if (text.size() >= out.size()) return false;
    std::memcpy(out.data(), text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}


}  // namespace

int dns_ip6_format(const in6_addr& a, std::span<char> out) noexcept {
    char text[DNS_IP6_TEXT_SIZE];
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return 0;
    const std::string_view t(text);
    return terminated(t, out) ? static_cast<int>(t.size()) : 0;
}

const char* dns_ip6_log_text(const dns_ip6& a) noexcept {
    static net_address::text text;
    text = net_address::ipv6(a.addr, 0, a.scope).log_text();
    return text.c_str();
}

void dns_log_address(const char* format, std::uint32_t addr, const dns_ip6& addr6) {
    if (!debug_log_active()) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    debug_log(format, dns_endpoint(addr, addr6).log_text().c_str());
#pragma GCC diagnostic pop
}

bool dns_ip6_parse(std::string_view text, dns_ip6* out) noexcept {
    net_address parsed;
    if (text.find(':') == std::string_view::npos || !net_address::parse(text, &parsed)) return false;
    *out = dns_ip6_of(parsed);
    return true;
}

bool dns_ip6_canonical(std::string_view text, std::span<char> out) noexcept {
    net_address a;
    // Plain IPv6 text: no IPv4 address, no interface.
    if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos ||
        !net_address::parse(text, &a))
        return false;
    return dns_ip6_format(a.ipv6_addr(), out) != 0;
}
