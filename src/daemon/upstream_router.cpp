#include "daemon/upstream_router.h"

#include <algorithm>

#include "base/debug_log.h"
#include "base/system_log.h"
#include "conf/conf_problems.h"
#include "conf/config.h"

namespace {

const char* failure_text(upstream_failure why) {
    switch (why) {
        case upstream_failure::timeout: return "no answer within its time-out";
        case upstream_failure::servfail: return "it answered SERVFAIL";
        case upstream_failure::refused: return "it answered REFUSED";
        case upstream_failure::unreachable: return "its port is unreachable";
    }
    return "";
}

bool same_lists(const std::vector<upstream_server>& a, const std::vector<upstream_server>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const upstream_server& x, const upstream_server& y) { return upstream_same(x, y); });
}

}  // namespace

bool upstream_router::replace(list_state& l, std::vector<upstream_server> servers) {
    if (same_lists(l.servers, servers) && l.health.size() == servers.size()) return false;
    upstream_health next{servers.size()};
    for (std::size_t to = 0; to < servers.size(); ++to)
        for (std::size_t from = 0; from < l.servers.size(); ++from)
            if (upstream_same(l.servers[from], servers[to]))
                next.carry(l.health, static_cast<int>(from), static_cast<int>(to));
    l.servers = std::move(servers);
    l.health = std::move(next);
    ++l.generation;
    return true;
}

std::vector<upstream_server> upstream_router::usable(std::vector<upstream_server> servers, const char* source) {
    std::vector<upstream_server> out;
    for (upstream_server& s : servers) {
        if (refused_ && refused_(s)) {
            debug_log("%s: %s is an address of this machine: not asked\n", source, s.text.c_str());
            continue;
        }
        out.push_back(std::move(s));
    }
    return out;
}

bool upstream_router::choose_main(bool log_always) {
    file_in_force_ = !from_file_.empty();
    const bool changed = replace(main_, file_in_force_ ? from_file_ : fallback_);
    // Without a resolv file the list is name_server, which start-up and reloads name.
    if (resolv_path_.empty() || (!changed && !log_always)) return changed;
    const std::string list = main_.servers.empty() ? std::string{"none"} : upstream_list_text(main_.servers);
    if (file_in_force_) {
        system_log(LOG_NOTICE, "upstream servers: %s (from resolv_file %s)", list.c_str(), resolv_path_.c_str());
    } else {
        system_log(LOG_NOTICE, "upstream servers: %s (name_server; resolv_file %s names none)", list.c_str(),
                   resolv_path_.c_str());
    }
    return changed;
}

void upstream_router::configure(const config_record& c, predicate refused, predicate local, std::int64_t now) {
    refused_ = std::move(refused);
    local_ = std::move(local);
    fallback_ = usable(upstream_parse_list(c.name_server), "name_server");

    std::vector<forward_zone> zones = forward_zones_parse(c.forward_zones);
    std::vector<forward_zone> kept;
    for (forward_zone& z : zones) {
        z.servers = usable(std::move(z.servers), "forward_zones");
        if (!z.servers.empty()) kept.push_back(std::move(z));
    }
    // A domain that stays keeps its servers' health, found by its name.
    std::vector<list_state> states(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        for (std::size_t j = 0; j < zone_table_.size(); ++j)
            if (zone_table_[j].domain == kept[i].domain) states[i] = std::move(zones_[j]);
        replace(states[i], kept[i].servers);
    }
    zone_table_ = std::move(kept);
    zones_ = std::move(states);

    if (resolv_path_ != c.resolv_file) {
        resolv_path_ = c.resolv_file;
        resolv_watch_.watch(resolv_path_);
        from_file_.clear();
    } else {
        resolv_watch_.watch(resolv_path_);  // read again: a reload reads it afresh
    }
    if (!resolv_path_.empty()) tick(now);
    choose_main(false);

    const bool interface = c.ppp_detect && c.ppp_dev[0] != '\0' && conf_ppp_dev_is_interface(c.ppp_dev);
    if (!interface) {
        link_.close();
        link_name_.clear();
    } else if (!link_.is_open() || link_name_ != c.ppp_dev) {
        link_name_ = c.ppp_dev;
        if (link_.open(link_name_)) {
            link_.on_readable();
            system_log(LOG_NOTICE, "link state from interface %s: %s", link_name_.c_str(),
                       link_.up() ? "up" : "down");
        }
    }
}

bool upstream_router::tick(std::int64_t now) {
    (void)now;
    if (resolv_path_.empty() || !resolv_watch_.changed()) return false;
    std::string text;
    const char* why = nullptr;
    std::vector<upstream_server> servers;
    if (conf_read_whole(resolv_path_.c_str(), &text, &why)) {
        const resolv_servers got = resolv_parse(text);
        for (const auto& [line, address] : got.unusable)
            system_log(LOG_WARNING, "resolv_file %s:%d: nameserver %s is no IPv4 or IPv6 address: left out",
                       resolv_path_.c_str(), line, escaped_name(address).c_str());
        for (const upstream_server& s : got.servers) {
            if (refused_ && refused_(s)) {
                system_log(LOG_WARNING,
                           "resolv_file %s: nameserver %s is an address of this machine: forwarding to it would loop, "
                           "so the daemon refuses it",
                           resolv_path_.c_str(), s.text.c_str());
                continue;
            }
            servers.push_back(s);
        }
    } else {
        debug_log("resolv_file %s: %s\n", resolv_path_.c_str(), why);
    }
    from_file_ = std::move(servers);
    return choose_main(false);
}

