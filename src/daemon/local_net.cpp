#include "daemon/local_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <iterator>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/net_address.h"
#include "base/own_address.h"
#include "conf/config.h"

namespace {

struct subnet {
    std::uint32_t net;   // host order, already masked
    std::uint32_t mask;  // host order
    std::uint32_t own;   // the interface's own address, host order
    unsigned ifindex;    // the interface's index
    bool served;         // the interface is one the setting interfaces names (or it names none)
};

// Interface addresses held at most; a gateway has a handful.
constexpr int MAX_SUBNETS = 256;
subnet subnets[MAX_SUBNETS];
int subnet_count = 0;
// The machine's own IPv6 addresses with their prefixes, and the interfaces whose
// link-local network is a local one.
struct subnet6 {
    in6_addr net;   // already masked
    in6_addr mask;
    unsigned ifindex;
    bool link_local;  // a link-local network or address: it counts on its interface only
    bool served;      // the interface is one the setting interfaces names (or it names none)
};
subnet6 subnets6[MAX_SUBNETS];
int subnet6_count = 0;
// The machine's own IPv6 addresses, of every interface.
in6_addr own6[MAX_SUBNETS];
int own6_count = 0;
// The loopback interfaces (normally lo alone).
unsigned loopbacks[8];
int loopback_count = 0;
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


in6_addr masked(const in6_addr& a, const in6_addr& mask) {
    in6_addr out{};
    for (int i = 0; i < 16; ++i) out.s6_addr[i] = static_cast<std::uint8_t>(a.s6_addr[i] & mask.s6_addr[i]);
    return out;
}

void push_subnet6(const subnet6& n) {
    for (int i = 0; i < subnet6_count; ++i)
        if (subnets6[i].ifindex == n.ifindex && subnets6[i].link_local == n.link_local && subnets6[i].served == n.served &&
            std::memcmp(&subnets6[i].net, &n.net, sizeof n.net) == 0 &&
            std::memcmp(&subnets6[i].mask, &n.mask, sizeof n.mask) == 0)
            return;
    if (subnet6_count < MAX_SUBNETS) subnets6[subnet6_count++] = n;
}

void add_subnet6(const ifaddrs* ifa) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    const unsigned ifindex = if_nametoindex(ifa->ifa_name);
    const bool link_local = ipv6_link_local(sin6->sin6_addr);
    const bool served = named_interface(ifa->ifa_name);
    if (own6_count < MAX_SUBNETS) own6[own6_count++] = sin6->sin6_addr;
    in6_addr mask;
    std::memset(&mask, 0xFF, sizeof mask);
    // The far side of a point-to-point link is somebody else's network: there the
    // machine's own address counts, link-local or not, and nothing else.
    if ((ifa->ifa_flags & IFF_POINTOPOINT) != 0) {
        push_subnet6({sin6->sin6_addr, mask, ifindex, link_local, served});
        return;
    }
    // Any IPv6 address makes the interface's link a local one: all of fe80::/10 on it.
    in6_addr link{};
    std::memset(&mask, 0, sizeof mask);
    mask.s6_addr[0] = 0xFF;
    mask.s6_addr[1] = 0xC0;
    link.s6_addr[0] = 0xFE;
    link.s6_addr[1] = 0x80;
    push_subnet6({link, mask, ifindex, true, served});
    if (link_local || ifa->ifa_netmask == nullptr || ifa->ifa_netmask->sa_family != AF_INET6) return;
    mask = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr;
    push_subnet6({masked(sin6->sin6_addr, mask), mask, ifindex, false, served});
}

void read_subnets() {
    read_once = true;
    last_read_ms = now_ms();
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) < 0) return;  // keep what was known
    const std::unique_ptr<ifaddrs, ifaddrs_free> list{raw};
    subnet_count = 0;
    subnet6_count = 0;
    own6_count = 0;
    loopback_count = 0;
    for (const ifaddrs* ifa = raw; ifa != nullptr && subnet_count < MAX_SUBNETS; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0) continue;
        if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) {
            const unsigned index = if_nametoindex(ifa->ifa_name);
            bool known = false;
            for (int i = 0; i < loopback_count; ++i) known = known || loopbacks[i] == index;
            if (!known && index != 0 && loopback_count < static_cast<int>(std::size(loopbacks)))
                loopbacks[loopback_count++] = index;
        }
        if (ifa->ifa_addr->sa_family == AF_INET6) add_subnet6(ifa);
        if (ifa->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        std::uint32_t mask = 0xFFFFFFFFu;
        // The far side of a point-to-point link is somebody else's network.
        if ((ifa->ifa_flags & IFF_POINTOPOINT) == 0 && ifa->ifa_netmask != nullptr &&
            ifa->ifa_netmask->sa_family == AF_INET)
            mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
        subnets[subnet_count++] = {addr & mask, mask, addr, if_nametoindex(ifa->ifa_name),
                                   named_interface(ifa->ifa_name)};
    }
}

