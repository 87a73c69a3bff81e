// The rules of which line answers a lookup (see cache_index.h for the layout).
#include "cache/cache_index.h"

#include <arpa/inet.h>

#include <algorithm>
#include <new>

#include "base/debug_log.h"
#include "dns/dns_rdata.h"

namespace cache_detail {

std::uint32_t folded_hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : text) {
        h ^= static_cast<unsigned char>(ascii_fold(c));
        h *= 0x100000001b3u;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9u;
    h ^= h >> 32;
    return static_cast<std::uint32_t>(h);
}

line_kind classify(const cache_entry& e, std::string_view address, bool v6) {
    using what = line_kind::what;
    line_kind k;
    if (e.fields < 2) return k;
    const bool ttl = e.fields >= 4 && cache_ttl_value(cache_without_lf(e.field[3])) > 0;
    if (address == CACHE_NO_ADDRESS) {
        k.is = what::no_address;
        return k;
    }
    // A negative entry: "name NXDOMAIN time ttl [SOA ...]" for every type, "name NODATA
    // time ttl TYPE [SOA ...]" for one. One without a TTL, a NODATA line without a type
    // the cache keeps, or anything else after them, is malformed.
    const bool nxdomain = ascii_iequal(address, CACHE_NXDOMAIN);
    if (nxdomain || ascii_iequal(address, CACHE_NODATA)) {
        std::string_view rest = e.rest;
        const std::string_view type_word = nxdomain ? std::string_view{} : cache_next_field(&rest, false);
        const std::uint16_t type = nxdomain ? every_type : cache_type_of(type_word);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const bool soa_ok = rest.empty() || cache_negative_soa(rest, nullptr, nullptr);
        if (!rest.empty()) {
            static_cast<void>(cache_next_field(&rest, false));  // the word SOA
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        }
        k.soa = rest;
        if (!ttl || (!nxdomain && type == 0) || !soa_ok) {
            k.is = what::malformed;
            k.why = !ttl ? "a negative entry needs a TTL"
                    : !nxdomain && type == 0 ? "a NODATA entry needs the type it is about"
                                             : "a negative entry has nothing but an SOA after its TTL";
            return k;
        }
        k.is = nxdomain ? what::nxdomain : what::nodata;
        k.type = type;
        return k;
    }
    // A typed line: "name TYPE time ttl RDATA" (A and AAAA keep the address lines, whose
    // second field is an address).
    // (A type word begins with a letter: an address line's field is no type word to look up.)
    const bool word = !address.empty() && ((address[0] >= 'A' && address[0] <= 'Z') || (address[0] >= 'a' && address[0] <= 'z'));
    const std::uint16_t type = v6 || !word ? 0 : cache_type_of(address);
    if (type != 0 && type != DNS_TYPE_A && type != DNS_TYPE_AAAA) {
        if (!ttl || e.rest.empty()) {
            k.is = what::malformed;
            k.why = "a typed entry needs a TTL and its data";
            return k;
        }
        k.is = what::typed;
        k.type = type;
        if (type == DNS_TYPE_RRSIG) {
            std::string_view rest = e.rest;
            k.signature = true;
            k.type = cache_type_of(cache_next_field(&rest, false));
            if (k.type == 0) {
                k.is = what::malformed;
                k.why = "a signature needs the type it covers";
                return k;
            }
        }
        if (!cache_rdata_valid(type, e.rest)) {
            k.is = what::malformed;
            k.why = "its data does not read as the type's";
        }
        return k;
    }
    // An IPv4 line is read by its address run (letters, digits, dots: as every version
    // wrote and read it); a run that is no dotted quad (an octet over 255, a fifth part, a
    // field that only looks like an address) answers nothing.
    if (!v6) {
        std::size_t n = 0;
        while (n < address.size() && n < DNS_IP_SIZE && cache_in_address_run(address[n])) ++n;
        char run[DNS_IP_SIZE + 1];
        std::memcpy(run, address.data(), n);
        run[n] = '\0';
        in_addr parsed{};
        if (n == 0 || n >= DNS_IP_SIZE || inet_pton(AF_INET, run, &parsed) != 1) {
            k.is = what::malformed;
            k.why = "its address is no IPv4 or IPv6 address";
            return k;
        }
    }
    k.is = what::address;
    k.type = v6 ? DNS_TYPE_AAAA : DNS_TYPE_A;
    return k;
}

