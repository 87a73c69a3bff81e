#include "daemon/resolution.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/resource.h"
#include "base/text.h"
#include "conf/conf_problems.h"
#include "conf/config.h"
#include "dns/dns_address.h"
#include "dns/dns_edns.h"
#include "dns/dns_rdata.h"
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

// The SOA kept with a negative entry ("owner rdata"), as a record of the reply's authority
// section with ttl: its owner's wire form into owner and its RDATA into rdata. False when
// none was kept or it does not read.
bool soa_record(std::string_view soa, std::uint32_t ttl, std::span<std::uint8_t> owner, std::vector<std::uint8_t>* rdata,
                dns_reply_record* out) {
    if (soa.empty()) return false;
    const std::string with = std::string("SOA ").append(soa);
    std::string_view owner_text, rdata_text;
    char name[DNS_RR_NAME_SIZE];
    if (!cache_negative_soa(with, &owner_text, &rdata_text) || !copy_text_exact(name, owner_text)) return false;
    const int n = dns_encode_name(name, owner);
    std::optional<std::vector<std::uint8_t>> wire = dns_rdata_parse(DNS_TYPE_SOA, rdata_text);
    if (n < 0 || !wire) return false;
    *rdata = std::move(*wire);
    *out = {owner.first(static_cast<std::size_t>(n)), DNS_TYPE_SOA, ttl, *rdata};
    return true;
}

// The answer of a negative entry: NXDOMAIN, or NOERROR without records (header and
// question, and the SOA kept with the entry in the authority section with the entry's
// remaining TTL). A stale one is answered all the same and, while the link is up,
// refreshed by a query of the question's type.
void answer_negative(dns_resolution& r, std::span<const std::uint8_t> query, const dns_question& q,
                     const cache_hit& entry, std::string_view soa, const resolution_context& ctx) {
    const bool nx = entry.negative == cache_negative::nxdomain;
    bool stale = false;
    const std::uint32_t ttl = dns_hit_ttl(entry, ctx.clock.wall_seconds(), &stale);
    if (debug_log_active())
        debug_log("Negative cache hit: %s (%s)%s\n", escaped_name(q.name).c_str(), nx ? "NXDOMAIN" : "no records",
                  stale ? ", stale" : "");
    r.kind = resolution_kind::answer;
    r.cause = resolution_cause::hit;
    r.negative = true;
    r.group = hit_group::negative;
    std::uint8_t owner[DNS_RR_NAME_SIZE];
    std::vector<std::uint8_t> rdata;
    dns_reply_record record{};
    r.reply_len = 0;
    if (soa_record(soa, ttl, owner, &rdata, &record))
        r.reply_len = dns_build_records_reply(query, q, {}, {&record, 1}, nx ? 3 : 0, r.reply);
    if (r.reply_len == 0) r.reply_len = dns_build_header_reply(query, q.edns, nx ? 3 : 0, 0, r.reply);
    r.link_down = config.ppp_detect && dns_link_up(ctx.link_state) == 0;
    if (stale && !ctx.upstream_refused && !r.link_down) {
        copy_text_cut(std::span<char>(r.name, DNS_NAME_SIZE), q.name);
        r.refresh_type = q.type;
    }
}

enum class wire_result : std::uint8_t { ok, no_room, unreadable };

// The wire form of the cache's text of a record of type, appended to out (of which *used
// bytes are taken) and viewed by *rdata.
wire_result record_wire(std::uint16_t type, std::string_view text, std::span<std::uint8_t> out, std::size_t* used,
                        std::span<const std::uint8_t>* rdata) {
    std::uint8_t* at = out.data() + *used;
    const std::size_t room = out.size() - *used;
    std::size_t length = 0;
    if (type == DNS_TYPE_A || type == DNS_TYPE_AAAA) {
        char buffer[DNS_IP6_TEXT_SIZE];
        std::uint8_t address[16];
        length = type == DNS_TYPE_A ? 4 : 16;
        if (!copy_text_exact(buffer, text) || inet_pton(type == DNS_TYPE_A ? AF_INET : AF_INET6, buffer, address) != 1)
            return wire_result::unreadable;
        if (room < length) return wire_result::no_room;
        std::memcpy(at, address, length);
    } else {
        const std::optional<std::vector<std::uint8_t>> wire = dns_rdata_parse(type, text);
        if (!wire) return wire_result::unreadable;
        if (wire->size() > room) return wire_result::no_room;
        std::copy(wire->begin(), wire->end(), at);
        length = wire->size();
    }
    *rdata = {at, length};
    *used += length;
    return wire_result::ok;
}

