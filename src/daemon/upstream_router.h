// Where a forwarded question goes: the upstream list in force (the resolv file's servers
// while it names any, else name_server), or, for a name at or under a forward_zones domain,
// that domain's servers; the health of every server; and the link state when ppp_dev names
// an interface. The server asks it which server a query goes to next and tells it what
// became of each attempt; it writes the system log's lines about servers (the list in
// force, an outage, the end of one).
//
// Lists are numbered: UPSTREAM_MAIN for the upstream list, 0 and up for the domains of
// forward_zones in their order. Each list has a generation that changes whenever its
// servers do, so that an attempt made before knows its server index no longer holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "upstream/forward_zones.h"
#include "upstream/link_watch.h"
#include "upstream/resolv_file.h"
#include "upstream/upstream_health.h"
#include "upstream/upstream_list.h"

class upstream_router {
public:
    // Whether a server may be asked at all (not this machine's own), and whether it is on a
    // local subnet (asked whatever the link state says, for a domain's servers).
    using predicate = std::function<bool(const upstream_server&)>;

    // Takes the configuration in force (start-up, reload): name_server, forward_zones,
    // resolv_file (read now) and ppp_dev (an interface name is watched from now on, while
    // ppp_detect is on). Servers that refused says are unusable are left out. The health of
    // a server in both the old and the new list is kept.
    void configure(const config_record& c, predicate refused, predicate local, std::int64_t now);
    // Reads the resolv file again when it changed since the last look (at most once a
    // second is what the caller makes of it). True when the upstream list changed.
    bool tick(std::int64_t now);

    // The list a question for name goes to: a forward_zones domain's, or UPSTREAM_MAIN.
    int list_for(std::string_view name) const;
    // The servers of a list now.
    const std::vector<upstream_server>& servers(int list) const;
    std::uint32_t generation(int list) const;
    // True when server i of list waits for the link (not a domain's server on a local subnet).
    bool needs_link(int list, int i) const;
    // The next server for the attempt (see upstream_health::choose); -1 when none is left.
    upstream_choice choose(const upstream_attempt& a, std::int64_t now) const;
    std::int64_t timeout_ms(int list, int i) const;
    // Records that attempt a is asked of choice at now (its server, tried, deadline).
    void asked(upstream_attempt& a, const upstream_choice& choice, std::int64_t now);
    // The answer to a came (an answer that counts). Writes "upstream X answers again" when
    // that ends an outage.
    void answered(const upstream_attempt& a, std::int64_t now);
    // a failed: its server is marked down (the first failure of an outage is logged).
    void failed(const upstream_attempt& a, upstream_failure why, std::int64_t now);
    // True when a's list and generation still hold (its server index means what it did).
    bool current(const upstream_attempt& a) const { return a.server >= 0 && a.generation == generation(a.list); }

    // The link watch, when ppp_dev names an interface and ppp_detect is on.
    bool watches_interface() const noexcept { return link_.is_open(); }
    int link_fd() const noexcept { return link_.fd(); }
    // Reads the link's events; true when its state changed (logged).
    bool on_link_readable();
    bool link_up() const noexcept { return link_.up(); }

    // "upstream A asked N answered N failed N (timeouts N, SERVFAIL N, REFUSED N,
    // unreachable N)" for every server of every list, joined by "; ".
    std::string stats_text() const;

private:
    struct list_state {
        std::vector<upstream_server> servers;
        upstream_health health;
        std::uint32_t generation = 1;
    };
    list_state& state(int list) { return list == UPSTREAM_MAIN ? main_ : zones_[static_cast<std::size_t>(list)]; }
    const list_state& state(int list) const {
        return list == UPSTREAM_MAIN ? main_ : zones_[static_cast<std::size_t>(list)];
    }
    // Puts servers in force as list, keeping the health of those it had already; true when
    // they differ from what it held.
    static bool replace(list_state& l, std::vector<upstream_server> servers);
    // The upstream list from the resolv file (when set and it names usable servers), else
    // name_server's; logs what it takes when it changes.
    bool choose_main(bool log_always);
    std::vector<upstream_server> usable(std::vector<upstream_server> servers, const char* source);

    predicate refused_;
    predicate local_;
    std::vector<upstream_server> fallback_;  // name_server's usable servers
    std::string resolv_path_;
    resolv_watch resolv_watch_;
    std::vector<upstream_server> from_file_;  // the resolv file's usable servers
    bool file_in_force_ = false;
    list_state main_;
    std::vector<forward_zone> zone_table_;
    std::vector<list_state> zones_;
    std::vector<std::vector<bool>> zone_local_;  // per domain, per server: on a local subnet
    link_watch link_;
    std::string link_name_;
};