bool record_index::put(std::string_view name, std::string_view data, std::uint8_t run, std::uint8_t flags,
                       std::uint16_t type, std::uint32_t time, std::uint32_t ttl, std::uint32_t line,
                       std::uint32_t* offset) {
    const std::size_t at = records_.size();
    const std::size_t size = record_header + name.size() + data.size();
    if (at + size > max_buffer) return false;
    records_.resize(at + size);
    char* r = records_.data() + at;
    r[0] = static_cast<char>(name.size());
    r[1] = static_cast<char>(flags);
    put_u16(r + 2, static_cast<std::uint16_t>(data.size()));
    r[4] = static_cast<char>(run);
    r[5] = 0;
    put_u16(r + 6, type);
    put_u32(r + 8, time);
    put_u32(r + 12, ttl);
    put_u32(r + 16, line);
    put_u32(r + 20, 0);
    std::memcpy(r + record_header, name.data(), name.size());
    if (!data.empty()) std::memcpy(r + record_header + name.size(), data.data(), data.size());
    *offset = static_cast<std::uint32_t>(at);
    return true;
}

bool record_index::add(const cache_entry& e) {
    using what = line_kind::what;
    const std::uint32_t line = lines_++;
    const std::uint32_t previous = last_;
    last_ = 0;
    if (e.fields < 1) return true;
    const auto decoder = [this](std::uint32_t at) { return decode(at); };
    const std::string_view name = e.field[0];
    std::string_view address = e.fields >= 2 ? cache_without_lf(e.field[1]) : std::string_view{};
    char canonical[DNS_IP6_TEXT_SIZE];
    const bool v6 = cache_address_family(address, canonical) == cache_family::ipv6;
    if (v6) address = canonical;
    const line_kind kind = classify(e, address, v6);
    if (kind.is == what::malformed) {
        if (debug_log_active())
            debug_log("Cache file line %u passed over: %s\n", static_cast<unsigned>(line + 1), kind.why);
        return true;
    }
    const bool typed = kind.is == what::typed || (kind.is == what::nodata && kind.type != DNS_TYPE_A &&
                                                  kind.type != DNS_TYPE_AAAA);
    // The data a record keeps: the address, or a typed line's RDATA text.
    const std::string_view data = kind.is == what::typed                                ? e.rest
                                  : kind.is == what::nxdomain || kind.is == what::nodata ? kind.soa
                                                                                         : address;
    cache_fields f{};
    const bool whole = cache_entry_fields(e, &f);
    const std::uint32_t time = whole ? cache_time_value(f.time_text) : 0;
    const std::uint32_t ttl = whole ? cache_ttl_value(f.ttl_text) : 0;
    // A name the wire cannot carry never answers; a name field that still carries the LF
    // (a line holding only a name) never equals.
    const bool nameable = name.size() < static_cast<std::size_t>(DNS_NAME_SIZE) && name.back() != '\n' &&
                          data.size() <= 0xFFFFu;

    // The next line of a run: the same name, type, time and TTL (a learned line's: lines
    // without one, hosts entries and hand-written ones, never form runs) as the line
    // before, which answers (or belongs to the run that does).
    const bool positive = kind.is == what::address || kind.is == what::typed;
    std::size_t n = 0;
    while (n < address.size() && cache_in_address_run(address[n])) ++n;
    if (v6 || typed) n = address.size();
    const bool fits = v6 || typed || n < static_cast<std::size_t>(DNS_IP_SIZE);
    if ((kept_ & names) != 0 && positive && previous != 0 && nameable && fits && run_count_ < CACHE_SET_MAX) {
        const record_view before = decode(previous - 1);
        if (ttl > 0 && before.type == kind.type && before.time == time && before.ttl == ttl &&
            (before.flags & (flag_no_address | flag_negative)) == 0 && ascii_iequal(before.name, name)) {
            std::uint32_t offset = 0;
            const auto flags = static_cast<std::uint8_t>(flag_member | (kind.signature ? flag_signature : 0));
            if (!put(name, data, typed || v6 ? no_run : static_cast<std::uint8_t>(n), flags, kind.type, time, ttl,
                     line, &offset))
                return false;
            put_u32(records_.data() + (previous - 1) + 20, offset + 1);
            last_ = offset + 1;
            ++run_count_;
            if ((kept_ & addresses) != 0 && kind.is == what::address && !kind.signature &&
                std::memchr(name.data(), '\0', name.size()) == nullptr) {
                const std::uint32_t address_hash = folded_hash(address);
                if (by_address_.find(address, 0, address_hash, decoder) == 0)
                    by_address_.insert(address_hash, offset, decoder);
            }
            return true;
        }
    }
    // A signature answers only with the run it follows.
    if (kind.signature) return true;

    const bool no_address = kind.is == what::no_address;
    const bool nxdomain = kind.is == what::nxdomain;
    const bool negative = nxdomain || kind.is == what::nodata;
    // By name, in the table of the entry's family (both for a "-" or NXDOMAIN line, which
    // also end every type in the typed table); an IPv4 run that does not fit into ip is
    // passed over.
    const bool in_v4 = !typed && (kind.is == what::nodata ? kind.type == DNS_TYPE_A : (!v6 || no_address || nxdomain));
    const bool in_v6 = !typed && (kind.is == what::nodata ? kind.type == DNS_TYPE_AAAA : (v6 || no_address || nxdomain));
    const bool in_typed = typed || no_address || nxdomain;
    const std::uint16_t typed_key = typed ? kind.type : every_type;
    std::uint8_t run = no_run;
    std::uint32_t name_hash = 0;
    bool first_name = false, newer_name = false, first_name6 = false, newer_name6 = false;
    bool first_typed = false, newer_typed = false;
    if ((kept_ & names) != 0 && nameable && fits) {
        name_hash = folded_hash(name);
        const bool replaceable = hosts_ == nullptr || !hosts_->contains(name);
        if (in_v4) {
            first_name = by_name_.find(name, 0, name_hash, decoder) == 0;
            newer_name = !first_name && replaceable;
        }
        if (in_v6) {
            first_name6 = by_name6_.find(name, 0, name_hash, decoder) == 0;
            newer_name6 = !first_name6 && replaceable;
        }
        if (in_typed) {
            first_typed = by_typed_.find(name, typed_key, typed_hash(name_hash, typed_key), decoder) == 0;
            newer_typed = !first_typed && replaceable;
        }
        if (first_name || newer_name || first_name6 || newer_name6 || first_typed || newer_typed)
            run = typed || v6 ? no_run : static_cast<std::uint8_t>(n);
    }
    const bool answers = first_name || newer_name || first_name6 || newer_name6 || first_typed || newer_typed;
    // By address: two fields, an address, and a name that can be handed on as text.
    std::uint32_t address_hash = 0;
    bool first_address = false;
    if ((kept_ & addresses) != 0 && kind.is == what::address && !negative &&
        std::memchr(name.data(), '\0', name.size()) == nullptr && name.size() <= 0xFFu && data.size() <= 0xFFFFu) {
        address_hash = folded_hash(address);
        first_address = by_address_.find(address, 0, address_hash, decoder) == 0;
    }
    if (!answers && !first_address) return true;

    const std::uint8_t flags =
        static_cast<std::uint8_t>((no_address ? flag_no_address : nxdomain ? flag_nxdomain : negative ? flag_nodata : 0) |
                                  (answers ? flag_member : 0));
    std::uint32_t offset = 0;
    if (!put(name, data, run, flags, kind.type, time, ttl, line, &offset)) return false;
    if (first_name) by_name_.insert(name_hash, offset, decoder);
    if (newer_name) by_name_.replace(name, 0, name_hash, offset, decoder);
    if (first_name6) by_name6_.insert(name_hash, offset, decoder);
    if (newer_name6) by_name6_.replace(name, 0, name_hash, offset, decoder);
    if (first_typed) by_typed_.insert(typed_hash(name_hash, typed_key), offset, decoder);
    if (newer_typed) by_typed_.replace(name, typed_key, typed_hash(name_hash, typed_key), offset, decoder);
    if (first_address) by_address_.insert(address_hash, offset, decoder);
    if (answers && positive) {
        last_ = offset + 1;
        run_count_ = 1;
    }
    // A line of the name's records, or of no records of one type, shows that the name
    // exists: an NXDOMAIN line before it answers no type any more.
    if (answers && (positive || kind.is == what::nodata)) return end_nxdomain(name, name_hash, time, ttl);
    return true;
}

