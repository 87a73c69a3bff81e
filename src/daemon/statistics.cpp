/*
 * Keeps running DNS tallies and turns them into one statistics line for the logs. The counting
 * functions change a dns_counters object that the caller owns and passes in, and the logging
 * function only reads it. That line also takes in the current pending count, a fresh count of the
 * cache file's lines and ready-made text about the upstream servers.
 */
#include "daemon/statistics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <cstdio>

#include "base/debug_log.h"
#include "base/regular_file.h"
#include "base/resource.h"
#include "base/system_log.h"
#include "conf/config.h"

// Each call raises exactly one of four type counters, so their sum can serve as the query total
// when the line is logged.
void dns_count_query(dns_counters& counters, const dns_question& q) {
    switch (q.type) {
        case DNS_TYPE_A: ++counters.queries_a; break;
        case DNS_TYPE_AAAA: ++counters.queries_aaaa; break;
        case DNS_TYPE_PTR: ++counters.queries_ptr; break;
        default: ++counters.queries_other; break;
    }
}

void dns_count_forwarded(dns_counters& counters, std::size_t pending) {
    ++counters.forwarded;
    // Keeps a high-water mark: pending values of 3, 7 and 5 leave it at 7.
    if (pending > counters.pending_most) counters.pending_most = pending;
}

// Counts newline characters, so a last line without one is left out. A file that cannot be opened
// gives 0.
long dns_cache_entries(const char* path) {
    const unique_fd fd = open_regular(path, O_RDONLY);
    if (fd.get() < 0) return 0;
    long lines = 0;
    char buf[8192];
    ssize_t n;
    // A read error ends the loop just as end of file does, and the lines counted so far are
    // returned.
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
        lines += std::count(buf, buf + n, '\n');
    return lines;
}

void dns_log_statistics(const dns_counters& c, std::size_t pending, std::string_view upstreams) {
    // %llu needs unsigned long long, while std::uint64_t may be a different type on some
    // platforms.
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    char line[900];
    // Totals are summed here from their parts: A 5, AAAA 3, PTR 1 and other 1 print as 10 queries.
    // snprintf cuts the text to fit the buffer, so a longer format needs a larger one.
    std::snprintf(line, sizeof line,
                  "statistics: queries %llu (A %llu, AAAA %llu, PTR %llu, other %llu; UDP %llu, TCP %llu), hits %llu, "
                  "forwarded %llu, relayed %llu, refused %llu (link down %llu, time-out %llu, eviction %llu, "
                  "socket error %llu, upstream refused %llu), dropped %llu (not local %llu, answer on port 53 %llu, "
                  "malformed %llu, wrong or forged answer %llu, loop %llu), duplicates %llu, cache entries %ld, "
                  "pending %zu (at most %llu), upstream queries avoided while the link was down %llu, blocked %llu, "
                  "local names %llu, negative hits %llu, hits by type: address %llu, PTR %llu, other %llu, "
                  "upstream queries saved by negative entries %llu",
                  u(c.queries_a + c.queries_aaaa + c.queries_ptr + c.queries_other), u(c.queries_a), u(c.queries_aaaa),
                  u(c.queries_ptr), u(c.queries_other), u(c.queries_udp), u(c.queries_tcp), u(c.hits),
                  u(c.forwarded), u(c.relayed),
                  u(c.refused_link_down + c.refused_timeout + c.refused_eviction + c.refused_socket +
                    c.refused_upstream),
                  u(c.refused_link_down), u(c.refused_timeout), u(c.refused_eviction), u(c.refused_socket),
                  u(c.refused_upstream),
                  u(c.dropped_not_local + c.dropped_port53_answer + c.dropped_malformed + c.dropped_wrong_answer +
                    c.dropped_loop),
                  u(c.dropped_not_local), u(c.dropped_port53_answer), u(c.dropped_malformed),
                  u(c.dropped_wrong_answer), u(c.dropped_loop), u(c.duplicates), dns_cache_entries(config.cache_file),
                  pending, u(c.pending_most), u(c.avoided), u(c.blocked), u(c.local), u(c.negative_hits), u(c.hits_address),
                  u(c.hits_ptr), u(c.hits_other), u(c.negative_saved));
    // Then each server's queries and failures.
    std::string all = line;
    // Appended to a string, so the server text is not bound by the buffer's size.
    if (!upstreams.empty()) {
        all += ", ";
        all += upstreams;
    }
    // Passed as an argument, so a percent sign in the server text is not read as a format.
    system_log(LOG_INFO, "%s", all.c_str());
    debug_log("%s\n", all.c_str());
}