int upstream_router::list_for(std::string_view name) const {
    const int zone = forward_zones_match(zone_table_, name);
    return zone >= 0 ? zone : UPSTREAM_MAIN;
}

const std::vector<upstream_server>& upstream_router::servers(int list) const { return state(list).servers; }

std::uint32_t upstream_router::generation(int list) const {
    if (list != UPSTREAM_MAIN && static_cast<std::size_t>(list) >= zones_.size()) return 0;
    return state(list).generation;
}

bool upstream_router::needs_link(int list, int i) const {
    if (list == UPSTREAM_MAIN) return true;
    return !(local_ && local_(state(list).servers[static_cast<std::size_t>(i)]));
}

upstream_choice upstream_router::choose(const upstream_attempt& a, std::int64_t now) const {
    if (a.list != UPSTREAM_MAIN && static_cast<std::size_t>(a.list) >= zones_.size()) return {};
    // An attempt from before the list changed starts over on the new list.
    const bool same = a.generation == generation(a.list);
    return state(a.list).health.choose(now, same ? a.tried : 0, same && a.resort_used);
}

std::int64_t upstream_router::timeout_ms(int list, int i) const { return state(list).health.timeout_ms(i); }

void upstream_router::asked(upstream_attempt& a, const upstream_choice& choice, std::int64_t now) {
    if (a.generation != generation(a.list)) {
        a.tried = 0;
        a.resort_used = false;
        a.generation = generation(a.list);
    }
    a.server = choice.index;
    a.tried |= upstream_tried{1} << choice.index;
    a.resort_used = a.resort_used || choice.last_resort;
    a.sent_ms = now;
    list_state& l = state(a.list);
    a.deadline_ms = now + l.health.timeout_ms(choice.index);
    l.health.asked(choice.index, now);
}

void upstream_router::answered(const upstream_attempt& a, std::int64_t now) {
    if (!current(a)) return;
    list_state& l = state(a.list);
    if (l.health.answered(a.server, now - a.sent_ms, now))
        system_log(LOG_NOTICE, "upstream %s answers again", l.servers[static_cast<std::size_t>(a.server)].text.c_str());
}

void upstream_router::failed(const upstream_attempt& a, upstream_failure why, std::int64_t now) {
    if (!current(a)) return;
    list_state& l = state(a.list);
    const bool was_all_down = l.health.all_down(now);
    if (l.health.failed(a.server, why, now)) {
        system_log(LOG_WARNING, "upstream %s does not answer: %s; passed over for %lld seconds",
                   l.servers[static_cast<std::size_t>(a.server)].text.c_str(), failure_text(why),
                   static_cast<long long>(UPSTREAM_DOWN_MS / 1000));
        if (!was_all_down && l.health.all_down(now) && l.servers.size() > 1)
            system_log(LOG_WARNING, "every upstream server%s%s is down: each miss is asked of the one that failed "
                                    "longest ago",
                       a.list == UPSTREAM_MAIN ? "" : " of ",
                       a.list == UPSTREAM_MAIN ? "" : zone_table_[static_cast<std::size_t>(a.list)].domain.c_str());
    }
}

bool upstream_router::on_link_readable() {
    if (!link_.on_readable()) return false;
    if (link_.up())
        system_log(LOG_NOTICE, "link %s is up", link_name_.c_str());
    else
        system_log(LOG_NOTICE, "link %s is down", link_name_.c_str());
    return true;
}

std::string upstream_router::stats_text() const {
    std::string out;
    const auto add = [&](const list_state& l) {
        for (std::size_t i = 0; i < l.servers.size(); ++i) {
            const upstream_stats& s = l.health.stats(static_cast<int>(i));
            char line[256];
            std::snprintf(line, sizeof line,
                          "upstream %s asked %llu answered %llu failed %llu (timeouts %llu, SERVFAIL %llu, "
                          "REFUSED %llu, unreachable %llu)",
                          l.servers[i].text.c_str(), static_cast<unsigned long long>(s.asked),
                          static_cast<unsigned long long>(s.answered), static_cast<unsigned long long>(s.failures()),
                          static_cast<unsigned long long>(s.timeouts), static_cast<unsigned long long>(s.servfails),
                          static_cast<unsigned long long>(s.refusals), static_cast<unsigned long long>(s.unreachable));
            if (!out.empty()) out += "; ";
            out += line;
        }
    };
    add(main_);
    for (const list_state& z : zones_) add(z);
    return out;
}