bool record_index::end_nxdomain(std::string_view name, std::uint32_t name_hash, std::uint32_t time,
                                std::uint32_t ttl) {
    const auto decoder = [this](std::uint32_t at) { return decode(at); };
    struct table_key {
        offset_table* table;
        std::uint16_t type;
        std::uint32_t hash;
    };
    const table_key tables[] = {{&by_name_, 0, name_hash},
                                {&by_name6_, 0, name_hash},
                                {&by_typed_, every_type, typed_hash(name_hash, every_type)}};
    std::uint32_t offset = 0;
    bool made = false;
    for (const table_key& t : tables) {
        const std::uint32_t slot = t.table->find(name, t.type, t.hash, decoder);
        if (slot == 0 || (decode(slot - 1).flags & flag_nxdomain) == 0) continue;
        // It stands for the NXDOMAIN line (its ordinal), which still answers so: the purge
        // keeps it, and the lines after it read the same again.
        if (!made && !put(name, {}, no_run, flag_exists | flag_member, every_type, time, ttl, decode(slot - 1).line,
                          &offset))
            return false;
        made = true;
        t.table->replace(name, t.type, t.hash, offset, decoder);
    }
    return true;
}

bool has_entry(const record_index& index, std::string_view name, cache_family family, bool no_address) {
    return index.find_name(name, nullptr, family) || (no_address && index.find_name(name, nullptr, other(family)));
}

