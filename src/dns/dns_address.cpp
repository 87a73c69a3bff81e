// Text forms of IPv6 endpoints. The C library's inet_ntop already writes the form of
// RFC 5952 (lower case, the longest run of zero groups shortened, a lone zero group
// kept); the scope is the interface's name.
#include "dns/dns_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>

#include "base/debug_log.h"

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

// inet_pton needs a terminated string, which a string_view need not be. It takes no "%" suffix, so
// the caller cuts that off first.
bool parse_plain(std::string_view text, in6_addr* out) {
    char buffer[DNS_IP6_TEXT_SIZE];
    if (!terminated(text, buffer)) return false;
    return inet_pton(AF_INET6, buffer, out) == 1;
}

}  // namespace

int dns_ip6_format(const in6_addr& a, std::span<char> out) noexcept {
    char text[DNS_IP6_TEXT_SIZE];
    // The shortest address text is "::", so a length of 0 is free to mean failure.
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return 0;
    const std::string_view t(text);
    return terminated(t, out) ? static_cast<int>(t.size()) : 0;
}

const char* dns_ip6_log_text(const dns_ip6& a) noexcept {
    // One buffer serves every call, so two addresses in one log line would show the same text.
    static char text[DNS_IP6_SCOPED_TEXT_SIZE];
    const int n = dns_ip6_format(a.addr, text);
    if (n == 0) return "?";
    if (a.scope != 0 && dns_ip6_link_local(a.addr)) {
        // An interface that no longer exists has no name; its index is written instead, as in
        // "fe80::1%3".
        char name[IF_NAMESIZE];
        if (if_indextoname(a.scope, name) != nullptr)
            std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%%%s", name);
        else
            std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%%%u", a.scope);
    }
    return text;
}

void dns_log_address(const char* format, std::uint32_t addr, const dns_ip6& addr6) {
    if (!addr6.set) {
        debug_log_address(format, addr);
        return;
    }
    if (!debug_log_active()) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    debug_log(format, dns_ip6_log_text(addr6));
#pragma GCC diagnostic pop
}

bool dns_ip6_parse(std::string_view text, dns_ip6* out) noexcept {
    const std::size_t percent = text.find('%');
    // Filled locally, so *out keeps its value when parsing fails.
    dns_ip6 result;
    if (!parse_plain(text.substr(0, percent), &result.addr)) return false;
    if (percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        char name[IF_NAMESIZE];
        if (!dns_ip6_link_local(result.addr) || zone.empty() || !terminated(zone, name)) return false;
        // Names are tried before numbers: an interface called "7" wins over index 7.
        result.scope = if_nametoindex(name);
        if (result.scope == 0) {
            char* end = nullptr;
            const unsigned long index = std::strtoul(name, &end, 10);
            // strtoul would accept leading spaces and signs, hence the test for a first digit.
            // "3x" fails at its end, and "0" fails because scope 0 means none.
            if (*end != '\0' || name[0] < '0' || name[0] > '9' || index == 0 || index > 0xFFFFFFFFul) return false;
            result.scope = static_cast<std::uint32_t>(index);
        }
    }
    result.set = true;
    *out = result;
    return true;
}

// Parsing and formatting again gives one spelling per address: "2001:DB8:0:0:0:0:0:1" becomes
// "2001:db8::1".
bool dns_ip6_canonical(std::string_view text, std::span<char> out) noexcept {
    in6_addr a{};
    if (!parse_plain(text, &a)) return false;
    return dns_ip6_format(a, out) != 0;
}
