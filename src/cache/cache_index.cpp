// The rules of which line answers a lookup (see cache_index.h for the layout).
#include "cache/cache_index.h"

#include <algorithm>
#include <new>

#include "base/debug_log.h"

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

bool record_index::add(const cache_entry& e) {
    const std::uint32_t line = lines_++;
    if (e.fields < 1) return true;
    const auto decoder = [this](std::uint32_t at) { return decode(at); };
    const std::string_view name = e.field[0];
    std::string_view address = e.fields >= 2 ? cache_without_lf(e.field[1]) : std::string_view{};
    char canonical[DNS_IP6_TEXT_SIZE];
    const bool v6 = cache_address_family(address, canonical) == cache_family::ipv6;
    if (v6) address = canonical;

    // A negative entry: "name NXDOMAIN time ttl" for both families, "name NODATA time ttl
    // A" (or AAAA) for one. One without a TTL, or a NODATA line of another type, is
    // malformed: it is passed over, with a log line.
    const bool nxdomain = e.fields >= 2 && ascii_iequal(address, CACHE_NXDOMAIN);
    const bool nodata = e.fields >= 2 && ascii_iequal(address, CACHE_NODATA);
    bool nodata6 = false;
    if (nxdomain || nodata) {
        const bool ttl = e.fields >= 4 && cache_ttl_value(cache_without_lf(e.field[3])) > 0;
        nodata6 = nodata && ascii_iequal(e.rest, "AAAA");
        if (!ttl || (nodata && !nodata6 && !ascii_iequal(e.rest, "A")) || (nxdomain && !e.rest.empty())) {
            if (debug_log_active())
                debug_log("Cache file line %u passed over: a negative entry needs a TTL%s\n",
                          static_cast<unsigned>(line + 1), nodata ? " and the type A or AAAA" : " and nothing after it");
            return true;
        }
    }
    const bool negative = nxdomain || nodata;
    // By name, in the table of the entry's family (both for a "-" line): a name field
    // that still carries the LF (a line holding only a name) never equals; an IPv4 run
    // that does not fit into ip is passed over.
    const bool no_address = e.fields >= 2 && address == CACHE_NO_ADDRESS;
    const bool in_v4 = nodata ? !nodata6 : (!v6 || no_address || nxdomain);
    const bool in_v6 = nodata ? nodata6 : (v6 || no_address || nxdomain);
    std::uint8_t run = no_run;
    std::uint32_t name_hash = 0;
    bool first_name = false, newer_name = false, first_name6 = false, newer_name6 = false;
    if ((kept_ & names) != 0 && name.back() != '\n') {
        std::size_t n = 0;
        while (n < address.size() && cache_in_address_run(address[n])) ++n;
        if (v6) n = address.size();
        if (v6 || n < static_cast<std::size_t>(DNS_IP_SIZE)) {
            name_hash = folded_hash(name);
            const bool replaceable = hosts_ == nullptr || !hosts_->contains(name);
            if (in_v4) {
                first_name = by_name_.find(name, name_hash, decoder) == 0;
                newer_name = !first_name && replaceable;
            }
            if (in_v6) {
                first_name6 = by_name6_.find(name, name_hash, decoder) == 0;
                newer_name6 = !first_name6 && replaceable;
            }
            if (first_name || newer_name || first_name6 || newer_name6) run = static_cast<std::uint8_t>(n);
        }
    }
    // By address: two fields, an address, and a name that can be handed on as text.
    std::uint32_t address_hash = 0;
    bool first_address = false;
    if ((kept_ & addresses) != 0 && e.fields >= 2 && !no_address && !negative &&
        std::memchr(name.data(), '\0', name.size()) == nullptr) {
        address_hash = folded_hash(address);
        first_address = by_address_.find(address, address_hash, decoder) == 0;
    }
    if (!first_name && !newer_name && !first_name6 && !newer_name6 && !first_address) return true;

    cache_fields f{};
    const bool whole = cache_entry_fields(e, &f);
    const std::size_t at = records_.size();
    const std::size_t size = record_header + name.size() + address.size();
    if (at + size > max_buffer) return false;
    records_.resize(at + size);
    char* r = records_.data() + at;
    r[0] = static_cast<char>(name.size());
    r[1] = static_cast<char>(address.size());
    r[2] = static_cast<char>(run);
    r[3] = static_cast<char>(no_address ? flag_no_address : nxdomain ? flag_nxdomain : nodata ? flag_nodata : 0);
    put_u32(r + 4, whole ? cache_time_value(f.time_text) : 0);
    put_u32(r + 8, whole ? cache_ttl_value(f.ttl_text) : 0);
    put_u32(r + 12, line);
    std::memcpy(r + record_header, name.data(), name.size());
    if (!address.empty()) std::memcpy(r + record_header + name.size(), address.data(), address.size());
    const auto offset = static_cast<std::uint32_t>(at);
    if (first_name) by_name_.insert(name_hash, offset, decoder);
    if (newer_name) by_name_.replace(name, name_hash, offset, decoder);
    if (first_name6) by_name6_.insert(name_hash, offset, decoder);
    if (newer_name6) by_name6_.replace(name, name_hash, offset, decoder);
    if (first_address) by_address_.insert(address_hash, offset, decoder);
    return true;
}