namespace {

// Puts the records of the run that begins with r into *set, with its time and TTL.
void take_run(const record_index& index, const record_view& first, bool hosts, cache_set* set) {
    set->hit.time = first.time;
    set->hit.ttl = first.ttl;
    set->hit.hosts = hosts;
    set->type = first.type;
    record_view r = first;
    do {
        const std::string_view text = r.run != no_run ? r.address.substr(0, r.run) : r.address;
        if (!set->add(text, (r.flags & flag_signature) != 0)) break;
    } while (index.next_of(r, &r));
}

}  // namespace

// The answer of the lookup by name from index into ip (DNS_IP_SIZE bytes for IPv4,
// DNS_IP6_TEXT_SIZE for IPv6): 1 with the address of the family (and the entry's time and
// TTL into *hit when given); 1 with ip empty and hit->negative set when a negative entry
// answers; 1 with ip empty when the name has an entry of the other family only (its time
// and TTL into *hit); or 0 with ip empty. With set, the run's records go into it too.
int answer_name(const record_index& index, const cache_name_set* hosts, std::string_view name, char* ip,
                cache_hit* hit, cache_family family, cache_set* set) {
    record_view r{};
    const bool found = index.find_record(name, &r, family);
    if (found && (r.flags & flag_exists) != 0) {
        // The name exists, with no entry of the family (as with the other family's only).
        ip[0] = '\0';
        if (hit != nullptr) {
            hit->time = r.time;
            hit->ttl = r.ttl;
            hit->hosts = false;
        }
        return 1;
    }
    if (found && (r.flags & flag_negative) != 0) {
        // What the upstream said last: no such name, or no address of the family.
        ip[0] = '\0';
        if (hit != nullptr) {
            hit->time = r.time;
            hit->ttl = r.ttl;
            hit->hosts = false;  // a hosts name's first line answers, and that is an address
            hit->negative = (r.flags & flag_nxdomain) != 0 ? cache_negative::nxdomain : cache_negative::nodata;
        }
        if (set != nullptr) set->take_soa(r.address);  // hit is set->hit then
        return 1;
    }
    if (!found || (r.flags & flag_no_address) != 0) {
        ip[0] = '\0';
        record_view o{};
        if (!index.find_record(name, &o, other(family)) || (o.flags & flag_no_address) != 0) return 0;
        if (hit != nullptr) {
            hit->time = o.time;
            hit->ttl = o.ttl;
            hit->hosts = hosts != nullptr && hosts->contains(name);
        }
        return 1;
    }
    const bool from_hosts = hosts != nullptr && hosts->contains(name);
    if (hit != nullptr) {
        hit->time = r.time;
        hit->ttl = r.ttl;
        hit->hosts = from_hosts;
    }
    const std::size_t size = family == cache_family::ipv6 ? DNS_IP6_TEXT_SIZE : DNS_IP_SIZE;
    if (!copy_text_exact(std::span<char>(ip, size), r.address.substr(0, r.run))) return 0;
    if (set != nullptr) take_run(index, r, from_hosts, set);
    return 1;
}