// The reply of a hit on set built into out (r.reply_len its length): every record with
// ttl (the signatures only for a query with DO), their data laid out in scratch.
// unreadable when a record does not read, no_room when the reply would be larger than out.
wire_result set_reply(dns_resolution& r, std::span<const std::uint8_t> query, const dns_question& q,
                      const cache_set& set, std::uint32_t ttl, std::span<std::uint8_t> out,
                      std::span<std::uint8_t> wire) {
    std::size_t used = 0;
    dns_reply_record records[CACHE_SET_MAX];
    std::size_t n = 0;
    const bool signatures = q.edns.dnssec_ok != 0;
    for (int i = 0; i < set.count; ++i) {
        if (set.items[i].signature && !signatures) continue;
        std::span<const std::uint8_t> rdata;
        const std::uint16_t type = set.items[i].signature ? DNS_TYPE_RRSIG : q.type;
        const wire_result made = record_wire(type, set.record(i), wire, &used, &rdata);
        // An address line whose text is no address answers no record, as always.
        if (made == wire_result::unreadable && (type == DNS_TYPE_A || type == DNS_TYPE_AAAA)) continue;
        if (made != wire_result::ok) {
            if (made == wire_result::unreadable && debug_log_active())
                debug_log("Cache entry of %s does not read as type %u: %s\n", escaped_name(q.name).c_str(),
                          static_cast<unsigned>(type), escaped_name(std::string(set.record(i))).c_str());
            return made;
        }
        records[n++] = {{}, type, ttl, rdata};
    }
    r.reply_len = dns_build_records_reply(query, q, {records, n}, {}, 0, out);
    return r.reply_len > 0 ? wire_result::ok : wire_result::no_room;
}

// The reply of a hit on set into r: in r.reply when it fits 512 bytes, else in the room of
// ctx up to what the client takes (its EDNS UDP size, 65,535 over TCP; r.large then).
wire_result hit_set_reply(dns_resolution& r, std::span<const std::uint8_t> query, const dns_question& q,
                          const cache_set& set, std::uint32_t ttl, const resolution_context& ctx) {
    std::uint8_t wire[DNS_PACKET_SIZE];
    r.large = nullptr;
    wire_result made = set_reply(r, query, q, set, ttl, r.reply, wire);
    const std::size_t limit = ctx.stream ? DNS_STREAM_MESSAGE_MAX : dns_udp_limit(q.edns);
    if (made != wire_result::no_room || limit <= static_cast<std::size_t>(DNS_PACKET_SIZE) ||
        ctx.room.size() < DNS_REPLY_ROOM)
        return made;
    made = set_reply(r, query, q, set, ttl, ctx.room.first(limit), ctx.room.subspan(DNS_STREAM_MESSAGE_MAX));
    if (made == wire_result::ok) r.large = ctx.room.data();
    return made;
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
    } else if (q.header.qdcount > 1) {
        // Nobody answers several questions in one message (RFC 9619): which would the
        // reply be for?
        debug_log("More than one question: %d\n", q.header.qdcount);
        refuse_with_header(r, resolution_cause::format, query, q, DNS_RCODE_FORMERR);
    } else if (q.edns.present && q.edns.version > 0) {
        debug_log("EDNS version not supported: %d\n", q.edns.version);
        refuse_with_header(r, resolution_cause::edns_version, query, q, DNS_RCODE_BADVERS);
    }
    return r;
}

