// The resolution step: a client's question in, the decision out as a value: an answer
// from the cache (a hit), a refusal (the reply to send instead of an answer), or a
// forward (the query goes upstream). It owns no state: it reads the cache, the clock and
// the configuration it is handed, and it tells the caller what to count and whether a
// stale entry wants a refresh; sending, counting and forwarding are the caller's.
// Beside it, what an upstream's answer gives the cache (dns_admit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "cache/cache_store.h"
#include "dns/dns_message.h"
#include "dns/dns_stream.h"
#include "local/local_names.h"

// Bounds of the TTL an appended entry keeps: at least this, at most purge_time.
inline constexpr std::uint32_t DNS_TTL_MIN = 60;
// Bounds of the TTL a negative entry keeps (RFC 2308: the SOA's TTL or MINIMUM, the
// smaller): a mistyped name is asked again after a minute at the earliest, a name that
// appears (a new host) is seen within an hour at the latest.
inline constexpr std::uint32_t DNS_NEGATIVE_TTL_MIN = 60;
inline constexpr std::uint32_t DNS_NEGATIVE_TTL_MAX = 3600;
// Bytes of the room a caller lends the step for replies larger than 512 bytes: the
// largest message over TCP, and as much again for the records' data while it is built.
inline constexpr std::size_t DNS_REPLY_ROOM = 2 * DNS_STREAM_MESSAGE_MAX;
// The TTL of a hit on an entry older than its TTL (RFC 8767).
inline constexpr std::uint32_t DNS_STALE_TTL = 30;

enum class resolution_kind : std::uint8_t {
    answer,   // reply holds the cache's answer
    refusal,  // reply holds the reply that refuses the question
    forward,  // a miss: the query goes upstream as it came
};

// Why the step decided so, for the statistics.
enum class resolution_cause : std::uint8_t {
    hit,               // answered from the cache
    opcode,            // another opcode: NOTIMP
    edns_version,      // an EDNS version above 0: BADVERS
    format,            // more than one question: FORMERR
    upstream_refused,  // a miss while name_server is refused: server failure
    link_down,         // a miss while the link counts as down: server failure
    miss,              // forwarded
    blocked,           // a blocked name, answered here
    local,             // a lease, a hosts name under the domain, or a local-only name
};

// Which kind of entry a hit was answered from, for the statistics.
enum class hit_group : std::uint8_t {
    none,
    address,   // an A or AAAA question
    ptr,       // a PTR question
    other,     // any other type
    negative,  // a negative entry (NXDOMAIN, or no records of the type)
};

// The step's decision about one question.
struct dns_resolution {
    resolution_kind kind = resolution_kind::forward;
    resolution_cause cause = resolution_cause::miss;
    bool link_down = false;          // a hit while the link counts as down: an upstream query avoided
    bool negative = false;           // the hit was a negative entry's (NXDOMAIN or no records)
    hit_group group = hit_group::none;  // what answered a hit
    std::uint16_t refresh_type = 0;  // a stale hit: refresh name by a query of this type (0: none)
    char name[DNS_NAME_SIZE];        // the name the cache answered for (a hit)
    std::size_t reply_len = 0;
    std::uint8_t reply[DNS_PACKET_SIZE];  // of an answer or a refusal
    const std::uint8_t* large = nullptr;  // else: a reply over 512 bytes, in the context's room

    // The reply to send (empty for a forward); one in the room lasts until the room's next use.
    std::span<const std::uint8_t> reply_bytes() const noexcept { return {large != nullptr ? large : reply, reply_len}; }
};

// What the step reads besides the question.
struct resolution_context {
    cache_store& cache;
    cache_batch& batch;         // the batch's cache state (its view of the cache file)
    const clock_source& clock;  // for the ages of entries
    bool upstream_refused;      // name_server is refused: no miss is forwarded
    int* link_state;            // the batch's link test (-1: not made yet), see dns_link_up
    const local_names* local = nullptr;  // the leases, blocked names and domain; null: none
    bool link_free = false;     // the question goes to a server that needs no link
    bool stream = false;        // the question came over TCP: a reply up to 65,535 bytes
    // DNS_REPLY_ROOM bytes for a hit's reply over 512 bytes (up to the client's EDNS UDP size,
    // or 65,535 over TCP); without it such a reply is cut with TC over UDP and a miss over TCP.
    std::span<std::uint8_t> room = {};
};

// The checks of a query's header both transports make before anything else: another
// opcode (NOTIMP), more than one question (FORMERR) or another EDNS version (BADVERS) is
// a refusal; anything else a forward (the
// caller goes on to dns_resolve).
dns_resolution dns_screen(std::span<const std::uint8_t> query, const dns_question& q);
// The rest of the step for the query decoded as q: a blocked name's answer, or a lease's
// (for a lease name or address, where the hosts file gives nothing), before the cache; the
// cache's answer for A, AAAA and PTR questions of class IN (an A or AAAA question for a
// name the cache knows by the other family only is a miss while the link is up, unless the
// hosts file gave the name); for a miss the local-only
// name's NXDOMAIN (or NODATA), else a forward, or the server failure when name_server is
// refused or the link is down. Every other type and class is a miss.
dns_resolution dns_resolve(std::span<const std::uint8_t> query, const dns_question& q, const resolution_context& ctx);

// Builds into out the answer to a blocked name: A 0.0.0.0 or AAAA :: (class IN), every
// other question without records (NOERROR), TTL LOCAL_BLOCKED_TTL. Returns its length.
std::size_t dns_blocked_reply(std::span<const std::uint8_t> query, const dns_question& q, dns_reply_buffer out);
// 1 when the link counts as up (ppp_detect off, or ppp_dev opens for reading), else 0;
// tested at most once while *state stays as it leaves it (-1: not tested yet).
int dns_link_up(int* state);
// The TTL of a hit on entry at wall time now; *stale tells whether the entry is older
// than its TTL.
std::uint32_t dns_hit_ttl(const cache_hit& entry, std::int64_t now, bool* stale);
// Appends the address an answer to the forwarded question asked gives to the cache, with
// the answer's TTL, when the cache admits it; an NXDOMAIN (any type) or, for A and AAAA, a
// NOERROR without records that carries an SOA is recorded as a negative entry with the
// SOA's TTL. For a refresh the address or the negative entry replaces the entry, an
// NXDOMAIN without SOA ends it, and anything else leaves it.
void dns_admit(cache_store& cache, cache_batch& batch, const dns_question& asked, const dns_question& answer,
               std::span<const std::uint8_t> bytes, bool refresh = false);
