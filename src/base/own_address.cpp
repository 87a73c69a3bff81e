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

bool is_own_ipv4(std::uint32_t addr) {
    if ((ntohl(addr) >> 24) == 127) return true;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) < 0) return false;
    const std::unique_ptr<ifaddrs, ifaddrs_free> list{raw};
    for (const ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr == addr) return true;
    }
    return false;
}

bool is_own_ipv6(const in6_addr& addr) {
    if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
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
