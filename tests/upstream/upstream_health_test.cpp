// The health of one upstream list: strict order, failover, failback after 30 s, the last
// resort when all are down, the time-out from the round-trip time.
#include <gtest/gtest.h>

#include "upstream/upstream_health.h"

namespace {

constexpr std::int64_t T0 = 1'000'000;

upstream_tried bit(int i) { return upstream_tried{1} << i; }

TEST(UpstreamHealth, StrictOrderAndFailover) {
    upstream_health h{3};
    EXPECT_EQ(h.choose(T0, 0, false).index, 0);
    // The query that found the first silent moves on to the second.
    EXPECT_TRUE(h.failed(0, upstream_failure::timeout, T0));
    EXPECT_EQ(h.choose(T0, bit(0), false).index, 1);
    // New queries skip the first while it is down.
    EXPECT_EQ(h.choose(T0 + 1, 0, false).index, 1);
    // A second failure during the outage is not a new outage.
    EXPECT_FALSE(h.failed(0, upstream_failure::servfail, T0 + 10));
    EXPECT_TRUE(h.failed(1, upstream_failure::refused, T0 + 10));
    const upstream_choice c = h.choose(T0 + 20, 0, false);
    EXPECT_EQ(c.index, 2);
    EXPECT_FALSE(c.last_resort);
    const upstream_stats& s = h.stats(0);
    EXPECT_EQ(s.timeouts, 1u);
    EXPECT_EQ(s.servfails, 1u);
    EXPECT_EQ(s.failures(), 2u);
}

TEST(UpstreamHealth, FailbackAfterThirtySecondsWithOneQuery) {
    upstream_health h{2};
    h.failed(0, upstream_failure::timeout, T0);
    EXPECT_EQ(h.choose(T0 + UPSTREAM_DOWN_MS - 1, 0, false).index, 1);
    EXPECT_TRUE(h.down(0, T0 + UPSTREAM_DOWN_MS - 1));
    const std::int64_t back = T0 + UPSTREAM_DOWN_MS;
    EXPECT_EQ(h.choose(back, 0, false).index, 0);
    h.asked(0, back);
    // While that one query is out, the others still go to the second.
    EXPECT_EQ(h.choose(back + 1, 0, false).index, 1);
    EXPECT_TRUE(h.answered(0, 20, back + 20));  // the outage ends
    EXPECT_EQ(h.choose(back + 21, 0, false).index, 0);
    EXPECT_FALSE(h.down(0, back + 21));
}

TEST(UpstreamHealth, FailedFailbackQueryStartsAnotherThirtySeconds) {
    upstream_health h{2};
    h.failed(0, upstream_failure::timeout, T0);
    const std::int64_t back = T0 + UPSTREAM_DOWN_MS;
    h.asked(0, back);
    EXPECT_FALSE(h.failed(0, upstream_failure::timeout, back + 1000));
    EXPECT_EQ(h.choose(back + 1000 + UPSTREAM_DOWN_MS - 1, 0, false).index, 1);
    EXPECT_EQ(h.choose(back + 1000 + UPSTREAM_DOWN_MS, 0, false).index, 0);
}

TEST(UpstreamHealth, FailbackQueryLostWithoutVerdictFreesAfterItsTimeout) {
    upstream_health h{2};
    h.failed(0, upstream_failure::timeout, T0);
    const std::int64_t back = T0 + UPSTREAM_DOWN_MS;
    h.asked(0, back);
    EXPECT_EQ(h.choose(back + UPSTREAM_FIRST_TIMEOUT_MS - 1, 0, false).index, 1);
    EXPECT_EQ(h.choose(back + UPSTREAM_FIRST_TIMEOUT_MS, 0, false).index, 0);
}

TEST(UpstreamHealth, AllDownAsksTheOneThatFailedLongestAgoOnce) {
    upstream_health h{3};
    h.failed(1, upstream_failure::timeout, T0);
    h.failed(2, upstream_failure::timeout, T0 + 5);
    h.failed(0, upstream_failure::timeout, T0 + 10);
    EXPECT_TRUE(h.all_down(T0 + 20));
    upstream_choice c = h.choose(T0 + 20, 0, false);
    EXPECT_EQ(c.index, 1);
    EXPECT_TRUE(c.last_resort);
    // Among those the query has not asked yet.
    EXPECT_EQ(h.choose(T0 + 20, bit(1), false).index, 2);
    // Once its last resort failed, nothing is left: the client gets a server failure.
    EXPECT_EQ(h.choose(T0 + 20, bit(1), true).index, -1);
    // Every server asked.
    EXPECT_EQ(h.choose(T0 + 20, bit(0) | bit(1) | bit(2), false).index, -1);
    // A server that answers its last-resort query is up again at once.
    EXPECT_TRUE(h.answered(1, 30, T0 + 50));
    EXPECT_FALSE(h.all_down(T0 + 51));
    EXPECT_EQ(h.choose(T0 + 51, 0, false).index, 1);
    EXPECT_FALSE(upstream_health{}.all_down(T0));
    EXPECT_EQ(upstream_health{}.choose(T0, 0, false).index, -1);
}

TEST(UpstreamHealth, TimeoutFollowsTheRoundTripTime) {
    struct row {
        const char* name;
        std::vector<std::int64_t> rtts;
        std::int64_t timeout;
    };
    const row rows[] = {
        {"none measured", {}, 1000},
        {"three times the first", {100}, 300},
        {"never below 250 ms", {5}, 250},
        {"never above 2 s", {900}, 2000},
        {"smoothed: an eighth of the new sample", {100, 180}, 330},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        upstream_health h{1};
        for (const std::int64_t rtt : r.rtts) h.answered(0, rtt, T0);
        EXPECT_EQ(h.timeout_ms(0), r.timeout);
    }
}

TEST(UpstreamHealth, CountsQueriesAndAnswers) {
    upstream_health h{1};
    h.asked(0, T0);
    h.asked(0, T0);
    h.answered(0, 10, T0);
    h.failed(0, upstream_failure::unreachable, T0);
    EXPECT_EQ(h.stats(0).asked, 2u);
    EXPECT_EQ(h.stats(0).answered, 1u);
    EXPECT_EQ(h.stats(0).unreachable, 1u);
    h.reset(2);
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.stats(0).asked, 0u);
}

}  // namespace

