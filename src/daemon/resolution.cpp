#include "daemon/resolution.h"

#include <fcntl.h>

#include <algorithm>

#include "base/debug_log.h"
#include "base/resource.h"
#include "base/text.h"
#include "conf/conf_problems.h"
#include "conf/config.h"
#include "dns/dns_address.h"
#include "dns/wire.h"

namespace {

// A refusal of q with the header reply of rcode.
void refuse_with_header(dns_resolution& r, resolution_cause cause, std::span<const std::uint8_t> query,
                        const dns_question& q, std::uint16_t rcode) {
    r.kind = resolution_kind::refusal;
    r.cause = cause;
    r.reply_len = dns_build_header_reply(query, q.edns, rcode, 0, r.reply);
}

// A refusal of q with the server-failure reply.
void refuse_with_error(dns_resolution& r, resolution_cause cause, std::span<const std::uint8_t> query,
                       const dns_question& q) {
    r.kind = resolution_kind::refusal;
    r.cause = cause;
    r.reply_len = dns_build_error_reply(query, q, r.reply);
}

// An answer from the local names with reply_len bytes of reply already built.
void local_reply(dns_resolution& r, resolution_cause cause) {
    r.kind = resolution_kind::answer;
    r.cause = cause;
}

// The answer of a negative entry: NXDOMAIN, or NOERROR without records (header and
// question). A stale one is answered all the same and, while the link is up, refreshed by
// a query of the question's type.
void answer_negative(dns_resolution& r, std::span<const std::uint8_t> query, const dns_question& q,
                     const cache_hit& entry, const resolution_context& ctx) {
    const bool nx = entry.negative == cache_negative::nxdomain;
    bool stale = false;
    static_cast<void>(dns_hit_ttl(entry, ctx.clock.wall_seconds(), &stale));
    if (debug_log_active())
        debug_log("Negative cache hit: %s (%s)%s\n", escaped_name(q.name).c_str(), nx ? "NXDOMAIN" : "no records",
                  stale ? ", stale" : "");
    r.kind = resolution_kind::answer;
    r.cause = resolution_cause::hit;
    r.negative = true;
    r.reply_len = dns_build_header_reply(query, q.edns, nx ? 3 : 0, 0, r.reply);
    r.link_down = config.ppp_detect && dns_link_up(ctx.link_state) == 0;
    if (stale && !ctx.upstream_refused && !r.link_down) {
        copy_text_cut(std::span<char>(r.name, DNS_NAME_SIZE), q.name);
        r.refresh_type = q.type;
    }
}

}  // namespace

std::size_t dns_blocked_reply(std::span<const std::uint8_t> query, const dns_question& q, dns_reply_buffer out) {
    if (q.qclass == DNS_CLASS_IN && (q.type == DNS_TYPE_A || q.type == DNS_TYPE_AAAA))
        return dns_build_answer_reply(query, q, q.type == DNS_TYPE_A ? "0.0.0.0" : "::", out, LOCAL_BLOCKED_TTL);
    return dns_build_header_reply(query, q.edns, 0, 0, out);
}

dns_resolution dns_screen(std::span<const std::uint8_t> query, const dns_question& q) {
    dns_resolution r;
    r.name[0] = '\0';
    if ((q.header.flags & DNS_OPCODE_MASK) != 0) {
        debug_log("Opcode not implemented: %d\n", (q.header.flags & DNS_OPCODE_MASK) >> 11);
        refuse_with_header(r, resolution_cause::opcode, query, q, DNS_RCODE_NOTIMP);
    } else if (q.edns.present && q.edns.version > 0) {
        debug_log("EDNS version not supported: %d\n", q.edns.version);
        refuse_with_header(r, resolution_cause::edns_version, query, q, DNS_RCODE_BADVERS);
    }
    return r;
}

