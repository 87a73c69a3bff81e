#include "base/own_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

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
