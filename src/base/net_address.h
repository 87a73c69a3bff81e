// One address type for both families: an IPv4 or IPv6 address with its port and, for
// IPv6, the interface it belongs to (a link-local address's zone, or the interface a
// datagram arrived on or is to leave by). It reads itself from text (the
// configuration's name_server), from and into a socket address, and prints itself for
// the log. Everything that opens, binds, connects, sends to or logs an endpoint goes
// through it, whatever the family.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string_view>

// Longest log text: an IPv6 address with "%<interface>" (zero included).
inline constexpr int NET_ADDRESS_TEXT_SIZE = INET6_ADDRSTRLEN + 1 + 16;

// True for fe80::/10.
inline bool ipv6_link_local(const in6_addr& a) noexcept { return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80; }

// True for text that is a whole IPv4 address in dotted-quad form or a whole IPv6 address
// (no zone, no NUL or other byte after it).
bool ip_address_text(std::string_view text) noexcept;

class net_address;

// Logs format, whose one conversion is %s, with the log text of a; formats nothing when
// the line would go nowhere.
void debug_log_address(const char* format, const net_address& a);

class net_address {
public:
    // The text of an address for the log, held by value.
    struct text {
        char chars[NET_ADDRESS_TEXT_SIZE];
        const char* c_str() const noexcept { return chars; }
    };

    // No address (family AF_UNSPEC).
    net_address() = default;
    // addr (network order) and port (host order).
    static net_address ipv4(std::uint32_t addr, int port = 0) noexcept;
    // addr and port, on interface scope (0: none).
    static net_address ipv6(const in6_addr& addr, int port = 0, std::uint32_t scope = 0) noexcept;
    // The endpoint a socket address gives (AF_INET or AF_INET6; anything else: none).
    static net_address from_sockaddr(const sockaddr* sa, socklen_t len) noexcept;
    // The address of every interface of family (AF_INET or AF_INET6) at port.
    static net_address any(int family, int port) noexcept;
    // Reads a dotted quad or IPv6 text, the latter optionally followed by
    // "%<interface name or index>" for a link-local address only, with port. False (out
    // unchanged) for anything else: other text, an unknown interface, a scope on an
    // address that is not link-local.
    static bool parse(std::string_view text, net_address* out, int port = 0) noexcept;

    int family() const noexcept { return family_; }
    bool is_set() const noexcept { return family_ != AF_UNSPEC; }
    bool is_ipv6() const noexcept { return family_ == AF_INET6; }
    int port() const noexcept { return port_; }
    void set_port(int port) noexcept { port_ = static_cast<std::uint16_t>(port); }
    // The IPv4 address, network order (0 for another family).
    std::uint32_t ipv4_addr() const noexcept { return family_ == AF_INET ? v4_ : 0; }
    // The IPv6 address (all zero for another family).
    const in6_addr& ipv6_addr() const noexcept { return v6_; }
    // The interface (0: none).
    std::uint32_t scope() const noexcept { return scope_; }
    // True for an IPv6 link-local address.
    bool link_local() const noexcept { return family_ == AF_INET6 && ipv6_link_local(v6_); }

    // Writes the socket address into *out (the interface as the zone of a link-local
    // address only); returns its length (0 for no address).
    socklen_t to_sockaddr(sockaddr_storage* out) const noexcept;
    // The address for the log: a dotted quad, or RFC 5952 text with "%<interface name>"
    // (its index when it has no name) behind a link-local address with an interface.
    text log_text() const noexcept;
    // True when other names this host: the same family and address, and for a link-local
    // address that names its interface, the same interface. Ports are not compared.
    bool same_host(const net_address& other) const noexcept;
    // True when other is the same family and address; ports and interfaces are not compared.
    bool same_address(const net_address& other) const noexcept;
    // True when other is the same endpoint: family, address, port and interface.
    bool operator==(const net_address& other) const noexcept;

private:
    std::uint8_t family_ = AF_UNSPEC;
    std::uint16_t port_ = 0;
    std::uint32_t v4_ = 0;
    std::uint32_t scope_ = 0;
    in6_addr v6_{};
};
