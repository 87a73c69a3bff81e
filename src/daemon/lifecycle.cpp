#include "daemon/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/debug_log.h"
#include "base/own_address.h"
#include "base/system_log.h"
#include "base/upstream_item.h"
#include "cache/cache_purge.h"
#include "conf/conf_problems.h"
#include "conf/config.h"
#include "daemon/local_net.h"

namespace {

// Asks for enough descriptors for a full pending table (systemd and most shells start
// services with a soft limit of 1024); returns the soft limit then in force.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0) return DNS_DESCRIPTOR_LIMIT;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? DNS_DESCRIPTOR_LIMIT
                                                          : std::min<rlim_t>(limit.rlim_max, DNS_DESCRIPTOR_LIMIT);
    if (limit.rlim_cur >= wanted) return limit.rlim_cur;
    const rlim_t had = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) < 0) {
        debug_perror("setrlimit");
        return had;
    }
    return wanted;
}

// Forwards that the descriptor limit leaves room for: one socket each, after the reserve
// and the TCP client connections.
std::size_t pending_bound_for(rlim_t limit) {
    constexpr rlim_t kept = DNS_DESCRIPTOR_RESERVE + TCP_MAX_SESSIONS;
    if (limit == RLIM_INFINITY || limit >= PENDING_MAX + kept) return PENDING_MAX;
    return limit > kept + 1 ? static_cast<std::size_t>(limit - kept) : 1;
}

// What a failed step of opening a UDP socket on port 53 says: on the IPv4 socket the
// daemon cannot serve without (fatal), on the IPv6 one it serves IPv4 alone.
struct open_texts {
    const char* create;
    const char* v6only;
    const char* bind;
    const char* pktinfo;
};
constexpr open_texts OPEN4_TEXTS = {"Could not create socket", "", "dns_init: bind: Could not bind to port",
                                    "setsockopt IP_PKTINFO"};
constexpr open_texts OPEN6_TEXTS = {"Not serving IPv6: Could not create socket",
                                    "Not serving IPv6: setsockopt IPV6_V6ONLY", "Not serving IPv6: Could not bind to port",
                                    "setsockopt IPV6_RECVPKTINFO"};

// The UDP socket on port 53 of every address of family (IPv6 only for AF_INET6), which
// reports each datagram's local address; none after logging why.
unique_fd open_udp(int family) {
    const bool ipv6 = family == AF_INET6;
    const open_texts& says = ipv6 ? OPEN6_TEXTS : OPEN4_TEXTS;
    const auto failed = [ipv6](const char* text) {
        if (ipv6)
            debug_perror(text);
        else
            debug_perror_fatal(text);
        return unique_fd{};
    };
    unique_fd sock{::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) return failed(says.create);
    const int on = 1;
    if (ipv6 && ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) return failed(says.v6only);
    sockaddr_storage addr{};
    const socklen_t len = net_address::any(family, DNS_PORT).to_sockaddr(&addr);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) < 0) return failed(says.bind);
    // Each datagram's local address, so that replies leave from the address a client asked
    // (a client drops a reply from another address of a machine with several).
    if (::setsockopt(sock.get(), ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &on,
                     sizeof on) < 0)
        debug_perror(says.pktinfo);
    return sock;
}

// True when a query sent to up (port 53) would arrive on listening: the socket listens on
// that port, on that address or on every address and up is one of this machine's own.
bool forwards_to_itself(int listening, const net_address& up) {
    // An IPv6 upstream: ::1 or an address of this machine's (the IPv6 socket listens on all).
    if (up.is_ipv6()) return dns_is_own_address(up);
    const std::uint32_t upstream = up.ipv4_addr();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
        return is_own_ipv4(upstream);
    if (ntohs(local.sin_port) != DNS_PORT) return false;
    if (local.sin_addr.s_addr != htonl(INADDR_ANY)) return local.sin_addr.s_addr == upstream;
    return is_own_ipv4(upstream);
}

}  // namespace

