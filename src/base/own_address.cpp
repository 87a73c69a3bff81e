/*
 * Decides whether an address is this machine's own, first by fixed ranges that need no system
 * call, then by walking the interface list. The list is fetched anew on each call that gets that
 * far, so changes to interfaces show at once, and a failed fetch answers false.
 */
#include "base/own_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace {

struct ifaddrs_free {
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

}  // namespace

bool ipv4_mapped(const in6_addr& addr, std::uint32_t* v4) {
    if (!IN6_IS_ADDR_V4MAPPED(&addr)) return false;
    // The last four of the 16 bytes are the IPv4 address, already in network order, so they are
    // copied without swapping.
    std::memcpy(v4, &addr.s6_addr[12], sizeof *v4);
    return true;
}

bool is_own_ipv4(std::uint32_t addr) {
    if (addr == htonl(INADDR_ANY) || (ntohl(addr) >> 24) == 127) return true;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) < 0) return false;
    // Frees the list on every return below, while the loop walks it through raw.
    const std::unique_ptr<ifaddrs, ifaddrs_free> list{raw};
    for (const ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
        // getifaddrs lists interfaces without an address with a null ifa_addr, so that is tested
        // before the family is read.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr == addr) return true;
    }
    return false;
}

bool is_own_ipv6(const in6_addr& addr) {
    if (IN6_IS_ADDR_LOOPBACK(&addr) || IN6_IS_ADDR_UNSPECIFIED(&addr)) return true;
    std::uint32_t v4 = 0;
    if (ipv4_mapped(addr, &v4)) return is_own_ipv4(v4);
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) < 0) return false;
    const std::unique_ptr<ifaddrs, ifaddrs_free> list{raw};
    for (const ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
        const in6_addr& own = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
        if (std::memcmp(&own, &addr, sizeof addr) == 0) return true;
    }
    return false;
}

bool is_own_address(const net_address& a) {
    return a.is_ipv6() ? is_own_ipv6(a.ipv6_addr()) : is_own_ipv4(a.ipv4_addr());
}
