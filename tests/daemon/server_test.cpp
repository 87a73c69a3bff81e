// The loop's own work: an answer wakes it through the wait, the idle pass (ageing, the
// time-out in the 241st pass, the purge countdown and the purge under steady traffic), and
// the ages of the entries across clock steps.
#include "daemon/server_test_fixture.h"

namespace {

using namespace daemon_test;

TEST_F(Dispatch, AnswerWakesTheLoopThroughEpoll) {
    write_cache("");
    const bytes query = make_query(0x0B00, "epoll.fwd.test", DNS_TYPE_A);
    const forwarded f = forward(query);
    const bytes reply = make_answer(query, 0, {a_record("192.0.2.60")});
    send_to_port(upstream_, with_id(reply, f.id), f.port);
    wait_event ready[DNS_MAX_READY];
    ASSERT_EQ(server_->wait(1000, ready), 1);
    EXPECT_EQ(ready[0].kind, wait_kind::forwarding);
    EXPECT_EQ(ready[0].id, static_cast<std::uint64_t>(f.sock));
    server_->serve({ready, 1});
    EXPECT_EQ(take(client_), reply);
    EXPECT_EQ(pending().size(), 0u);
    EXPECT_TRUE(has_no_port(f.sock));
    EXPECT_EQ(server_->wait(0, ready), 0);  // a closed socket leaves the set
}

TEST_F(Dispatch, TimeoutInThe241stIdlePass) {
    const bytes query = make_query(0x0500, "silent.test", DNS_TYPE_A);
    const forwarded f = forward(query);
    std::int32_t countdown = 100000;
    for (int pass = 1; pass <= DNS_TIMEOUT_PASSES; ++pass) idle(*server_, &countdown);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().newest()->age, 240);
    EXPECT_FALSE(take(client_).has_value());
    EXPECT_FALSE(has_no_port(f.sock));
    EXPECT_EQ(log().find("Request timed out\n"), std::string::npos);

    idle(*server_, &countdown);
    EXPECT_EQ(pending().size(), 0u);
    EXPECT_TRUE(has_no_port(f.sock));
    EXPECT_EQ(take(client_), error_reply_of(query));
    EXPECT_EQ(count_of(log(), "Request timed out\n"), 1u);
    EXPECT_EQ(countdown, 100000 - 241);
}

TEST_F(Dispatch, IdlePassAgesEveryEntry) {
    struct Case {
        const char* name;
        std::vector<int> ages;           // from the newest to the oldest
        std::vector<unsigned> timed_out; // IDs that get the error reply
        std::vector<int> remaining;      // ages left, from the newest
    };
    // IDs: the oldest entry has ID 1, the newest ID 3.
    const Case cases[] = {
        {"the two newest time out, the one behind ages", {240, 240, 10}, {3, 2}, {11}},
        {"two behind the newest", {10, 240, 240}, {2, 1}, {11}},
        {"newest and oldest", {240, 10, 240}, {3, 1}, {11}},
        {"all three", {240, 240, 240}, {3, 2, 1}, {}},
        {"none yet", {239, 0, 239}, {}, {240, 1, 240}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending().clear();
        std::vector<int> socks;
        for (unsigned id = 1; id <= 3; ++id) forward(make_query(id, numbered("q", id, ".test"), DNS_TYPE_A));
        std::size_t i = 0;
        for (pending_request* e = pending().newest(); e != nullptr; e = e->older) {
            e->age = c.ages[i++];
            socks.push_back(e->sock.get());
        }
        std::int32_t countdown = 100;
        idle(*server_, &countdown);
        std::vector<unsigned> replied;
        while (const auto r = take(client_)) {
            EXPECT_EQ(*r, error_reply_of(make_query(id_of(*r), numbered("q", id_of(*r), ".test"), DNS_TYPE_A)));
            replied.push_back(id_of(*r));
        }
        EXPECT_EQ(replied, c.timed_out);
        std::vector<int> ages;
        for (const pending_request* e = pending().newest(); e != nullptr; e = e->older) ages.push_back(e->age);
        EXPECT_EQ(ages, c.remaining);
        // The sockets of the timed-out requests (ID 3 is the first of socks) are closed.
        for (const unsigned id : c.timed_out) EXPECT_TRUE(has_no_port(socks[3 - id])) << id;
    }
}

TEST_F(Dispatch, PurgeCountdown) {
    struct Case {
        const char* name;
        std::int32_t purge_time;
        int passes;
        std::size_t purges;
        std::int32_t countdown_after;
    };
    const Case cases[] = {
        {"60: every pass", 60, 5, 5, 1},
        {"119: every pass", 119, 5, 5, 1},
        {"120: every second pass", 120, 6, 3, 2},
        {"179: every second pass", 179, 5, 2, 1},
        {"180: every third pass", 180, 7, 2, 2},
        {"59: never", 59, 5, 0, -5},
        {"0: never", 0, 5, 0, -5},
        {"negative: never", -120, 5, 0, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir_ / "debug.log", "");
        config.purge_time = c.purge_time;
        std::int32_t countdown = config.purge_time / DNS_PURGE_DIVISOR;
        for (int i = 0; i < c.passes; ++i) idle(*server_, &countdown);
        EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), c.purges);
        EXPECT_EQ(countdown, c.countdown_after);
    }
}