int answer_typed(const record_index& index, const cache_name_set* hosts, std::string_view name, std::uint16_t type,
                 cache_set* set) {
    record_view r{}, end{};
    const bool found = index.find_typed(name, type, &r);
    const bool ended = index.find_typed(name, every_type, &end);
    const bool from_hosts = hosts != nullptr && hosts->contains(name);
    // The newest line answers: the run of the type, or a "-" or NXDOMAIN line after it.
    if (ended && (!found || end.line > r.line)) {
        if ((end.flags & flag_exists) != 0) {
            // The name exists, with no records of the type known: none in the set.
            set->hit.time = end.time;
            set->hit.ttl = end.ttl;
            return 1;
        }
        if ((end.flags & flag_nxdomain) == 0) return 0;
        set->hit.time = end.time;
        set->hit.ttl = end.ttl;
        set->hit.negative = cache_negative::nxdomain;
        set->take_soa(end.address);
        return 1;
    }
    if (!found) return 0;
    if ((r.flags & flag_nodata) != 0) {
        set->hit.time = r.time;
        set->hit.ttl = r.ttl;
        set->hit.negative = cache_negative::nodata;
        set->take_soa(r.address);
        return 1;
    }
    take_run(index, r, from_hosts, set);
    return set->count > 0 ? 1 : 0;
}

// The key an address field is found by: the canonical text of an IPv6 address (in
// canonical), the field as it is otherwise.
std::string_view address_key(std::string_view field, std::span<char, DNS_IP6_TEXT_SIZE> canonical) {
    return cache_address_family(field, canonical) == cache_family::ipv6 ? std::string_view(canonical.data()) : field;
}

// The answer of the lookup by address from index into name (DNS_NAME_SIZE bytes): 1 with
// the name, or 0 with name untouched.
int answer_address(const record_index& index, std::string_view address, char* name, cache_hit* hit) {
    std::string_view found;
    record_view r{};
    if (!index.find_ip(address, &found, &r)) return 0;
    if (hit != nullptr) {
        hit->time = r.time;
        hit->ttl = r.ttl;
    }
    return copy_text_exact(std::span<char>(name, DNS_NAME_SIZE), found) ? 1 : 0;
}

// Fills index, a temporary one kept for the one kind of key, from the entries of stream
// (rewound first) whose field of that kind equals key, until it can answer for key (by
// name: to the end, as a later line may replace the entry, unless the first line answers
// for good). The rules of record_index::add decide which entry answers, so the answer is
// the one a full index gives; only the lines for key leave records. False when the
// memory for it ran out (the index then answers nothing).
bool index_entries_for(std::FILE* stream, record_index::keys kind, std::string_view key, record_index* index) {
    std::rewind(stream);
    cache_entry e;
    std::string_view found;
    char canonical[DNS_IP6_TEXT_SIZE];
    try {
        while (cache_read_entry(stream, &e)) {
            if (kind == record_index::names) {
                // To the end: a later line may replace the entry, and a run goes on line by line.
                if (e.fields < 1 || !ascii_iequal(e.field[0], key)) {
                    index->pass_line();
                    continue;
                }
                if (!index->add(e)) return false;
                continue;
            }
            if (e.fields < 2 || !ascii_iequal(address_key(cache_without_lf(e.field[1]), canonical), key)) continue;
            if (!index->add(e)) return false;
            if (index->find_ip(key, &found)) return true;
        }
    } catch (const std::bad_alloc&) {
        index->clear();
        return false;
    }
    return true;
}

}  // namespace cache_detail
