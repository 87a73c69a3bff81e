// What the daemon knows of each server of one upstream list: whether it is marked down,
// how long a query waits for it, and what it has done. Strict order: a query goes to the
// first server that is not marked down.
//
//   A server starts up, with a time-out of 1 s. Every answer it gives that counts (any but
//   SERVFAIL and REFUSED) measures its round-trip time; its time-out is then three times
//   the smoothed round-trip time, clamped to [250 ms, 2 s].
//   A time-out, a SERVFAIL or REFUSED answer, or an unreachable port marks it down for 30 s.
//   When the 30 s have passed, the next query is asked of it again (failback): the one
//   query, while it is out no other goes there; an answer makes it up, a failure marks it
//   down for another 30 s.
//   When every server a query may still ask is marked down, it is asked of the one that
//   failed longest ago, once (a server that has come back is found at once).
//
// Times are milliseconds of the monotonic clock, handed in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::int64_t UPSTREAM_FIRST_TIMEOUT_MS = 1000;
inline constexpr std::int64_t UPSTREAM_MIN_TIMEOUT_MS = 250;
inline constexpr std::int64_t UPSTREAM_MAX_TIMEOUT_MS = 2000;
inline constexpr std::int64_t UPSTREAM_RTT_FACTOR = 3;
inline constexpr std::int64_t UPSTREAM_DOWN_MS = 30000;
// A server's outages are said at most once within this (one that answers now and then
// between its failures would otherwise fill the log).
inline constexpr std::int64_t UPSTREAM_SAY_MS = 60000;

// Why an attempt failed.
enum class upstream_failure : std::uint8_t { timeout, servfail, refused, unreachable };

// What one server has done: queries asked of it, answers that counted, failures by cause.
struct upstream_stats {
    std::uint64_t asked = 0, answered = 0;
    std::uint64_t timeouts = 0, servfails = 0, refusals = 0, unreachable = 0;
    std::uint64_t failures() const noexcept { return timeouts + servfails + refusals + unreachable; }
};

// The servers a query has asked so far, one bit per list position (lists hold at most 16).
using upstream_tried = std::uint32_t;

// The server a query asks next.
struct upstream_choice {
    int index = -1;            // -1: none is left to ask
    bool last_resort = false;  // every server it may still ask is marked down
};

class upstream_health {
public:
    explicit upstream_health(std::size_t count = 0) { reset(count); }
    // count servers, all up, none asked yet, time-outs at their first value.
    void reset(std::size_t count);
    std::size_t size() const noexcept { return servers_.size(); }

    // The server a query that has asked tried already asks at now: the first in list order
    // that is up, or whose 30 s are over with no failback query out (that query becomes the
    // failback query). When every untried one is down: the untried one that failed longest
    // ago, as a last resort, unless resort_used (the query made its last-resort attempt).
    upstream_choice choose(std::int64_t now, upstream_tried tried, bool resort_used) const;
    // How long a query asked of server i waits before it moves on.
    std::int64_t timeout_ms(int i) const noexcept;
    // A query was asked of server i at now (counted; a failback query is out until it
    // answers, fails or its time-out passes).
    void asked(int i, std::int64_t now);
    // Server i answered at now, after rtt_ms, with an answer that counts. An answer to a
    // query asked before the server was marked down does not end the outage (it was slow,
    // not back). True when this ends an outage whose start was said: the caller says so.
    bool answered(int i, std::int64_t rtt_ms, std::int64_t now);
    // Server i failed at now: marked down until now + 30 s. True when this begins an outage
    // (it was up) and no outage of it was said within UPSTREAM_SAY_MS: the caller says so.
    bool failed(int i, upstream_failure why, std::int64_t now);
    // True when server i is marked down at now (its 30 s not over, or over with its failback
    // query out).
    bool down(int i, std::int64_t now) const noexcept;
    // True when every server is marked down at now (false for an empty list).
    bool all_down(std::int64_t now) const noexcept;
    const upstream_stats& stats(int i) const noexcept { return servers_[static_cast<std::size_t>(i)].stats; }
    // Server to of this list takes over what other knows of its server from (the same
    // server in a list that replaces other's).
    void carry(const upstream_health& other, int from, int to) {
        servers_[static_cast<std::size_t>(to)] = other.servers_[static_cast<std::size_t>(from)];
    }

private:
    struct server {
        bool marked = false;           // failed last, not answered since
        std::int64_t down_until = 0;   // when marked: the end of its 30 s
        std::int64_t failed_at = 0;    // the last failure
        std::int64_t probe_until = 0;  // a failback query is out until then
        std::int64_t srtt = -1;        // smoothed round-trip time; -1: none measured yet
        bool said = false;             // the outage it is in was said
        std::int64_t said_at = 0;      // when an outage was last said; 0: never
        upstream_stats stats;
    };
    std::vector<server> servers_;
};

// The list an attempt asks: the upstream list, or a forward_zones domain's (0 and up).
inline constexpr int UPSTREAM_MAIN = -1;

// What a pending request knows of where it was asked.
struct upstream_attempt {
    int list = UPSTREAM_MAIN;
    std::uint32_t generation = 0;  // the list's generation when it was asked
    int server = -1;               // index in the list; -1: not asked yet
    upstream_tried tried = 0;      // the servers it has asked
    bool resort_used = false;      // it has asked while every server was down
    std::int64_t sent_ms = 0;      // when it was asked of server
    std::int64_t deadline_ms = 0;  // when it moves on (or gives up) without an answer
};
