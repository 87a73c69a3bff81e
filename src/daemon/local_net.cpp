#include "daemon/local_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "conf/config.h"

namespace {

struct subnet {
    std::uint32_t net;   // host order, already masked
    std::uint32_t mask;  // host order
    std::uint32_t own;   // the interface's own address, host order
    bool served;         // the interface is one the setting interfaces names (or it names none)
};

// Interface addresses held at most; a gateway has a handful.
constexpr int MAX_SUBNETS = 256;
subnet subnets[MAX_SUBNETS];
int subnet_count = 0;
bool read_once = false;
// The list is read again at the first test after it is this old.
constexpr std::int64_t LOCAL_NETS_MAX_AGE_MS = 5000;
std::int64_t last_read_ms = 0;

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// True when the setting interfaces is empty or names name among its comma-separated names.
bool named_interface(const char* name) {
    std::string_view names = config.interfaces;
    if (names.empty()) return true;
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        if (names.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return false;
}

struct ifaddrs_free {
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

void read_subnets() {
    read_once = true;
    last_read_ms = now_ms();
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) < 0) return;  // keep what was known
    const std::unique_ptr<ifaddrs, ifaddrs_free> list{raw};
    subnet_count = 0;
    for (const ifaddrs* ifa = raw; ifa != nullptr && subnet_count < MAX_SUBNETS; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0) continue;
        const std::uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        std::uint32_t mask = 0xFFFFFFFFu;
        // The far side of a point-to-point link is somebody else's network.
        if ((ifa->ifa_flags & IFF_POINTOPOINT) == 0 && ifa->ifa_netmask != nullptr &&
            ifa->ifa_netmask->sa_family == AF_INET)
            mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
        subnets[subnet_count++] = {addr & mask, mask, addr, named_interface(ifa->ifa_name)};
    }
}

bool in_known_subnet(std::uint32_t host) {
    for (int i = 0; i < subnet_count; ++i)
        if (subnets[i].served && (host & subnets[i].mask) == subnets[i].net) return true;
    return false;
}

}  // namespace

int dns_is_local_client(std::uint32_t addr) {
    const std::uint32_t host = ntohl(addr);
    if ((host >> 24) == 127) return 1;
    // Read again when it is older than the longest an address may be served after it is
    // gone, whatever the sources that come.
    const std::int64_t now = now_ms();
    if (!read_once || now - last_read_ms >= LOCAL_NETS_MAX_AGE_MS) read_subnets();
    if (in_known_subnet(host)) return 1;
    if (now - last_read_ms < 1000) return 0;
    read_subnets();
    return in_known_subnet(host) ? 1 : 0;
}

int dns_is_own_address(std::uint32_t addr) {
    const std::uint32_t host = ntohl(addr);
    if ((host >> 24) == 127) return 1;
    if (!read_once) read_subnets();
    for (int i = 0; i < subnet_count; ++i)
        if (subnets[i].own == host) return 1;
    return 0;
}

void dns_forget_local_nets() {
    read_once = false;
    subnet_count = 0;
}