namespace {

TEST(UpstreamHealth, ALateAnswerToAnOlderQueryDoesNotEndTheOutage) {
    upstream_health h{2};
    h.failed(0, upstream_failure::timeout, T0);
    // Asked 500 ms before the failure, answered 100 ms after it: slow, not back.
    EXPECT_FALSE(h.answered(0, 600, T0 + 100));
    EXPECT_TRUE(h.down(0, T0 + 100));
    EXPECT_EQ(h.stats(0).answered, 1u);
    // Asked after the failure (the failback or a last resort): back.
    EXPECT_TRUE(h.answered(0, 50, T0 + 200));
    EXPECT_FALSE(h.down(0, T0 + 200));
}

TEST(UpstreamHealth, OutagesAreSaidAtMostOnceAMinute) {
    upstream_health h{1};
    EXPECT_TRUE(h.failed(0, upstream_failure::timeout, T0));
    EXPECT_TRUE(h.answered(0, 10, T0 + 100));
    // Down again within the minute: marked, but not said; nor is its end.
    EXPECT_FALSE(h.failed(0, upstream_failure::timeout, T0 + 1000));
    EXPECT_TRUE(h.down(0, T0 + 1000));
    EXPECT_FALSE(h.answered(0, 10, T0 + 1100));
    EXPECT_FALSE(h.down(0, T0 + 1100));
    EXPECT_TRUE(h.failed(0, upstream_failure::servfail, T0 + UPSTREAM_SAY_MS));
}

}  // namespace
