// The server's statistics: plain counters, each one increment on the path it counts, and
// the statistics line that reports them (SIGUSR1). Nothing here decides anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dns/dns_message.h"

// What the server has done since it started: plain counters, each one increment on the
// path it counts, read only for the statistics line.
struct dns_counters {
    // Questions from local clients on port 53 (duplicates included), by type and transport.
    std::uint64_t queries_a = 0, queries_aaaa = 0, queries_ptr = 0, queries_other = 0;
    std::uint64_t queries_udp = 0, queries_tcp = 0;
    std::uint64_t hits = 0;       // answered from the cache
    std::uint64_t negative_hits = 0;  // of them by a negative entry
    // Of the hits by an entry (not a negative one), by the question's type.
    std::uint64_t hits_address = 0, hits_ptr = 0, hits_other = 0;
    std::uint64_t negative_saved = 0;  // negative hits while the link was up that asked nothing upstream
    std::uint64_t forwarded = 0;  // misses sent upstream
    std::uint64_t relayed = 0;    // upstream answers relayed to their client
    // Server failures by cause.
    std::uint64_t refused_link_down = 0, refused_timeout = 0, refused_eviction = 0, refused_socket = 0;
    std::uint64_t refused_upstream = 0;  // name_server refused (a loop, or no address)
    // Datagrams dropped without a reply, by cause.
    std::uint64_t dropped_not_local = 0, dropped_port53_answer = 0, dropped_malformed = 0;
    std::uint64_t dropped_wrong_answer = 0, dropped_loop = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t pending_most = 0;  // the most requests pending at once (UDP and TCP)
    std::uint64_t avoided = 0;       // cache hits while the link counted as down
    std::uint64_t blocked = 0;       // answers for blocked names (the question's or a CNAME's)
    std::uint64_t local = 0;         // answers from leases, hosts names under the domain and
                                     // for local-only names
};

// Counts q by its type.
void dns_count_query(dns_counters& counters, const dns_question& q);
// Counts a query sent upstream (over UDP or TCP) with pending requests now in flight,
// keeping the most at once.
void dns_count_forwarded(dns_counters& counters, std::size_t pending);
// Entries (lines) of the cache file at path, counted without parsing them; 0 when it does
// not open.
long dns_cache_entries(const char* path);
// Writes the statistics line of counters, with pending requests in flight now and the
// cache file's entries, to the system log and the debug log.
void dns_log_statistics(const dns_counters& counters, std::size_t pending, std::string_view upstreams = {});