dns_resolution dns_resolve(std::span<const std::uint8_t> query, const dns_question& q, const resolution_context& ctx) {
    dns_resolution r;
    // What the cache gives: an address for a name (A, AAAA), a name for an address (PTR).
    // An A query is answered with the name's IPv4 entry, a AAAA query with its IPv6 one.
    char ip[DNS_IP6_TEXT_SIZE] = "";
    char* const name = r.name;
    name[0] = '\0';
    const char* log_name = "";
    const char* log_ip = "";
    bool known_type = true;
    int hit = 0;
    cache_hit entry{};
    std::uint32_t ttl = REPLY_TTL;
    bool stale = false;
    const std::int64_t now = ctx.clock.wall_seconds();
    // The local names first: the hosts file wins over them, they win over what the
    // upstream gave. The hosts file's names are answered from its table in memory (read at
    // every reload and purge); without the local names, from its lines in the cache.
    const hosts_table* const hosts = ctx.local != nullptr ? &ctx.local->hosts() : nullptr;
    const cache_name_set& hosts_names = hosts != nullptr ? hosts->names() : ctx.cache.hosts_names();
    local_answer local;
    if (ctx.local != nullptr) {
        local = ctx.local->before_cache(q, hosts_names, now);
        if (local.what == local_answer::kind::blocked) {
            if (debug_log_active()) debug_log("Blocked: %s\n", escaped_name(q.name).c_str());
            r.reply_len = dns_blocked_reply(query, q, r.reply);
            local_reply(r, resolution_cause::blocked);
            return r;
        }
        if (local.what == local_answer::kind::address) {
            if (debug_log_active())
                debug_log("Lease: %s ---- %s\n", escaped_name(q.name).c_str(), escaped_name(local.text).c_str());
            r.reply_len = dns_build_answer_reply(query, q, local.text, r.reply, local.ttl);
            local_reply(r, resolution_cause::local);
            return r;
        }
    }
    // The cache holds addresses of class IN only: a question of another class is
    // forwarded like another type.
    switch (q.qclass == DNS_CLASS_IN ? q.type : 0) {
        case DNS_TYPE_A:
        case DNS_TYPE_AAAA:
            // A hosts name under the domain is looked up by its label.
            copy_text_cut(std::span<char>(name, DNS_NAME_SIZE),
                          local.what == local_answer::kind::alias ? std::string_view{local.text} : q.name);
            log_name = name;
            log_ip = ip;
            if (hosts != nullptr && hosts_names.contains(name)) {
                // A hosts name: its address of the family asked, or none (no records).
                copy_text_cut(ip, *hosts->address(name, q.type == DNS_TYPE_AAAA));
                hit = 1;
                break;
            }
            // A name the hosts file gave at the last purge but gives no more: its line in the
            // cache answers nothing (the next purge drops it).
            if (hosts != nullptr && ctx.cache.hosts_names().contains(name)) break;
            hit = ctx.cache.lookup_entry(config.cache_file, name, &entry, &ctx.batch,
                                         q.type == DNS_TYPE_AAAA ? cache_family::ipv6 : cache_family::ipv4);
            copy_text_cut(ip, entry.ip);
            if (hit && entry.negative != cache_negative::none) {
                answer_negative(r, query, q, entry, ctx);
                return r;
            }
            // Each family on its own: a name the cache knows by the other family only is a
            // miss while the link is up (the answer, address or none, is learned then); a
            // hosts name is local, and while the link is down the name is known to exist:
            // both get the reply without record.
            if (hit && ip[0] == '\0' && !entry.hosts && !ctx.upstream_refused && dns_link_up(ctx.link_state)) {
                if (debug_log_active())
                    debug_log("No %s entry for %s: a miss\n", q.type == DNS_TYPE_AAAA ? "IPv6" : "IPv4",
                              escaped_name(name).c_str());
                hit = 0;
            }
            if (hit) ttl = dns_hit_ttl(entry, ctx.clock.wall_seconds(), &stale);
            break;
        case DNS_TYPE_PTR: {
            // Under ip6.arpa by the address of the 32 nibbles (none: a miss); else as always.
            if (dns_is_ip6_ptr_name(q.name))
                dns_ptr6_key(q, ip);
            else
                dns_ptr_key(q, std::span<char, DNS_IP_SIZE>(ip, DNS_IP_SIZE));
            log_name = name;
            log_ip = ip;
            // The hosts file's name for the address wins over a lease's and the cache's.
            if (const std::string* const given = hosts != nullptr ? hosts->name_of(ip) : nullptr) {
                copy_text_cut(std::span<char>(name, DNS_NAME_SIZE), *given);
                hit = 1;
                break;
            }
            hit = ctx.cache.lookup_ip(config.cache_file, ip, name, &ctx.batch);
            // A line the last purge imported for an address the hosts file no longer gives.
            if (hit && hosts != nullptr && ctx.cache.hosts_names().contains(name)) {
                hit = 0;
                name[0] = '\0';
            }
            // A lease's address gives its name, unless the hosts file gives the address.
            if (ctx.local != nullptr) {
                local = ctx.local->lease_for_address(ip, now);
                if (local.what == local_answer::kind::address && !(hit && ctx.cache.hosts_names().contains(name))) {
                    copy_text_cut(std::span<char>(name, DNS_NAME_SIZE), local.text);
                    r.reply_len = dns_build_answer_reply(query, q, name, r.reply, local.ttl);
                    local_reply(r, resolution_cause::local);
                    return r;
                }
            }
            break;
        }
        default:
            known_type = false;
            // A name the upstream said does not exist has no records of any type.
            if (q.qclass == DNS_CLASS_IN && q.name[0] != '\0') {
                copy_text_cut(std::span<char>(name, DNS_NAME_SIZE), q.name);
                if (ctx.cache.lookup_entry(config.cache_file, name, &entry, &ctx.batch) &&
                    entry.negative == cache_negative::nxdomain) {
                    answer_negative(r, query, q, entry, ctx);
                    return r;
                }
                name[0] = '\0';
            }
            break;
    }
    if (debug_log_active())
        debug_log(".......... %s ---- %s\n", escaped_name(log_name).c_str(), escaped_name(log_ip).c_str());

    // Another type is never looked up or cached; it is forwarded like a miss.
    if (!known_type && q.type != DNS_TYPE_A && q.type != DNS_TYPE_AAAA && q.type != DNS_TYPE_PTR)
        debug_log("Unknown query type: %d\n", q.type);
    if (q.qclass != DNS_CLASS_IN) debug_log("Query class not cached: %d\n", q.qclass);
    if (hit) {
        r.kind = resolution_kind::answer;
        r.cause = resolution_cause::hit;
        r.reply_len = dns_build_answer_reply(query, q, q.type == DNS_TYPE_PTR ? name : ip, r.reply, ttl);
        debug_log("Cache hit\n");
        if (local.what == local_answer::kind::alias) r.cause = resolution_cause::local;
        r.link_down = config.ppp_detect && dns_link_up(ctx.link_state) == 0;
        // Answered first; the fresh address comes for the next query, never from an
        // upstream that is refused. The entry that answered is refreshed by a query of its
        // family (the other family's when the name has only that one: the link is down then).
        const bool asked_v6 = q.type == DNS_TYPE_AAAA;
        if (stale && !ctx.upstream_refused) r.refresh_type = asked_v6 == (ip[0] != '\0') ? DNS_TYPE_AAAA : DNS_TYPE_A;
        return r;
    }
    // The network's own names never go upstream.
    if (ctx.local != nullptr) {
        local = ctx.local->instead_of_forward(q, hosts_names, now);
        if (local.what == local_answer::kind::nxdomain || local.what == local_answer::kind::nodata) {
            const bool nx = local.what == local_answer::kind::nxdomain;
            if (debug_log_active())
                debug_log("Local name, not forwarded: %s (%s)\n", escaped_name(q.name).c_str(),
                          nx ? "NXDOMAIN" : "no records");
            r.reply_len = dns_build_header_reply(query, q.edns, nx ? 3 : 0, 0, r.reply);
            local_reply(r, resolution_cause::local);
            return r;
        }
    }
    if (ctx.upstream_refused) {
        debug_log("Not forwarding: name_server refused\n");
        refuse_with_error(r, resolution_cause::upstream_refused, query, q);
        return r;
    }
    if (ctx.link_free || dns_link_up(ctx.link_state)) return r;
    debug_log("Not connected **\n");
    refuse_with_error(r, resolution_cause::link_down, query, q);
    return r;
}