namespace {

// The answer of a hit whose reply is built: counted, and refreshed when stale (never
// toward an upstream that is refused).
void hit_reply(dns_resolution& r, const resolution_context& ctx, hit_group group, bool stale, std::uint16_t refresh,
               const char* name) {
    r.kind = resolution_kind::answer;
    r.cause = resolution_cause::hit;
    r.group = group;
    debug_log("Cache hit\n");
    r.link_down = config.ppp_detect && dns_link_up(ctx.link_state) == 0;
    if (stale && !ctx.upstream_refused && refresh != 0) {
        r.refresh_type = refresh;
        if (name != r.name) copy_text_cut(std::span<char>(r.name, DNS_NAME_SIZE), name);
    }
}

// Follows the cache's CNAME lines from *name (DNS_NAME_SIZE bytes) while the target has an
// address line of the family for address: name becomes the owner of the address record.
// set is scratch room.
void owner_of_address(const resolution_context& ctx, std::string_view address, bool v6, char* name, cache_set* set) {
    for (int step = 0; step < 8; ++step) {
        if (ctx.cache.lookup_set(config.cache_file, name, DNS_TYPE_CNAME, set, &ctx.batch) != 1 || set->count == 0 ||
            set->hit.negative != cache_negative::none)
            return;
        std::string target(set->record(0));
        if (!target.empty() && target.back() == '.') target.pop_back();
        if (target.empty() || ascii_iequal(target, name)) return;
        if (ctx.cache.lookup_set(config.cache_file, target.c_str(), v6 ? DNS_TYPE_AAAA : DNS_TYPE_A, set, &ctx.batch) != 1)
            return;
        bool owns = false;
        for (int i = 0; i < set->count; ++i) owns = owns || (!set->items[i].signature && set->record(i) == address);
        if (!owns) return;
        if (debug_log_active())
            debug_log("Address %s: %s owns it, not its alias %s\n", escaped_name(address).c_str(),
                      escaped_name(target).c_str(), escaped_name(name).c_str());
        copy_text_cut(std::span<char>(name, DNS_NAME_SIZE), target);
    }
}

// True when a hit on a learned entry without signatures must go upstream for a query
// with DO: while the link is up and the upstream may be asked.
bool wants_signatures(const dns_question& q, const cache_set& set, const resolution_context& ctx) {
    return q.edns.dnssec_ok != 0 && set.signatures == 0 && set.hit.ttl > 0 && !set.hit.hosts &&
           !ctx.upstream_refused && dns_link_up(ctx.link_state) == 1;
}

// The answer to an ANY question (class IN) for a name that is local: a hosts name (or
// label.domain of one) with its A and AAAA records from the hosts file, a lease name with
// its lease's (RFC 8482: a subset of what the name has). Such a name never goes upstream.
// False when the name is no such name.
bool local_any_reply(dns_resolution& r, std::span<const std::uint8_t> query, const dns_question& q,
                     const resolution_context& ctx, const hosts_table* hosts, const cache_name_set& hosts_names,
                     std::int64_t now) {
    std::string addresses[2];  // IPv4, IPv6 text
    std::uint32_t ttl = REPLY_TTL;
    std::string_view name = q.name;
    bool local = false;
    for (int v6 = 0; v6 < 2; ++v6) {
        if (ctx.local == nullptr) break;
        dns_question family = q;
        family.type = v6 ? DNS_TYPE_AAAA : DNS_TYPE_A;
        local_answer a = ctx.local->before_cache(family, hosts_names, now);
        if (a.what == local_answer::kind::alias) {
            addresses[0] = a.text;  // the hosts label: looked up below
            name = addresses[0];
            break;
        }
        if (a.what == local_answer::kind::address) {
            local = true;
            ttl = a.ttl;
            addresses[v6] = std::move(a.text);
        }
    }
    if (!local) {
        const std::string label(name);
        addresses[0].clear();
        if (!hosts_names.contains(label)) return false;
        for (int v6 = 0; v6 < 2; ++v6) {
            if (hosts != nullptr) {
                if (const std::string* const given = hosts->address(label, v6 != 0)) addresses[v6] = *given;
            } else {
                cache_set set;
                if (ctx.cache.lookup_set(config.cache_file, label.c_str(), v6 ? DNS_TYPE_AAAA : DNS_TYPE_A, &set,
                                         &ctx.batch) == 1)
                    addresses[v6] = set.hit.ip;
            }
        }
    }
    if (debug_log_active()) debug_log("Local name, not forwarded: %s (ANY)\n", escaped_name(q.name).c_str());
    std::uint8_t wire[2][16];
    dns_reply_record records[2];
    std::size_t n = 0;
    for (int v6 = 0; v6 < 2; ++v6) {
        if (addresses[v6].empty() || inet_pton(v6 ? AF_INET6 : AF_INET, addresses[v6].c_str(), wire[v6]) != 1) continue;
        records[n++] = {{}, v6 ? DNS_TYPE_AAAA : DNS_TYPE_A, ttl, {wire[v6], v6 ? 16u : 4u}};
    }
    r.reply_len = dns_build_records_reply(query, q, {records, n}, {}, 0, r.reply);
    if (r.reply_len == 0) r.reply_len = dns_build_header_reply(query, q.edns, 0, 0, r.reply);
    local_reply(r, resolution_cause::local);
    return true;
}

}  // namespace