bool dns_server::upstream_for(const dns_question& q, dns_upstream* out) const {
    upstream_attempt a;
    a.list = router_.list_for(q.name);
    a.generation = router_.generation(a.list);
    const upstream_choice c = router_.choose(a, clock_->monotonic_ms());
    if (c.index < 0) return false;
    *out = dns_upstream_of(router_.servers(a.list)[static_cast<std::size_t>(c.index)]);
    return true;
}

dns_upstream dns_upstream_of(const upstream_server& s) {
    dns_upstream up;
    up.address = s.address;
    up.tls = s.transport == upstream_transport::tls;
    if (up.tls) {
        up.peer.address = s.address;
        up.peer.name = s.tls_name;
        up.peer.pin = s.tls_pin;
    }
    return up;
}

bool dns_server::open() {
    unique_fd sock = open_udp(AF_INET);
    if (sock.get() < 0) return false;
    if (!waits_.start()) return false;
    tcp_.attach(waits_);
    if (!tcp_.listen(AF_INET, DNS_PORT)) return false;
    adopt_ipv6(open_udp(AF_INET6));
    // TCP over IPv6 wherever UDP over IPv6 is served.
    if (listen6_.get() >= 0) tcp_.listen(AF_INET6, DNS_PORT);
    return adopt(std::move(sock));
}

bool dns_server::adopt(unique_fd listening) {
    // One wait for every socket (open made it for TCP already).
    if (!waits_.started()) {
        if (!waits_.start()) return false;
        tcp_.attach(waits_);
    }
    forwarder_.attach(waits_);
    tcp_forwarder_.attach(waits_);
    dot_.attach(waits_);
    if (!waits_.add(listening.get(), EPOLLIN, wait_kind::listening, static_cast<std::uint64_t>(listening.get())) ||
        (listen6_.get() >= 0 &&
         !waits_.add(listen6_.get(), EPOLLIN, wait_kind::listening, static_cast<std::uint64_t>(listen6_.get())))) {
        debug_perror_fatal("Could not wait on socket");
        return false;
    }
    pending_bound_ = pending_bound_for(raise_descriptor_limit());
    listen_ = std::move(listening);
    replies_ = std::make_unique<udp_send_queue>(listen_.get());
    // The TLS client's wait is made before the table lets its sockets go.
    tls_pending_.clear();
    tls_tcp_.clear();
    restart_tls(nullptr);
    pending_.clear();
    deadlines_.clear();
    refreshing_.clear();
    dns_forget_local_nets();
    check_configuration();
    set_clock(*clock_);
    cache_purge(cache_, config.cache_file, config.hosts_file, config.purge_time);
    local_.read_hosts(config.hosts_file, false);
    local_.start(config.dhcp_lease_file, config.deny_file, conf_domain_usable(config.domain) ? config.domain : "",
                 local_wall_ns(), std::strcmp(config.deny_file, default_config.deny_file) != 0);
    return true;
}

void dns_server::check_configuration() {
    for (const conf_problem& p : conf_value_problems(config))
        system_log(p.warning ? LOG_NOTICE : LOG_WARNING, "%s: %s", config.config_file, p.text.c_str());
    const int listening = listen_.get();
    router_.configure(
        config,
        [listening](const upstream_server& s) { return forwards_to_itself(listening, dns_upstream_of(s).address); },
        [](const upstream_server& s) {
            return dns_is_local_client(s.address);
        },
        clock_->monotonic_ms());
    // No usable server in the list in force: every miss outside the domains gets a server
    // failure instead of a loop.
    upstream_refused_ = router_.servers(UPSTREAM_MAIN).empty();
    // The link interface's events come through the one wait (a watch opened anew is a new
    // descriptor there; one kept is there already).
    const int link = router_.link_fd();
    if (link >= 0 && waits_.started() &&
        !waits_.add(link, EPOLLIN, wait_kind::link, static_cast<std::uint64_t>(link)) && errno != EEXIST)
        debug_perror("Could not wait on the link interface's events");
    upstream_silent_ = false;
}