bool has_entry(const record_index& index, std::string_view name, cache_family family, bool no_address) {
    return index.find_name(name, nullptr, family) || (no_address && index.find_name(name, nullptr, other(family)));
}

// The answer of the lookup by name from index into ip (DNS_IP_SIZE bytes for IPv4,
// DNS_IP6_TEXT_SIZE for IPv6): 1 with the address of the family (and the entry's time and
// TTL into *hit when given); 1 with ip empty and hit->negative set when a negative entry
// answers; 1 with ip empty when the name has an entry of the other family only (its time
// and TTL into *hit); or 0 with ip empty.
int answer_name(const record_index& index, const cache_name_set* hosts, std::string_view name, char* ip,
                cache_hit* hit, cache_family family) {
    record_view r{};
    if (index.find_record(name, &r, family) && (r.flags & flag_negative) != 0) {
        // What the upstream said last: no such name, or no address of the family.
        ip[0] = '\0';
        if (hit != nullptr) {
            hit->time = r.time;
            hit->ttl = r.ttl;
            hit->hosts = false;  // a hosts name's first line answers, and that is an address
            hit->negative = (r.flags & flag_nxdomain) != 0 ? cache_negative::nxdomain : cache_negative::nodata;
        }
        return 1;
    }
    if (!index.find_record(name, &r, family) || (r.flags & flag_no_address) != 0) {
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
    if (hit != nullptr) {
        hit->time = r.time;
        hit->ttl = r.ttl;
        hit->hosts = hosts != nullptr && hosts->contains(name);
    }
    const std::size_t size = family == cache_family::ipv6 ? DNS_IP6_TEXT_SIZE : DNS_IP_SIZE;
    return copy_text_exact(std::span<char>(ip, size), r.address.substr(0, r.run)) ? 1 : 0;
}

// The key an address field is found by: the canonical text of an IPv6 address (in
// canonical), the field as it is otherwise.
std::string_view address_key(std::string_view field, std::span<char, DNS_IP6_TEXT_SIZE> canonical) {
    return cache_address_family(field, canonical) == cache_family::ipv6 ? std::string_view(canonical.data()) : field;
}

// The answer of the lookup by address from index into name (DNS_NAME_SIZE bytes): 1 with
// the name, or 0 with name untouched.
int answer_address(const record_index& index, std::string_view address, char* name) {
    std::string_view found;
    if (!index.find_ip(address, &found)) return 0;
    return copy_text_exact(std::span<char>(name, DNS_NAME_SIZE), found) ? 1 : 0;
}

// Fills index, a temporary one kept for the one kind of key, from the entries of stream
// (rewound first) whose field of that kind equals key, until it can answer for key (by
// name: to the end, as a later line may replace the entry, unless the first line answers
// for good). The rules of record_index::add decide which entry answers, so the answer is
// the one a full index gives; only the lines for key leave records. False when the
// memory for it ran out (the index then answers nothing).
bool index_entries_for(std::FILE* stream, record_index::keys kind, std::string_view key, record_index* index,
                       const cache_name_set* hosts, cache_family family) {
    const bool last_counts = kind == record_index::names && (hosts == nullptr || !hosts->contains(key));
    std::rewind(stream);
    cache_entry e;
    std::string_view found;
    char canonical[DNS_IP6_TEXT_SIZE];
    try {
        while (cache_read_entry(stream, &e)) {
            if (kind == record_index::names) {
                if (e.fields < 1 || !ascii_iequal(e.field[0], key)) continue;
            } else if (e.fields < 2 || !ascii_iequal(address_key(cache_without_lf(e.field[1]), canonical), key)) {
                continue;
            }
            if (!index->add(e)) return false;
            if (last_counts) continue;
            if (kind == record_index::names ? index->find_name(key, nullptr, family) : index->find_ip(key, &found))
                return true;
        }
    } catch (const std::bad_alloc&) {
        index->clear();
        return false;
    }
    return true;
}

}  // namespace cache_detail
