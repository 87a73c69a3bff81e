// The router: the upstream list in force (resolv file or name_server), the domains'
// lists, attempts moving along a list, and the system log's lines about servers.
#include <gtest/gtest.h>

#include <string>

#include "base/system_log.h"
#include "conf/config.h"
#include "support/test_support.h"
#include "daemon/upstream_router.h"

namespace {

// Drives the router through made-up times counted from T0, so time-outs and down periods are
// tested without waiting. SetUp fills the global config, a test may change fields of it, and
// configure() then hands it to the router, so a change made after that call needs another one. A
// query is followed through an upstream_attempt: choose picks a server, asked records the choice
// in the attempt, and failed or answered reports the outcome. What the router writes to the system
// log lands in log_, where the tests search for its lines.
constexpr std::int64_t T0 = 5'000'000;

class UpstreamRouter : public ::testing::Test {
protected:
    void SetUp() override {
        conf_defaults();
        conf_copy_str("198.18.0.1,198.18.0.2", config.name_server);
        // Link detection is off unless a test turns it on, so the results do not hang on the state
        // of a real link.
        config.ppp_detect = 0;
        system_log_capture(&log_);
    }
    void TearDown() override {
        // The capture points into the fixture, so it has to be undone before log_ is destroyed.
        system_log_capture(nullptr);
        conf_defaults();
    }
    void configure() {
        router_.configure(
            config, [](const upstream_server& s) { return s.text == "198.18.0.66"; },
            [](const upstream_server& s) { return s.text.starts_with("198.18.200."); }, T0);
    }
    std::string servers(int list = UPSTREAM_MAIN) const { return upstream_list_text(router_.servers(list)); }

    scratch_dir dir_{"router"};
    std::string log_;
    upstream_router router_;
};

TEST_F(UpstreamRouter, ResolvFileReplacesNameServerWhileItNamesAny) {
    const std::string file = (dir_ / "resolv.conf").string();
    conf_copy_str(file.c_str(), config.resolv_file);
    configure();
    // The resolv file has not been written yet, so the list comes from name_server.
    EXPECT_EQ(servers(), "198.18.0.1, 198.18.0.2");
    EXPECT_NE(log_.find("upstream servers: 198.18.0.1, 198.18.0.2 (name_server; resolv_file " + file + " names none)"),
              std::string::npos)
        << log_;
    struct step {
        const char* name;
        const char* content;  // null: remove the file
        const char* servers;
        bool changed;
    };
    const step steps[] = {
        {"written", "nameserver 198.18.1.1\n", "198.18.1.1", true},
        {"the same again", "nameserver 198.18.1.1\n", "198.18.1.1", false},
        {"a new server", "nameserver 198.18.1.2\nnameserver 198.18.1.1\n", "198.18.1.2, 198.18.1.1", true},
        {"this machine's own refused", "nameserver 198.18.0.66\nnameserver 198.18.1.2\n", "198.18.1.2", true},
        {"emptied", "", "198.18.0.1, 198.18.0.2", true},
        {"written again", "nameserver fd00::1\n", "fd00::1", true},
        {"removed", nullptr, "198.18.0.1, 198.18.0.2", true},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.content) {
            // The text is written under another name and renamed over the file, so the router
            // meets either the old content or the whole new one.
            spit(file + ".new", s.content);
            fs::rename(file + ".new", file);
        } else {
            fs::remove(file);
        }
        // The time stays at T0 in every step, so a new file has to be noticed without the clock
        // moving on.
        EXPECT_EQ(router_.tick(T0), s.changed);
        EXPECT_EQ(servers(), s.servers);
    }
    EXPECT_NE(log_.find("upstream servers: 198.18.1.2, 198.18.1.1 (from resolv_file " + file + ")"), std::string::npos);
    EXPECT_NE(log_.find("nameserver 198.18.0.66 is an address of this machine"), std::string::npos);
}

TEST_F(UpstreamRouter, HealthOfAServerOutlivesAListChange) {
    const std::string file = (dir_ / "resolv.conf").string();
    conf_copy_str(file.c_str(), config.resolv_file);
    spit(file, "nameserver 198.18.1.1\nnameserver 198.18.1.2\n");
    configure();
    upstream_attempt a;
    router_.asked(a, router_.choose(a, T0), T0);
    EXPECT_EQ(a.server, 0);
    router_.failed(a, upstream_failure::timeout, T0 + 1000);
    EXPECT_NE(log_.find("upstream 198.18.1.1 does not answer: no answer within its time-out; passed over for 30 seconds"),
              std::string::npos);
    // The file is written again with a server in front: 198.18.1.1 stays down.
    spit(file, "nameserver 198.18.1.3\nnameserver 198.18.1.1\nnameserver 198.18.1.2\n");
    // The indices used below belong to the new list, so the test stops here if the file was not
    // taken up.
    ASSERT_TRUE(router_.tick(T0 + 1001));
    upstream_attempt b;
    router_.asked(b, router_.choose(b, T0 + 1002), T0 + 1002);
    EXPECT_EQ(b.server, 0);
    router_.failed(b, upstream_failure::refused, T0 + 1003);
    // The list is now .3, .1, .2. The first has just been refused in this attempt, and .1 timed
    // out at T0 + 1000, 4 ms ago of its 30 seconds, so the choice is index 2.
    const upstream_choice next = router_.choose(b, T0 + 1004);
    EXPECT_EQ(router_.servers(UPSTREAM_MAIN)[static_cast<std::size_t>(next.index)].text, "198.18.1.2");
    // An attempt made before the change no longer names a server: what it says is dropped.
    EXPECT_FALSE(router_.current(a));
}