bool dns_server::reload(dns_batch& batch) {
    const config_record before = config;
    const char* why = "";
    if (!conf_reload(&why)) {
        system_log(LOG_WARNING, "reload: %s: %s; the running configuration stays in force", config.config_file, why);
        return false;
    }
    std::string changes;
    for (const config_option& row : config_options) {
        const std::string was = conf_printed(row, before);
        const std::string now = conf_printed(row, config);
        if (was == now) continue;
        changes += changes.empty() ? "" : ", ";
        changes += std::string(row.name) + " " + (was.empty() ? "\"\"" : was) + " -> " + (now.empty() ? "\"\"" : now);
    }
    // The lease file at once, the deny file on the loader while the old list answers.
    local_.reload(config.dhcp_lease_file, config.deny_file, conf_domain_usable(config.domain) ? config.domain : "",
                  local_wall_ns(), std::strcmp(config.deny_file, default_config.deny_file) != 0);
    system_log(LOG_NOTICE, "reloaded %s: %s; %zu leases%s%s", config.config_file,
               changes.empty() ? "nothing changed" : changes.c_str(), local_.leases().size(),
               config.deny_file[0] != '\0' ? "; reading deny_file " : "", config.deny_file);
    // Another upstream or CA file: the TLS connections start afresh (a verified session
    // must not carry over to what the file now says).
    if (std::strcmp(before.name_server, config.name_server) != 0 ||
        std::strcmp(before.tls_ca_file, config.tls_ca_file) != 0)
        restart_tls(&batch);
    // The machine's addresses are read afresh first: a name_server on an address added
    // since is checked against the list as it is now.
    dns_forget_local_nets();
    check_configuration();
    // The hosts file is read again at every reload and answers at once; the cache file is
    // rewritten (the hosts file imported again, as at every purge) only when the
    // configuration changed.
    if (!changes.empty()) {
        purge_for_reload(batch);
        // A purge that waits still leaves the hosts file read.
        if (reload_purge_waiting_) local_.read_hosts(config.hosts_file, true);
    } else {
        local_.read_hosts(config.hosts_file, true);
        debug_log("Reload: hosts file read again (%zu names), cache file kept\n", local_.hosts().size());
    }
    return true;
}

std::int64_t dns_server::reload_purge_gap_ms() {
    const std::int64_t interval = std::int64_t{config.purge_time / DNS_PURGE_DIVISOR} * 1000;
    return std::clamp<std::int64_t>(interval, 1000, DNS_RELOAD_PURGE_GAP_MAX_MS);
}

void dns_server::purge_for_reload(dns_batch& batch) {
    const std::int64_t now = clock_->monotonic_ms();
    if (last_purge_ms_ != 0 && now - last_purge_ms_ < reload_purge_gap_ms()) {
        // A burst of hang-ups costs one rewrite of the cache file, not one each.
        if (!reload_purge_waiting_)
            debug_log("Reload: the cache purge waits %lld ms for the last one\n",
                      static_cast<long long>(reload_purge_gap_ms() - (now - last_purge_ms_)));
        reload_purge_waiting_ = true;
        return;
    }
    flush_replies(batch);
    cache_purge(cache_, config.cache_file, config.hosts_file, config.purge_time, &batch.cache);
    local_.read_hosts(config.hosts_file, false);
    last_purge_ms_ = now != 0 ? now : 1;
    reload_purge_waiting_ = false;
}

void dns_server::adopt_ipv6(unique_fd listening) {
    listen6_ = std::move(listening);
    replies6_ = listen6_.get() >= 0 ? std::make_unique<udp_send_queue>(listen6_.get()) : nullptr;
}

bool dns_server::check_hangup(dns_batch& batch) {
    if (dns_stats_pending) {
        dns_stats_pending = 0;
        log_statistics();
    }
    if (!dns_hup_pending) return false;
    // Cleared first: a hang-up during the reload asks for another one.
    dns_hup_pending = 0;
    // What was queued goes out under the configuration it was handled with.
    flush_replies(batch);
    reload(batch);
    batch.link_state = -1;  // the link file may have changed with the configuration
    link_up(batch);
    return true;
}