int dns_link_up(int* state) {
    if (!config.ppp_detect) return 1;
    if (*state >= 0) return *state;
    // An interface's state comes from its watch (the server puts it into *state); one
    // that cannot be watched counts as down.
    if (conf_ppp_dev_is_interface(config.ppp_dev)) return *state = 0;
    // Only tested, without blocking (a FIFO): the link counts as up while the file opens.
    const unique_fd link{::open(config.ppp_dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    *state = link.get() >= 0 ? 1 : 0;
    return *state;
}

std::uint32_t dns_hit_ttl(const cache_hit& entry, std::int64_t now, bool* stale) {
    *stale = false;
    // Hosts entries and lines without a TTL are never refreshed.
    if (entry.hosts || entry.ttl == 0) return REPLY_TTL;
    const auto age = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - entry.time);
    // An entry stamped in the future has no known age: it counts as stale.
    if (age >= 0 && static_cast<std::uint32_t>(age) < entry.ttl) return entry.ttl - static_cast<std::uint32_t>(age);
    *stale = true;
    return DNS_STALE_TTL;
}

namespace {

// The TTL a negative answer is kept by: the SOA's (RFC 2308), within [DNS_NEGATIVE_TTL_MIN,
// DNS_NEGATIVE_TTL_MAX] and at most purge_time; 0 when the answer has no SOA (RFC 2308:
// such an answer is not cached).
std::uint32_t negative_ttl(std::span<const std::uint8_t> bytes) {
    std::uint32_t ttl = 0;
    if (dns_answer_negative_ttl(bytes, &ttl) != 1) return 0;
    if (ttl > 0x7FFFFFFFu) ttl = 0;
    ttl = std::clamp(ttl, DNS_NEGATIVE_TTL_MIN, DNS_NEGATIVE_TTL_MAX);
    if (config.purge_time > 0) ttl = std::min(ttl, static_cast<std::uint32_t>(config.purge_time));
    return ttl;
}

// The answer section's record count, 0 for a message too short to say.
unsigned answer_count(std::span<const std::uint8_t> bytes) {
    wire_reader in{bytes, 6};
    const unsigned an = in.u16();
    return in.ok() ? an : 0;
}

}  // namespace

void dns_admit(cache_store& cache, cache_batch& batch, const dns_question& asked, const dns_question& answer,
               std::span<const std::uint8_t> bytes, bool refresh) {
    // Only the forwarded question's own name enters the cache: with the address the answer
    // gives for it (A, AAAA), or with what a negative answer says (an NXDOMAIN for any
    // type, no records for A and AAAA); an answer about an address (PTR) never creates an
    // address entry.
    char name[DNS_NAME_SIZE];
    copy_text_cut(name, asked.name);
    const bool address_question = asked.type == DNS_TYPE_A || asked.type == DNS_TYPE_AAAA;
    if ((answer.header.flags & DNS_FLAG_TC) != 0 || asked.qclass != DNS_CLASS_IN || name[0] == '\0') return;
    const unsigned rcode = answer.header.flags & DNS_RCODE_MASK;
    const cache_family family = asked.type == DNS_TYPE_AAAA ? cache_family::ipv6 : cache_family::ipv4;
    if (!address_question) {
        const std::uint32_t ttl = rcode == 3 ? negative_ttl(bytes) : 0;
        if (ttl == 0) return;
        if (debug_log_active()) debug_log("Cache append: %s does not exist\n", escaped_name(name).c_str());
        cache.record_negative(config.cache_file, name, true, family, ttl, &batch);
        return;
    }
    char ip[DNS_IP6_TEXT_SIZE];
    std::uint32_t ttl = 0;
    const bool address = rcode == 0 && (asked.type == DNS_TYPE_A
                                            ? dns_answer_address(bytes, std::span<char>(ip, DNS_IP_SIZE), &ttl)
                                            : dns_answer_address6(bytes, ip, &ttl)) == 1;
    if (address) {
        // RFC 2181: a TTL with the top bit set counts as 0.
        if (ttl > 0x7FFFFFFFu) ttl = 0;
        if (config.purge_time > 0) ttl = std::min(ttl, static_cast<std::uint32_t>(config.purge_time));
        ttl = std::max(ttl, DNS_TTL_MIN);
    }
    // NXDOMAIN, or NOERROR with no record at all: negative, by the SOA's TTL.
    const bool none = !address && (rcode == 3 || (rcode == 0 && answer_count(bytes) == 0));
    const std::uint32_t none_ttl = none ? negative_ttl(bytes) : 0;
    if (none_ttl > 0) {
        if (debug_log_active())
            debug_log("Cache %s: %s %s\n", refresh ? "refresh" : "append", escaped_name(name).c_str(),
                      rcode == 3 ? "does not exist" : "has no address of the family");
        cache.record_negative(config.cache_file, name, rcode == 3, family, none_ttl, &batch);
        return;
    }
    if (!refresh) {
        if (!address) return;
        if (debug_log_active()) debug_log("Cache append: %s ----> %s\n", escaped_name(name).c_str(), ip);
        cache.append(config.cache_file, name, ip, &batch, ttl);
        return;
    }
    // A refresh replaces the entry, ends it when the name is gone, and otherwise leaves it.
    if (address) {
        if (debug_log_active()) debug_log("Cache refresh: %s ----> %s\n", escaped_name(name).c_str(), ip);
        cache.replace(config.cache_file, name, ip, ttl, &batch);
    } else if (rcode == 3) {
        if (debug_log_active()) debug_log("Cache refresh: %s does not exist\n", escaped_name(name).c_str());
        cache.replace(config.cache_file, name, nullptr, 0, &batch);
    } else if (debug_log_active()) {
        debug_log("Cache refresh: no address for %s (rcode %u), entry kept\n", escaped_name(name).c_str(), rcode);
    }
}
