/*
 * Keeps a health record per list position and picks the server for the next attempt from it. A
 * caller chooses, reports the query as asked, then reports an answer or a failure; choosing
 * changes nothing itself, so a failback query is reserved only once it is reported as asked.
 * Indexes are not checked, so the -1 of an empty choice must not be passed back in.
 */
#include "upstream/upstream_health.h"

#include <algorithm>

void upstream_health::reset(std::size_t count) { servers_.assign(count, server{}); }

bool upstream_health::down(int i, std::int64_t now) const noexcept {
    const server& s = servers_[static_cast<std::size_t>(i)];
    if (!s.marked) return false;
    // The mark outlives down_until: the server can then be chosen, but stays marked until an
    // answer clears it.
    return now < s.down_until || now < s.probe_until;
}

bool upstream_health::all_down(std::int64_t now) const noexcept {
    if (servers_.empty()) return false;
    for (std::size_t i = 0; i < servers_.size(); ++i)
        if (!down(static_cast<int>(i), now)) return false;
    return true;
}

upstream_choice upstream_health::choose(std::int64_t now, upstream_tried tried, bool resort_used) const {
    int oldest = -1;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        if (tried & (upstream_tried{1} << i)) continue;
        const int index = static_cast<int>(i);
        if (!down(index, now)) return {index, false};
        // The strict comparison keeps the earlier server when two failed at the same moment.
        if (oldest < 0 || servers_[i].failed_at < servers_[static_cast<std::size_t>(oldest)].failed_at) oldest = index;
    }
    if (oldest < 0 || resort_used) return {};
    return {oldest, true};
}

std::int64_t upstream_health::timeout_ms(int i) const noexcept {
    const server& s = servers_[static_cast<std::size_t>(i)];
    if (s.srtt < 0) return UPSTREAM_FIRST_TIMEOUT_MS;
    // A smoothed time of 40 ms gives 120, raised to 250; 200 gives 600; 900 gives 2700, cut to
    // 2000.
    return std::clamp(s.srtt * UPSTREAM_RTT_FACTOR, UPSTREAM_MIN_TIMEOUT_MS, UPSTREAM_MAX_TIMEOUT_MS);
}

void upstream_health::asked(int i, std::int64_t now) {
    server& s = servers_[static_cast<std::size_t>(i)];
    ++s.stats.asked;
    // A marked server asked once its 30 s are over: this is its failback query, and until
    // it is settled (or its time-out passes) no other query goes there.
    if (s.marked && now >= s.down_until) s.probe_until = now + timeout_ms(i);
}

bool upstream_health::answered(int i, std::int64_t rtt_ms, std::int64_t now) {
    server& s = servers_[static_cast<std::size_t>(i)];
    ++s.stats.answered;
    rtt_ms = std::max<std::int64_t>(rtt_ms, 0);
    // Smoothed as TCP smooths it: an eighth of each new sample, the first taken whole.
    s.srtt = s.srtt < 0 ? rtt_ms : s.srtt + (rtt_ms - s.srtt) / 8;
    // now - rtt_ms is when the query was sent. With a failure at 5000, an answer at 5600 after 900
    // ms was sent at 4700 and leaves the mark, though its time was still measured.
    if (!s.marked || now - rtt_ms < s.failed_at) return false;
    s.marked = false;
    s.probe_until = 0;
    const bool said = s.said;
    s.said = false;
    return said;
}

bool upstream_health::failed(int i, upstream_failure why, std::int64_t now) {
    server& s = servers_[static_cast<std::size_t>(i)];
    switch (why) {
        case upstream_failure::timeout: ++s.stats.timeouts; break;
        case upstream_failure::servfail: ++s.stats.servfails; break;
        case upstream_failure::refused: ++s.stats.refusals; break;
        case upstream_failure::unreachable: ++s.stats.unreachable; break;
    }
    const bool was_marked = s.marked;
    s.marked = true;
    s.down_until = now + UPSTREAM_DOWN_MS;
    s.failed_at = now;
    s.probe_until = 0;
    // An outage that begins unsaid stays so: later failures find the server marked, and said
    // remains false, so its end is not announced either.
    if (was_marked || (s.said_at != 0 && now - s.said_at < UPSTREAM_SAY_MS)) return false;
    s.said = true;
    s.said_at = now;
    return true;
}