dns_resolution dns_resolve(std::span<const std::uint8_t> query, const dns_question& q, const resolution_context& ctx) {
    dns_resolution r;
    // What the cache gives: the RRset of a name and type (an A query is answered with the
    // name's IPv4 entries, a AAAA query with its IPv6 ones), a name for an address (PTR).
    char ip[DNS_IP6_TEXT_SIZE] = "";
    char* const name = r.name;
    name[0] = '\0';
    const char* log_name = "";
    const char* log_ip = "";
    bool known_type = true;
    int hit = 0;
    bool typed_hit = false;  // set holds the records the reply carries
    bool hosts_hit = false;  // set holds the addresses the hosts file gives the name
    cache_hit entry{};
    std::uint32_t ttl = REPLY_TTL;
    bool stale = false;
    const std::int64_t now = ctx.clock.wall_seconds();
    cache_set set;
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
    // ANY is never cached, but a local name's is answered here, never forwarded.
    if (q.qclass == DNS_CLASS_IN && q.type == DNS_TYPE_ANY && q.name[0] != '\0' &&
        local_any_reply(r, query, q, ctx, hosts, hosts_names, now))
        return r;
    // The cache holds records of class IN only: a question of another class is forwarded
    // like a type the cache does not keep.
    switch (q.qclass == DNS_CLASS_IN ? q.type : 0) {
        case DNS_TYPE_A:
        case DNS_TYPE_AAAA:
            // A hosts name under the domain is looked up by its label.
            copy_text_cut(std::span<char>(name, DNS_NAME_SIZE),
                          local.what == local_answer::kind::alias ? std::string_view{local.text} : q.name);
            log_name = name;
            log_ip = ip;
            if (hosts != nullptr && hosts_names.contains(name)) {
                // A hosts name: every address of the family asked the file gives it, in file
                // order, or none (no records).
                const std::vector<std::string>& all = *hosts->addresses_of(name, q.type == DNS_TYPE_AAAA);
                copy_text_cut(ip, all.empty() ? std::string_view{} : std::string_view{all.front()});
                for (const std::string& address : all)
                    if (!set.add(address, false)) break;
                entry.hosts = true;
                hosts_hit = true;
                typed_hit = set.count > 0;
                hit = 1;
                break;
            }
            // A name the hosts file gave at the last purge but gives no more: its line in the
            // cache answers nothing (the next purge drops it).
            if (hosts != nullptr && ctx.cache.hosts_names().contains(name)) break;
            hit = ctx.cache.lookup_set(config.cache_file, name, q.type, &set, &ctx.batch);
            entry = set.hit;
            copy_text_cut(ip, entry.ip);
            if (hit && entry.negative != cache_negative::none) {
                answer_negative(r, query, q, entry, set.soa_text(), ctx);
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
            if (hit && ip[0] != '\0' && wants_signatures(q, set, ctx)) {
                if (debug_log_active()) debug_log("No signatures kept for %s: a miss\n", escaped_name(name).c_str());
                hit = 0;
            }
            typed_hit = hit && set.count > 0;
            if (hit) ttl = dns_hit_ttl(entry, now, &stale);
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
            // Then a learned PTR answer (kept under the question's name, as any type).
            if (ctx.cache.lookup_set(config.cache_file, q.name, DNS_TYPE_PTR, &set, &ctx.batch) &&
                set.hit.negative == cache_negative::none && set.count > 0 && !wants_signatures(q, set, ctx)) {
                copy_text_cut(std::span<char>(name, DNS_NAME_SIZE), q.name);
                entry = set.hit;
                hit = 1;
                typed_hit = true;
                ttl = dns_hit_ttl(entry, now, &stale);
                log_ip = "";
                break;
            }
            hit = ctx.cache.lookup_ip(config.cache_file, ip, name, &ctx.batch, &entry);
            // A line the last purge imported for an address the hosts file no longer gives.
            if (hit && hosts != nullptr && ctx.cache.hosts_names().contains(name)) {
                hit = 0;
                name[0] = '\0';
            }
            // A lease's address gives its name, unless the hosts file gives the address.
            const bool from_hosts = hit && ctx.cache.hosts_names().contains(name);
            if (ctx.local != nullptr) {
                local = ctx.local->lease_for_address(ip, now);
                if (local.what == local_answer::kind::address && !from_hosts) {
                    copy_text_cut(std::span<char>(name, DNS_NAME_SIZE), local.text);
                    r.reply_len = dns_build_answer_reply(query, q, name, r.reply, local.ttl);
                    local_reply(r, resolution_cause::local);
                    return r;
                }
            }
            // An address that only a learned address line gives is the upstream's to name
            // while the link is up; the hosts file and hand-written lines (no TTL) answer.
            if (hit && entry.ttl > 0 && !from_hosts && !ctx.upstream_refused && dns_link_up(ctx.link_state)) {
                if (debug_log_active())
                    debug_log("Address %s known from an address answer only: a miss\n", escaped_name(ip).c_str());
                hit = 0;
            }
            // The name that owns the address rather than an alias of it, where the cache
            // knows the alias's CNAME and its target's address line.
            if (hit && !from_hosts) owner_of_address(ctx, ip, dns_is_ip6_ptr_name(q.name), name, &set);
            entry.ttl = 0;  // answered as always: REPLY_TTL
            break;
        }
        default:
            known_type = q.qclass == DNS_CLASS_IN && q.type != 0 && dns_type_cacheable(q.type);
            if (!known_type || q.name[0] == '\0') break;
            copy_text_cut(std::span<char>(name, DNS_NAME_SIZE), q.name);
            // A hosts name is local: a type the hosts file does not give it has no records.
            if (hosts_names.contains(name)) {
                if (debug_log_active())
                    debug_log("Hosts name, not forwarded: %s (no records of type %u)\n", escaped_name(name).c_str(),
                              static_cast<unsigned>(q.type));
                r.reply_len = dns_build_header_reply(query, q.edns, 0, 0, r.reply);
                local_reply(r, resolution_cause::local);
                return r;
            }
            hit = ctx.cache.lookup_set(config.cache_file, name, q.type, &set, &ctx.batch);
            if (hit && set.hit.negative != cache_negative::none) {
                answer_negative(r, query, q, set.hit, set.soa_text(), ctx);
                return r;
            }
            // While nothing can be forwarded, a name the cache knows addresses of exists:
            // a type it holds no line of has no records, as for the other family.
            if (!hit && (ctx.upstream_refused || !dns_link_up(ctx.link_state))) {
                cache_hit known{};
                if (ctx.cache.lookup_entry(config.cache_file, name, &known, &ctx.batch) == 1 &&
                    known.negative == cache_negative::none) {
                    if (debug_log_active())
                        debug_log("No records of type %u for %s, a name with addresses\n",
                                  static_cast<unsigned>(q.type), escaped_name(name).c_str());
                    set.count = 0;
                    set.signatures = 0;
                    set.soa_length = 0;
                    set.hit = known;
                    set.hit.ip[0] = '\0';
                    hit = 1;
                }
            }
            // A name known to exist without records of the type: a miss while the link is
            // up, the reply without record while it is down.
            if (hit && set.count == 0 && !ctx.upstream_refused && dns_link_up(ctx.link_state)) {
                if (debug_log_active())
                    debug_log("No records of type %u for %s: a miss\n", static_cast<unsigned>(q.type),
                              escaped_name(name).c_str());
                hit = 0;
            }
            if (hit && wants_signatures(q, set, ctx)) {
                if (debug_log_active()) debug_log("No signatures kept for %s: a miss\n", escaped_name(name).c_str());
                hit = 0;
            }
            typed_hit = hit != 0;
            if (hit) {
                entry = set.hit;
                ttl = dns_hit_ttl(entry, now, &stale);
            }
            log_name = name;
            break;
    }
    if (debug_log_active())
        debug_log(".......... %s ---- %s\n", escaped_name(log_name).c_str(), escaped_name(log_ip).c_str());

    // Another type is never looked up or cached; it is forwarded like a miss.
    if (!known_type) debug_log("Unknown query type: %d\n", q.type);
    if (q.qclass != DNS_CLASS_IN) debug_log("Query class not cached: %d\n", q.qclass);
    if (hit && typed_hit) {
        wire_result made = hit_set_reply(r, query, q, set, ttl, ctx);
        // A hosts name is never a miss: without the room for a large reply, TCP gets the
        // first addresses that fit.
        while (made == wire_result::no_room && ctx.stream && hosts_hit && set.count > 1) {
            --set.count;
            made = hit_set_reply(r, query, q, set, ttl, ctx);
        }
        if (made == wire_result::no_room && ctx.stream) {
            debug_log("Cache entry too large for a reply built here: a miss\n");
            hit = 0;
        } else if (made == wire_result::no_room) {
            // Larger than the client takes over UDP: it asks again over TCP.
            r.reply_len = dns_build_header_reply(query, q.edns, 0, DNS_FLAG_TC, r.reply);
        } else if (made == wire_result::unreadable) {
            hit = 0;
        }
    } else if (hit) {
        r.reply_len = dns_build_answer_reply(query, q, q.type == DNS_TYPE_PTR ? name : ip, r.reply, ttl);
    }
    if (hit) {
        const bool address = q.type == DNS_TYPE_A || q.type == DNS_TYPE_AAAA;
        // Answered first; the fresh records come for the next query. The entry that
        // answered is refreshed by a query of its type (of its family for an address: the
        // other family's when the name has only that one, the link is down then).
        const bool asked_v6 = q.type == DNS_TYPE_AAAA;
        const std::uint16_t refresh = address ? (asked_v6 == (ip[0] != '\0') ? DNS_TYPE_AAAA : DNS_TYPE_A) : q.type;
        hit_reply(r, ctx, address ? hit_group::address : q.type == DNS_TYPE_PTR ? hit_group::ptr : hit_group::other,
                  stale, refresh, name);
        if (local.what == local_answer::kind::alias) r.cause = resolution_cause::local;
        return r;
    }
    name[0] = '\0';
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

namespace {

// The presentation text of the RDATA of the record of type whose RDATA lies at rdata_at in
// message (names inside it expanded), or "" when the message does not read up to it.
std::string record_text(std::span<const std::uint8_t> message, std::uint16_t type, std::size_t rdata_at) {
    dns_record_reader reader{message};
    dns_record r{};
    while (reader.next(&r))
        if (r.rdata_at >= 0 && static_cast<std::size_t>(r.rdata_at) == rdata_at && r.type == type)
            return dns_rdata_text(type, r.rdata);
    return {};
}

// The text of the CNAME record of the answer section owned by name (the first one), with
// its TTL into *ttl; "" when there is none.
std::string own_cname(std::span<const std::uint8_t> message, std::string_view name, std::uint32_t* ttl) {
    dns_record_reader reader{message};
    dns_record r{};
    while (reader.next(&r)) {
        if (r.section != dns_section::answer) break;
        if (r.type == DNS_TYPE_CNAME && r.rclass == DNS_CLASS_IN && r.owner_has_text && ascii_iequal(r.owner_text, name)) {
            *ttl = r.ttl;
            return dns_rdata_text(DNS_TYPE_CNAME, r.rdata);
        }
    }
    return {};
}

// True when the answer section holds a CNAME record owned by name: the chain from it is
// followed (at most DNS_ANSWER_SET_MAX links) and the smallest TTL of its CNAME records goes
// into *ttl.
bool cname_chain_ttl(std::span<const std::uint8_t> message, std::string_view name, std::uint32_t* ttl) {
    std::string owner(name);
    bool found = false;
    for (int link = 0; link < DNS_ANSWER_SET_MAX; ++link) {
        std::uint32_t one = 0;
        std::string target = own_cname(message, owner, &one);
        if (target.empty()) break;
        *ttl = found ? std::min(*ttl, one) : one;
        found = true;
        if (target.size() > 1 && target.back() == '.') target.pop_back();
        if (ascii_iequal(target, owner)) break;
        owner = std::move(target);
    }
    return found;
}

// The SOA of a negative answer as "owner rdata" text for the cache ("" when it does not read).
std::string negative_soa_text(std::span<const std::uint8_t> bytes) {
    std::uint32_t ttl = 0;
    dns_soa_record soa{};
    if (dns_answer_negative_soa(bytes, &ttl, &soa) != 1) return {};
    char owner[DNS_RR_NAME_SIZE];
    if (dns_decode_name(bytes, soa.owner, owner) < 0) return {};
    const std::string zone = owner[0] == '\0' ? std::string(".") : std::string(owner) + ".";
    const std::string rdata = record_text(bytes, DNS_TYPE_SOA, soa.rdata_at);
    if (rdata.empty() || !cache_text_carriable(zone)) return {};
    return zone + " " + rdata;
}

// The TTL an RRset is kept by: ttl (RFC 2181: with the top bit set it counts as 0), at
// most purge_time, at least DNS_TTL_MIN.
std::uint32_t kept_ttl(std::uint32_t ttl) {
    if (ttl > 0x7FFFFFFFu) ttl = 0;
    if (config.purge_time > 0) ttl = std::min(ttl, static_cast<std::uint32_t>(config.purge_time));
    return std::max(ttl, DNS_TTL_MIN);
}

}  // namespace

void dns_admit(cache_store& cache, cache_batch& batch, const dns_question& asked, const dns_question& answer,
               std::span<const std::uint8_t> bytes, bool refresh) {
    // Only the forwarded question's own name enters the cache, for the question's type:
    // with the RRset the answer gives for it (after its CNAME chain), or with what a
    // negative answer says (an NXDOMAIN for every type, no records for the type); an
    // answer about an address (PTR) never creates an address entry. Types whose meaning
    // depends on the query (ANY, AXFR, IXFR, OPT, TSIG) are never kept.
    char name[DNS_NAME_SIZE];
    copy_text_cut(name, asked.name);
    if ((answer.header.flags & DNS_FLAG_TC) != 0 || asked.qclass != DNS_CLASS_IN || name[0] == '\0') return;
    if (asked.type == 0 || !dns_type_cacheable(asked.type)) return;
    const unsigned rcode = answer.header.flags & DNS_RCODE_MASK;
    const char* const verb = refresh ? "refresh" : "append";

    // A CNAME chain from the name whose end has no record of the type (RFC 2308 2.1, 2.2):
    // the name exists (it is an alias), so NXDOMAIN or NOERROR alike mean no record of the
    // type for it, kept by the SOA's TTL and at most the chain's.
    if ((rcode == 0 || rcode == 3) && answer_count(bytes) > 0) {
        std::uint32_t chain_ttl = 0;
        dns_answer_set set{};
        if (cname_chain_ttl(bytes, name, &chain_ttl) && dns_answer_rrset(bytes, asked.type, &set) != 1 &&
            set.count == 0) {
            const std::uint32_t soa_ttl = negative_ttl(bytes);
            if (soa_ttl > 0) {
                const std::uint32_t ttl = std::min(soa_ttl, kept_ttl(chain_ttl));
                if (debug_log_active())
                    debug_log("Cache %s: %s %s\n", verb, escaped_name(name).c_str(),
                              asked.type == DNS_TYPE_A || asked.type == DNS_TYPE_AAAA ? "has no address of the family"
                                                                                      : "has no records of the type");
                cache.record_negative_type(config.cache_file, name, false, asked.type, ttl, negative_soa_text(bytes),
                                           &batch);
            }
            return;
        }
    }
    // NXDOMAIN, or NOERROR with no record at all: negative, by the SOA's TTL.
    if (rcode == 3 || (rcode == 0 && answer_count(bytes) == 0)) {
        const std::uint32_t ttl = negative_ttl(bytes);
        if (ttl > 0) {
            if (debug_log_active())
                debug_log("Cache %s: %s %s\n", verb, escaped_name(name).c_str(),
                          rcode == 3                                                  ? "does not exist"
                          : asked.type == DNS_TYPE_A || asked.type == DNS_TYPE_AAAA ? "has no address of the family"
                                                                                      : "has no records of the type");
            cache.record_negative_type(config.cache_file, name, rcode == 3, asked.type, ttl, negative_soa_text(bytes),
                                       &batch);
        } else if (refresh && rcode == 3) {
            // A refresh ends the entry of a name that is gone.
            if (debug_log_active()) debug_log("Cache refresh: %s does not exist\n", escaped_name(name).c_str());
            cache.replace(config.cache_file, name, nullptr, 0, &batch);
        }
        return;
    }
    dns_answer_set set{};
    if (rcode != 0 || dns_answer_rrset(bytes, asked.type, &set) != 1) {
        if (refresh && debug_log_active())
            debug_log("Cache refresh: no %s for %s (rcode %u), entry kept\n",
                      asked.type == DNS_TYPE_A || asked.type == DNS_TYPE_AAAA ? "address" : "records",
                      escaped_name(name).c_str(), rcode);
        return;
    }
    // A part of an RRset would answer as if it were all of it: none of it is kept.
    if (set.over) {
        debug_log("Not caching: the answer holds more than %d records: %s\n", CACHE_SET_MAX,
                  escaped_name(name).c_str());
        return;
    }
    // The texts of the records, in the order received, then of their signatures.
    std::vector<std::string> texts;
    std::vector<std::string> signatures;
    const bool address = asked.type == DNS_TYPE_A || asked.type == DNS_TYPE_AAAA;
    for (int i = 0; i < set.count; ++i) {
        const dns_answer_set::record& rec = set.records[i];
        std::string text;
        if (address && !rec.signature) {
            char ip[INET6_ADDRSTRLEN];
            if (rec.rdata.size() != (asked.type == DNS_TYPE_A ? 4u : 16u) ||
                inet_ntop(asked.type == DNS_TYPE_A ? AF_INET : AF_INET6, rec.rdata.data(), ip, sizeof ip) == nullptr)
                continue;
            text = ip;
        } else {
            text = record_text(bytes, rec.signature ? DNS_TYPE_RRSIG : asked.type, rec.offset);
        }
        if (text.empty()) {
            if (debug_log_active()) debug_log("Not caching: a record of %s does not read\n", escaped_name(name).c_str());
            return;
        }
        (rec.signature ? signatures : texts).push_back(std::move(text));
    }
    if (texts.empty()) return;
    const std::uint32_t ttl = kept_ttl(set.ttl);
    if (debug_log_active()) {
        // One line per record: the address, or the type and its RDATA text (presentation
        // text is one line without control bytes: logged as it is).
        const std::string word = address ? std::string() : dns_type_name(asked.type) + " ";
        for (const std::string& text : texts) {
            const std::string shown = word + text;
            if (refresh)
                debug_log("Cache refresh: %s ----> %s\n", escaped_name(name).c_str(), shown.c_str());
            else
                debug_log("Cache append: %s ----> %s\n", escaped_name(name).c_str(), shown.c_str());
        }
    }
    const std::vector<std::string_view> record_views(texts.begin(), texts.end());
    const std::vector<std::string_view> signature_views(signatures.begin(), signatures.end());
    cache.store_set(config.cache_file, name, asked.type, record_views, signature_views, ttl, &batch);
    // An address reached through a CNAME: the name's own CNAME record is kept too, so that
    // the name that owns the address can be told from its alias (PTR while the link is down).
    if (address) {
        std::uint32_t cname_ttl = 0;
        const std::string target = own_cname(bytes, name, &cname_ttl);
        if (!target.empty()) {
            const std::string_view one[] = {target};
            cache.store_set(config.cache_file, name, DNS_TYPE_CNAME, one, {}, kept_ttl(cname_ttl), &batch);
        }
    }
}