bool is_loopback_interface(unsigned ifindex) {
    for (int i = 0; i < loopback_count; ++i)
        if (loopbacks[i] == ifindex) return true;
    return false;
}

bool own_address(std::uint32_t host) {
    for (int i = 0; i < subnet_count; ++i)
        if (subnets[i].own == host) return true;
    return false;
}

bool own_address6(const in6_addr& addr) {
    for (int i = 0; i < own6_count; ++i)
        if (std::memcmp(&own6[i], &addr, sizeof addr) == 0) return true;
    return false;
}

// host (host order) arriving on ifindex (0: not known) is local by the list read now.
bool in_known_subnet(std::uint32_t host, unsigned ifindex) {
    if (ifindex != 0 && is_loopback_interface(ifindex)) {
        if ((host >> 24) == 127 || own_address(host)) return true;
    }
    for (int i = 0; i < subnet_count; ++i)
        if (subnets[i].served && (ifindex == 0 || subnets[i].ifindex == ifindex) &&
            (host & subnets[i].mask) == subnets[i].net)
            return true;
    return false;
}

bool in_known_subnet6(const in6_addr& host, unsigned ifindex) {
    if (ifindex != 0 && is_loopback_interface(ifindex) && (IN6_IS_ADDR_LOOPBACK(&host) || own_address6(host)))
        return true;
    for (int i = 0; i < subnet6_count; ++i) {
        const subnet6& n = subnets6[i];
        if (!n.served || n.link_local != ipv6_link_local(host)) continue;
        // A link-local network counts on its own link only; a prefix on its interface's
        // when the arrival interface is known.
        if ((n.link_local || ifindex != 0) && n.ifindex != ifindex) continue;
        const in6_addr net = masked(host, n.mask);
        if (std::memcmp(&n.net, &net, sizeof net) == 0) return true;
    }
    return false;
}

// True when the list must be read before host can be judged: ::1 and 127/8 need the
// loopback interfaces once the arrival interface is known.
bool list_needed(unsigned ifindex) { return ifindex != 0 && !read_once; }

}  // namespace

int dns_is_local_client6(const in6_addr& addr, unsigned ifindex) {
    if (IN6_IS_ADDR_LOOPBACK(&addr) && ifindex == 0) return 1;
    if (list_needed(ifindex)) read_subnets();
    // The same age bound as for IPv4: one list, read for both families.
    const std::int64_t now = now_ms();
    if (!read_once || now - last_read_ms >= LOCAL_NETS_MAX_AGE_MS) read_subnets();
    if (in_known_subnet6(addr, ifindex)) return 1;
    if (now - last_read_ms < 1000) return 0;
    read_subnets();
    return in_known_subnet6(addr, ifindex) ? 1 : 0;
}

int dns_is_local_client(std::uint32_t addr, unsigned ifindex) {
    const std::uint32_t host = ntohl(addr);
    if ((host >> 24) == 127 && ifindex == 0) return 1;
    if (list_needed(ifindex)) read_subnets();
    // Read again when it is older than the longest an address may be served after it is
    // gone, whatever the sources that come.
    const std::int64_t now = now_ms();
    if (!read_once || now - last_read_ms >= LOCAL_NETS_MAX_AGE_MS) read_subnets();
    if (in_known_subnet(host, ifindex)) return 1;
    if (now - last_read_ms < 1000) return 0;
    read_subnets();
    return in_known_subnet(host, ifindex) ? 1 : 0;
}

int dns_is_own_address(std::uint32_t addr) {
    const std::uint32_t host = ntohl(addr);
    if (host == INADDR_ANY || (host >> 24) == 127) return 1;
    if (!read_once) read_subnets();
    return own_address(host) ? 1 : 0;
}

int dns_is_own_address6(const in6_addr& addr) {
    if (IN6_IS_ADDR_LOOPBACK(&addr) || IN6_IS_ADDR_UNSPECIFIED(&addr)) return 1;
    std::uint32_t v4 = 0;
    if (ipv4_mapped(addr, &v4)) return dns_is_own_address(v4);
    if (!read_once) read_subnets();
    return own_address6(addr) ? 1 : 0;
}

void dns_forget_local_nets() {
    read_once = false;
    subnet_count = 0;
    subnet6_count = 0;
    own6_count = 0;
    loopback_count = 0;
}

bool dns_is_local_client(const net_address& a, unsigned ifindex) {
    if (!a.is_ipv6()) return dns_is_local_client(a.ipv4_addr(), ifindex) != 0;
    return dns_is_local_client6(a.ipv6_addr(), ifindex != 0 ? ifindex : a.scope()) != 0;
}

bool dns_is_own_address(const net_address& a) {
    return a.is_ipv6() ? dns_is_own_address6(a.ipv6_addr()) != 0 : dns_is_own_address(a.ipv4_addr()) != 0;
}