TEST_F(Dispatch, PurgeRemovesStaleEntriesAndReloadsFromTheCurrentPurgeTime) {
    spit(dir_ / "hosts", "10.0.0.9 gate.lan\n");
    write_cache("fresh.test 192.0.2.1 " + now() + "\nstale.test 192.0.2.2 1000\n");
    config.purge_time = 120;
    std::int32_t countdown = config.purge_time / DNS_PURGE_DIVISOR;
    idle(*server_, &countdown);
    EXPECT_NE(cache().find("stale.test"), std::string::npos);
    // Changed while the countdown runs: the running countdown is kept, the next one uses it.
    config.purge_time = 60;
    idle(*server_, &countdown);
    EXPECT_EQ(cache().find("stale.test"), std::string::npos);
    EXPECT_EQ(cache().rfind("gate.lan 10.0.0.9 0\nfresh.test 192.0.2.1 ", 0), 0u) << cache();
    EXPECT_EQ(countdown, 1);
    idle(*server_, &countdown);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 2u);
}

TEST_F(Freshness, PurgeRunsUnderSteadyTraffic) {
    config.purge_time = 120;  // a purge every 2 seconds
    server_->set_purge_countdown(2);
    write_cache("old.test 192.0.2.1 " + at(-1000) + " 60\nnew.test 192.0.2.2 " + at() + " 60\n");
    // Two queries a second: no wait ever ends idle.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(deliver(client_, make_query(0x100 + i, "new.test", DNS_TYPE_A)), 0);
        clock_.advance(500);
    }
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u) << log();
    EXPECT_EQ(cache().find("old.test"), std::string::npos) << cache();
    EXPECT_NE(cache().find("new.test 192.0.2.2 "), std::string::npos) << cache();
    EXPECT_EQ(server_->purge_countdown(), 2);
}

TEST_F(Freshness, UnansweredRequestGetsItsErrorAfter240SecondsUnderTraffic) {
    write_cache("busy.test 192.0.2.1 " + at() + "\n");
    const bytes query = make_query(0x0600, "silent.test", DNS_TYPE_A);
    const forwarded f = forward(query);
    for (int second = 1; second <= 240; ++second) {
        clock_.advance(1000);
        deliver(client_, make_query(0x700 + second, "busy.test", DNS_TYPE_A));
        const auto hit = take(client_);
        ASSERT_TRUE(hit.has_value());
        ASSERT_EQ(id_of(*hit), 0x700u + second) << "second " << second;
    }
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().newest()->age, 240);
    clock_.advance(1000);
    deliver(client_, make_query(0x0800, "busy.test", DNS_TYPE_A));
    // The wake-up serves the sockets before the time-outs: the hit goes out first.
    EXPECT_EQ(id_of(take(client_).value()), 0x0800u);
    EXPECT_EQ(take(client_), error_reply_of(query));
    EXPECT_EQ(pending().size(), 0u);
    EXPECT_TRUE(has_no_port(f.sock));

    // Seconds that pass while the loop is busy elsewhere count all the same.
    const forwarded g = forward(make_query(0x0601, "silent.test", DNS_TYPE_A));
    clock_.advance(240'999);
    serve(daemon_sock_);
    EXPECT_EQ(pending().size(), 1u);
    clock_.advance(1);
    serve(daemon_sock_);
    EXPECT_EQ(pending().size(), 0u);
    EXPECT_TRUE(has_no_port(g.sock));
}

TEST_F(Freshness, ClockStepsKeepTheAgesOfTheEntries) {
    spit(dir_ / "hosts", "10.0.0.9 gate.lan\n");
    write_cache("fresh.test 192.0.2.1 " + at(-100) + " 300\nplain.test 192.0.2.2 " + at(-200) + "\n");
    const long steps[] = {1'000'000'000L / 2, -1'000'000'000L / 2 - 3'000'000L, 86'400L, -20L};
    for (const long step : steps) {
        SCOPED_TRACE(step);
        spit(dir_ / "debug.log", "");
        clock_.step(step);
        pass(0);
        EXPECT_NE(log().find("Wall clock stepped by " + std::to_string(step) + " seconds\n"), std::string::npos)
            << log();
        EXPECT_EQ(cache(), "gate.lan 10.0.0.9 0\nfresh.test 192.0.2.1 " + at(-100) + " 300\nplain.test 192.0.2.2 " +
                               at(-200) + "\n");
        deliver(client_, make_query(0x10, "fresh.test", DNS_TYPE_A));
        const auto reply = take(client_);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(ttl_of(*reply), 200u);
        EXPECT_TRUE(upstream_queries().empty());
    }
    // Below the threshold the clocks merely drift apart: no purge.
    spit(dir_ / "debug.log", "");
    clock_.step(DNS_CLOCK_STEP);
    pass(0);
    EXPECT_EQ(log().find("enter cache_purge()"), std::string::npos) << log();
}
}  // namespace
