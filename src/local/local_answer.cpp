// The local names' part in resolving a question, and the CNAME check of upstream answers.
#include <algorithm>

#include "cache/cache_store.h"
#include "dns/dns_message.h"
#include "dns/dns_name.h"
#include "dns/wire.h"
#include "local/local_names.h"

// Settles questions from the deny list, the hosts names and the lease table, each step returning
// kind none when it has nothing to say. Before the cache the order decides: blocking comes first
// and covers every type and class, then the hosts names, then the leases. In place of forwarding,
// a local-only name gets no records or NXDOMAIN. The CNAME check walks the records of an upstream
// answer and asks the same deny list about each target.
local_answer local_names::before_cache(const dns_question& q, const cache_name_set& hosts, std::int64_t now) const {
    const std::string_view name = q.name;
    if (name.empty()) return {};
    if (blocks(name) && !hosts.contains(name)) return {local_answer::kind::blocked, {}, LOCAL_BLOCKED_TTL};
    if (q.qclass != DNS_CLASS_IN || (q.type != DNS_TYPE_A && q.type != DNS_TYPE_AAAA)) return {};
    // Nothing more to look at without leases or a domain (the path of every cache hit).
    if (leases_.size() == 0 && domain_.empty()) return {};
    // The hosts file wins over a lease (asked only when a lease or the domain has the name).
    const std::string_view label = under_domain(name);
    if (!label.empty() && hosts.contains(label) && !hosts.contains(name))
        return {local_answer::kind::alias, std::string(label), 0};
    lease_answer lease = leases_.find_name(name, q.type == DNS_TYPE_AAAA, now);
    if (!lease.found || hosts.contains(name)) return {};
    return {local_answer::kind::address, std::move(lease.text), lease.ttl};
}

local_answer local_names::lease_for_address(std::string_view address, std::int64_t now) const {
    lease_answer lease = leases_.find_address(address, now);
    if (!lease.found) return {};
    return {local_answer::kind::address, std::move(lease.text), lease.ttl};
}

local_answer local_names::instead_of_forward(const dns_question& q, const cache_name_set& hosts,
                                             std::int64_t now) const {
    const std::string_view name = q.name;
    if (!local_only(name)) return {};
    const std::string_view label = under_domain(name);
    // Both families and both spellings of a hosts name are tried, because a name known in any form
    // must get nodata: NXDOMAIN would deny its other types too.
    const bool known = leases_.find_name(name, false, now).found || leases_.find_name(name, true, now).found ||
                       hosts.contains(name) || (!label.empty() && hosts.contains(label));
    return {known ? local_answer::kind::nodata : local_answer::kind::nxdomain, {}, 0};
}

bool local_cname_blocked(std::span<const std::uint8_t> answer, const local_names& names) {
    if (names.blocked_names() == 0 || answer.size() < static_cast<std::size_t>(DNS_HEADER_SIZE)) return false;
    // The counts of questions and answers are the two 16-bit fields at bytes 4 and 6 of the
    // header.
    wire_reader head{answer, 4};
    const std::uint16_t qdcount = head.u16();
    const std::uint16_t ancount = head.u16();
    if (!head.ok()) return false;
    int at = DNS_HEADER_SIZE;
    for (int i = 0; i < qdcount && at >= 0; ++i) {
        at = dns_name_end(answer, at);
        if (at < 0) return false;
        wire_reader in{answer, static_cast<std::size_t>(at)};
        in.skip(4);
        at = in.ok() ? static_cast<int>(in.position()) : -1;
    }
    if (at < 0) return false;
    for (int i = 0; i < ancount; ++i) {
        const int after_owner = dns_name_end(answer, at);
        if (after_owner < 0) return false;
        wire_reader in{answer, static_cast<std::size_t>(after_owner)};
        const std::uint16_t type = in.u16();
        in.skip(6);  // class, TTL
        const std::uint16_t rdlength = in.u16();
        // Positions count from the start of the message. With an owner name ending at 31, the type
        // is at 31, the length at 39 and the data at 41; a length of 15 puts the next record at
        // 56.
        const std::size_t rdata_at = in.position();
        in.skip(rdlength);
        if (!in.ok()) return false;
        at = static_cast<int>(in.position());
        if (type != DNS_TYPE_CNAME) continue;
        char target[DNS_RR_NAME_SIZE];
        const int end = dns_decode_name(answer, static_cast<int>(rdata_at), target);
        // The name must end within its own record data, or the record is malformed.
        if (end < 0 || static_cast<std::size_t>(end) > rdata_at + rdlength) return false;
        if (names.blocks(target)) return true;
    }
    return false;
}
