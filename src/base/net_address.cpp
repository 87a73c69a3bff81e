/*
 * Converts endpoints between text, socket addresses and one value type that holds either family.
 * Parsing, from_sockaddr and any end in the factories ipv4 and ipv6, which start from an empty
 * object, so the address field of the other family stays zero; same_address relies on this when it
 * compares both fields whatever the family. The IPv4 address stays in network order and the port
 * in host order, swapped at the socket address boundary. An interface index is kept for any IPv6
 * address but written out or printed for link-local ones only.
 */
#include "base/net_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"

namespace {

// A zero-terminated copy of text in out (size bytes); false when it does not fit or holds
// a zero byte of its own.
bool terminated(std::string_view text, char* out, std::size_t size) {
    // The test is >= because the terminating zero needs a byte too: 16 characters do not fit 16
    // bytes. A zero inside the text would make the C functions see a shorter text than the caller
    // gave.
    if (text.size() >= size || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

// The interface a zone names: its name, else its decimal index; 0 when neither.
std::uint32_t zone_index(std::string_view zone) {
    char name[IF_NAMESIZE];
    if (zone.empty() || !terminated(zone, name, sizeof name)) return 0;
    // The name goes first, so an interface whose name is all digits wins over the interface with
    // that index.
    if (const unsigned index = if_nametoindex(name); index != 0) return index;
    char* end = nullptr;
    const unsigned long index = std::strtoul(name, &end, 10);
    // The digit test on the first character refuses the blanks and signs strtoul would accept,
    // such as "+2". The upper bound keeps the cast from cutting a 64-bit value: 4294967297 would
    // turn into interface 1.
    if (*end != '\0' || name[0] < '0' || name[0] > '9' || index == 0 || index > 0xFFFFFFFFul) return 0;
    return static_cast<std::uint32_t>(index);
}

}  // namespace

net_address net_address::ipv4(std::uint32_t addr, int port) noexcept {
    net_address a;
    a.family_ = AF_INET;
    a.v4_ = addr;
    // set_port keeps the low 16 bits, so the port has to be within 0 to 65535 to come back
    // unchanged.
    a.set_port(port);
    return a;
}

net_address net_address::ipv6(const in6_addr& addr, int port, std::uint32_t scope) noexcept {
    net_address a;
    a.family_ = AF_INET6;
    a.v6_ = addr;
    a.scope_ = scope;
    a.set_port(port);
    return a;
}

net_address net_address::from_sockaddr(const sockaddr* sa, socklen_t len) noexcept {
    if (sa == nullptr) return {};
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        // Copied rather than read through a cast pointer, so the alignment of the caller's buffer
        // does not matter; the length test above keeps the copy inside that buffer.
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        return ipv4(in.sin_addr.s_addr, ntohs(in.sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in{};
        std::memcpy(&in, sa, sizeof in);
        return ipv6(in.sin6_addr, ntohs(in.sin6_port), in.sin6_scope_id);
    }
    return {};
}

net_address net_address::any(int family, int port) noexcept {
    // Any family other than AF_INET6 gets the IPv4 wildcard, AF_UNSPEC included.
    return family == AF_INET6 ? ipv6(in6addr_any, port) : ipv4(htonl(INADDR_ANY), port);
}

bool net_address::parse(std::string_view text, net_address* out, int port) noexcept {
    char buffer[INET6_ADDRSTRLEN];
    // A colon decides the family, since every IPv6 text has one and no dotted quad does. Text with
    // a zone but no colon thus goes to the IPv4 reader and fails there.
    if (text.find(':') == std::string_view::npos) {
        in_addr a{};
        if (!terminated(text, buffer, sizeof buffer) || inet_pton(AF_INET, buffer, &a) != 1) return false;
        *out = ipv4(a.s_addr, port);
        return true;
    }
    const std::size_t percent = text.find('%');
    in6_addr a{};
    // The zone is cut off first because inet_pton takes none. Without a '%', percent is npos and
    // substr yields the whole text.
    if (!terminated(text.substr(0, percent), buffer, sizeof buffer) || inet_pton(AF_INET6, buffer, &a) != 1)
        return false;
    std::uint32_t scope = 0;
    if (percent != std::string_view::npos) {
        if (!ipv6_link_local(a)) return false;
        scope = zone_index(text.substr(percent + 1));
        // Zero stands for an unknown interface and also for an empty zone, so "fe80::1%" is
        // refused. Nothing has been written to *out up to here.
        if (scope == 0) return false;
    }
    *out = ipv6(a, port, scope);
    return true;
}

socklen_t net_address::to_sockaddr(sockaddr_storage* out) const noexcept {
    *out = {};
    if (family_ == AF_INET) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port_);
        in.sin_addr.s_addr = v4_;
        std::memcpy(out, &in, sizeof in);
        return sizeof in;
    }
    if (family_ == AF_INET6) {
        sockaddr_in6 in{};
        in.sin6_family = AF_INET6;
        in.sin6_port = htons(port_);
        in.sin6_addr = v6_;
        in.sin6_scope_id = link_local() ? scope_ : 0;  // another address needs no zone
        std::memcpy(out, &in, sizeof in);
        return sizeof in;
    }
    return 0;
}

net_address::text net_address::log_text() const noexcept {
    text t{};
    if (family_ == AF_INET) {
        in_addr a{};
        a.s_addr = v4_;
        inet_ntop(AF_INET, &a, t.chars, sizeof t.chars);
        return t;
    }
    // An unset address comes here too and prints as "?".
    if (family_ != AF_INET6 || inet_ntop(AF_INET6, &v6_, t.chars, sizeof t.chars) == nullptr) {
        std::snprintf(t.chars, sizeof t.chars, "?");
        return t;
    }
    // The buffer has room for the longest case: 45 characters of address, '%', 15 of interface
    // name and the zero make 62 of its 63 bytes.
    if (scope_ != 0 && link_local()) {
        const std::size_t n = std::strlen(t.chars);
        char name[IF_NAMESIZE];
        if (if_indextoname(scope_, name) != nullptr)
            std::snprintf(t.chars + n, sizeof t.chars - n, "%%%s", name);
        else
            std::snprintf(t.chars + n, sizeof t.chars - n, "%%%u", scope_);
    }
    return t;
}

bool net_address::same_host(const net_address& other) const noexcept {
    if (family_ != other.family_) return false;
    if (family_ == AF_INET) return v4_ == other.v4_;
    // Two unset addresses are not the same host, whereas same_address finds them equal.
    if (family_ != AF_INET6 || std::memcmp(&v6_, &other.v6_, sizeof v6_) != 0) return false;
    // Not symmetric: fe80::1 without an interface matches fe80::1 on interface 2, but with the two
    // swapped the result is false, because 2 differs from 0.
    return !link_local() || scope_ == 0 || scope_ == other.scope_;
}

bool net_address::same_address(const net_address& other) const noexcept {
    return family_ == other.family_ && v4_ == other.v4_ && std::memcmp(&v6_, &other.v6_, sizeof v6_) == 0;
}

bool net_address::operator==(const net_address& other) const noexcept {
    // The interface counts here for every IPv6 address, so a global address tagged with an arrival
    // interface differs from the same address without one.
    return same_address(other) && port_ == other.port_ && scope_ == other.scope_;
}

void debug_log_address(const char* format, const net_address& a) {
    // Leaving early also spares the interface name lookup that log_text may do.
    if (!debug_log_active()) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    debug_log(format, a.log_text().c_str());
#pragma GCC diagnostic pop
}

bool ip_address_text(std::string_view text) noexcept {
    char copy[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof copy || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    // Sized for the larger IPv6 result so that both attempts can write to it; the bytes are
    // discarded and only the verdict counts.
    unsigned char scratch[sizeof(in6_addr)];
    return inet_pton(AF_INET, copy, scratch) == 1 || inet_pton(AF_INET6, copy, scratch) == 1;
}