TEST_F(UpstreamRouter, AttemptsMoveAlongTheListAndGiveUpAfterTheLastResort) {
    configure();
    upstream_attempt a;
    router_.asked(a, router_.choose(a, T0), T0);
    // No answer has been timed yet, so the deadline is the time of asking plus the fixed first
    // time-out.
    EXPECT_EQ(a.deadline_ms, T0 + UPSTREAM_FIRST_TIMEOUT_MS);
    router_.failed(a, upstream_failure::timeout, a.deadline_ms);
    const upstream_choice second = router_.choose(a, T0 + 1000);
    EXPECT_EQ(second.index, 1);
    router_.asked(a, second, T0 + 1000);
    router_.failed(a, upstream_failure::servfail, T0 + 1010);
    EXPECT_EQ(router_.choose(a, T0 + 1010).index, -1);  // both asked
    EXPECT_NE(log_.find("every upstream server is down"), std::string::npos);
    // A new query while both are down: the one that failed longest ago, once.
    upstream_attempt b;
    // The new attempt has asked nobody, so unlike the first one it still gets a server. Index 0
    // failed at its deadline, before index 1 failed at T0 + 1010.
    const upstream_choice resort = router_.choose(b, T0 + 2000);
    EXPECT_EQ(resort.index, 0);
    EXPECT_TRUE(resort.last_resort);
    router_.asked(b, resort, T0 + 2000);
    router_.answered(b, T0 + 2040);
    EXPECT_NE(log_.find("upstream 198.18.0.1 answers again"), std::string::npos);
    EXPECT_EQ(router_.timeout_ms(UPSTREAM_MAIN, 0), UPSTREAM_MIN_TIMEOUT_MS);  // 40 ms x 3, clamped
    // Both attempts asked this server: the first ran into the time-out, the second was answered,
    // which gives asked 2, answered 1, failed 1.
    EXPECT_NE(router_.stats_text().find("upstream 198.18.0.1 asked 2 answered 1 failed 1 (timeouts 1, SERVFAIL 0"),
              std::string::npos)
        << router_.stats_text();
    EXPECT_NE(router_.stats_text().find("upstream 198.18.0.2 asked 1 answered 0 failed 1 (timeouts 0, SERVFAIL 1"),
              std::string::npos);
}

TEST_F(UpstreamRouter, DomainsHaveListsOfTheirOwn) {
    // A comma separates entries; one with an equals sign starts a new domain, and one without adds
    // a server to the domain before it, so corp.example gets two servers.
    conf_copy_str("corp.example=198.18.200.1,198.18.5.1,lan=198.18.0.66,x.corp.example=198.18.6.1",
                  config.forward_zones);
    configure();
    EXPECT_EQ(router_.list_for("www.example.org"), UPSTREAM_MAIN);
    const int corp = router_.list_for("Mail.Corp.Example");
    // The value is used as a list number from here on, so a wrong one ends the test.
    ASSERT_EQ(corp, 0);
    EXPECT_EQ(servers(corp), "198.18.200.1, 198.18.5.1");
    // The name ends in corp.example too, but the longer domain wins. Its list is number 1 and not
    // 2 because lan, which stands between them, gets no list.
    EXPECT_EQ(router_.list_for("a.x.corp.example"), 1);
    // A domain whose only server is this machine's own is left out.
    EXPECT_EQ(router_.list_for("printer.lan"), UPSTREAM_MAIN);
    // The server on a local subnet is asked whatever the link; the other waits for it.
    EXPECT_FALSE(router_.needs_link(corp, 0));
    EXPECT_TRUE(router_.needs_link(corp, 1));
    EXPECT_TRUE(router_.needs_link(UPSTREAM_MAIN, 0));
    // Their health is their own.
    upstream_attempt a;
    // The list has to be set before choose, which takes it from the attempt; main_query below
    // leaves it alone and is served from the main list.
    a.list = corp;
    router_.asked(a, router_.choose(a, T0), T0);
    router_.failed(a, upstream_failure::timeout, T0 + 1000);
    upstream_attempt main_query;
    EXPECT_EQ(router_.choose(main_query, T0 + 1000).index, 0);
    upstream_attempt corp_query;
    corp_query.list = corp;
    // Server 0 of this list has only just failed, so a fresh query starts at 1, while the main
    // list above still starts at 0.
    EXPECT_EQ(router_.choose(corp_query, T0 + 1000).index, 1);
}

TEST_F(UpstreamRouter, InterfaceAsTheLinkIsWatched) {
    // The loopback interface serves as the link because it needs no set-up.
    conf_copy_str("lo", config.ppp_dev);
    config.ppp_detect = 1;
    configure();
    EXPECT_TRUE(router_.watches_interface());
    EXPECT_GE(router_.link_fd(), 0);
    // A path in ppp_dev names a file and not an interface, so the same router has to stop watching
    // when configured again.
    conf_copy_str("/var/run/ppp0.pid", config.ppp_dev);
    configure();
    EXPECT_FALSE(router_.watches_interface());
    conf_copy_str("lo", config.ppp_dev);
    // With detection off, even the name of an interface starts no watch.
    config.ppp_detect = 0;
    configure();
    EXPECT_FALSE(router_.watches_interface());
}

}  // namespace
