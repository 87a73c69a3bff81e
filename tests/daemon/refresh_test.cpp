// Refreshes: a stale hit answered at once and refreshed once, large answers refreshed
// (with OPT), at most ten started in a second, none while the link is down, every outcome
// of a refresh, and hosts names never refreshed or replaced.
#include "daemon/server_test_fixture.h"

namespace {

using namespace daemon_test;

TEST_F(Freshness, StaleHitsAreAnsweredAtOnceAndRefreshedOnce) {
    write_cache("moved.test 192.0.2.1 " + at(-400) + " 300\n");
    // 50 clients ask at once.
    std::vector<unique_fd> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back(bound_socket("127.0.0.1", 0));
        const bytes q = make_query(0x300 + i, "moved.test", DNS_TYPE_A);
        ::sendto(clients.back().get(), q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&daemon_addr_),
                 sizeof daemon_addr_);
    }
    serve(daemon_sock_);
    for (int i = 0; i < 50; ++i) {
        const auto reply = take(clients[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ(id_of(*reply), 0x300u + i);
        EXPECT_EQ(address_of(*reply), "192.0.2.1");
        EXPECT_EQ(ttl_of(*reply), DNS_STALE_TTL);
    }
    const auto queries = upstream_queries();
    ASSERT_EQ(queries.size(), 1u);
    // The daemon's own question, from a socket of its own with an ID of its own, and its
    // OPT record (UDP size 1232, so that a large answer comes whole).
    EXPECT_EQ(queries[0].first, with_id(with_opt(make_query(0, "moved.test", DNS_TYPE_A)), id_of(queries[0].first)));
    EXPECT_NE(queries[0].second, 53);
    EXPECT_EQ(server_->refreshes(), 1u);
    // Another stale hit while the refresh is in flight: no second one.
    deliver(client_, make_query(0x400, "MOVED.test", DNS_TYPE_A));
    EXPECT_EQ(ttl_of(take(client_).value()), DNS_STALE_TTL);
    EXPECT_TRUE(upstream_queries().empty());

    answer_query(queries[0], 0, {{DNS_TYPE_CNAME, wire_name("cdn.test"), {0xC0, 0x0C}, 120},
                                 a_record("192.0.2.77", "cdn.test")});
    for (const unique_fd& c : clients) EXPECT_FALSE(take(c).has_value());
    EXPECT_EQ(datagrams_to_client(), 0u);
    EXPECT_EQ(server_->refreshes(), 0u);
    EXPECT_EQ(pending().size(), 0u);
    // The new address replaces the entry; the name's own CNAME is kept beside it.
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_GE(lines.size(), 2u) << cache();
    EXPECT_EQ(lines[lines.size() - 2], "moved.test 192.0.2.77 " + at() + " 120\n") << cache();
    EXPECT_EQ(lines.back(), "moved.test CNAME " + at() + " 120 cdn.test.\n") << cache();

    clock_.advance(20'000);
    deliver(client_, make_query(0x401, "moved.test", DNS_TYPE_A));
    const auto reply = take(client_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(address_of(*reply), "192.0.2.77");
    EXPECT_EQ(ttl_of(*reply), 100u);
    EXPECT_TRUE(upstream_queries().empty());

    // The purge keeps the newest address line only (and the CNAME line).
    cache_purge(server_->cache(), config.cache_file, config.hosts_file, config.purge_time);
    EXPECT_EQ(cache(), "moved.test 192.0.2.77 " + at(-20) + " 120\nmoved.test CNAME " + at(-20) + " 120 cdn.test.\n");
}

// A stale entry whose answer is over 512 bytes: the refresh asks with the daemon's UDP
// size, so the answer comes whole and replaces the entry (without OPT it would come back
// truncated, never be admitted, and every hit would ask again).
TEST_F(Freshness, LargeAnswersAreRefreshed) {
    write_cache("big.test 192.0.2.1 " + at(-400) + " 300\n");
    deliver(client_, make_query(0x500, "big.test", DNS_TYPE_A));
    EXPECT_EQ(address_of(take(client_).value()), "192.0.2.1");
    const auto queries = upstream_queries();
    ASSERT_EQ(queries.size(), 1u);
    const dns_edns asked = dns_read_edns(queries[0].first);
    EXPECT_EQ(asked.present, 1);
    EXPECT_EQ(asked.udp_size, DNS_EDNS_UDP_SIZE);
    EXPECT_EQ(asked.dnssec_ok, 0);
    // As many A records as a set holds after the question, then the upstream's own OPT record.
    std::vector<answer_record> records;
    for (int i = 0; i < CACHE_SET_MAX; ++i) records.push_back(a_record(("192.0.2." + std::to_string(100 + i)).c_str()));
    const bytes big = answer_to(queries[0].first, 0, records);
    ASSERT_GT(big.size(), 512u);
    const pending_request* const entry = pending().newest();
    ASSERT_NE(entry, nullptr);
    answer({entry->sock.get(), queries[0].second, id_of(queries[0].first)}, big);
    EXPECT_EQ(pending().size(), 0u);
    EXPECT_EQ(server_->refreshes(), 0u);
    // Every record is kept, one run.
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 1u + CACHE_SET_MAX) << cache();
    EXPECT_EQ(lines[1], "big.test 192.0.2.100 " + at() + " 300\n") << cache();
    EXPECT_EQ(lines.back(), "big.test 192.0.2." + std::to_string(100 + CACHE_SET_MAX - 1) + " " + at() + " 300\n");
    // They do not fit into 512 bytes: the reply to a client without EDNS is cut, it asks over TCP.
    const bytes again = make_query(0x501, "big.test", DNS_TYPE_A);
    deliver(client_, again);
    const bytes cut = take(client_).value();
    ASSERT_GE(cut.size(), 12u);
    EXPECT_EQ(cut[2] & 0x02, 0x02);  // TC
    EXPECT_EQ(cut[7], 0);            // ANCOUNT 0
    EXPECT_TRUE(upstream_queries().empty());
}

TEST_F(Freshness, AtMostTenRefreshesStartInAnySecond) {
    std::string lines;
    for (unsigned i = 0; i < 1000; ++i) lines += numbered("s", i, ".test") + " 192.0.2.1 " + at(-1000) + " 60\n";
    write_cache(lines);
    std::size_t answered = 0, refreshes = 0;
    const auto ask_all = [&](unsigned round) {
        for (unsigned i = 0; i < 1000; ++i) {
            deliver(client_, make_query(round * 1000 + i, numbered("s", i, ".test"), DNS_TYPE_A));
            if (take(client_)) ++answered;
            refreshes += upstream_queries().size();
            if (i % 100 == 99) clock_.advance(99);  // the 1000 queries take 990 ms
        }
    };
    ask_all(0);
    EXPECT_EQ(answered, 1000u);
    EXPECT_EQ(refreshes, 10u);
    EXPECT_EQ(server_->refreshes(), 10u);
    EXPECT_NE(log().find("put off: 10 started within a second\n"), std::string::npos);
    // The ten still in flight are not started again; ten others start once the second is over.
    clock_.advance(10);
    ask_all(1);
    EXPECT_EQ(answered, 2000u);
    EXPECT_EQ(refreshes, 20u);
    EXPECT_EQ(server_->refreshes(), 20u);
}

TEST_F(Freshness, NoRefreshWhileTheLinkIsDown) {
    config.ppp_detect = 1;  // and no link file
    write_cache("stale.test 192.0.2.1 " + at(-1000) + " 60\n");
    for (int i = 0; i < 20; ++i) {
        clock_.advance(1000);
        deliver(client_, make_query(0x500 + i, "stale.test", DNS_TYPE_A));
        const auto reply = take(client_);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(address_of(*reply), "192.0.2.1");
        EXPECT_EQ(ttl_of(*reply), DNS_STALE_TTL);
    }
    EXPECT_TRUE(upstream_queries().empty());
    EXPECT_EQ(pending().size(), 0u);
    // Up again: the next hit refreshes.
    spit(dir_ / "ppp0.pid", "77\n");
    deliver(client_, make_query(0x600, "stale.test", DNS_TYPE_A));
    EXPECT_TRUE(take(client_).has_value());
    EXPECT_EQ(upstream_queries().size(), 1u);
}

TEST_F(Freshness, RefreshOutcomes) {
    struct Case {
        const char* what;
        unsigned rcode;
        std::vector<answer_record> records;
        bool answer;     // false: the upstream stays silent
        bool served;     // the next query is a hit
        const char* ip;  // its address
    };
    const Case cases[] = {
        {"new address", 0, {a_record("192.0.2.8")}, true, true, "192.0.2.8"},
        {"NXDOMAIN: the entry ends", 3, {}, true, false, nullptr},
        {"SERVFAIL: the entry stays", 2, {}, true, true, "192.0.2.1"},
        {"no address: the entry stays", 0, {}, true, true, "192.0.2.1"},
        {"time-out: the entry stays", 0, {}, false, true, "192.0.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pending().clear();
        clock_.advance(2000);
        const std::string stale = "gone.test 192.0.2.1 " + at(-1000) + " 60\n";
        write_cache(stale);
        deliver(client_, make_query(0x700, "gone.test", DNS_TYPE_A));
        ASSERT_TRUE(take(client_).has_value());
        const auto queries = upstream_queries();
        ASSERT_EQ(queries.size(), 1u);
        if (c.answer) {
            answer_query(queries[0], c.rcode, c.records);
        } else {
            pass(241'000);
            EXPECT_NE(log().find("Refresh of gone.test ended without an answer\n"), std::string::npos);
        }
        EXPECT_EQ(datagrams_to_client(), 0u);  // a refresh has no client
        EXPECT_EQ(pending().size(), 0u);
        EXPECT_EQ(server_->refreshes(), 0u);
        if (!c.served) {
            EXPECT_EQ(lines_of(cache()).back(), "gone.test - " + at() + "\n") << cache();
        } else if (std::string(c.ip) == "192.0.2.1") {
            EXPECT_EQ(cache(), stale);
        }

        clock_.advance(10);
        deliver(client_, make_query(0x701, "gone.test", DNS_TYPE_A));
        if (c.served) {
            const auto reply = take(client_);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(address_of(*reply), c.ip);
            // A stale entry that stayed is refreshed again; that refresh times out.
            upstream_queries();
            pass(241'000);
            EXPECT_EQ(server_->refreshes(), 0u);
        } else {
            EXPECT_FALSE(take(client_).has_value());  // a miss: forwarded
            EXPECT_EQ(pending().size(), 1u);
            EXPECT_EQ(pending().newest()->client.id, 0x701u);
            // Its answer is appended again, and the purge leaves that line alone.
            const auto forwarded_miss = upstream_queries();
            ASSERT_EQ(forwarded_miss.size(), 1u);
            answer_query(forwarded_miss[0], 0, {a_record("192.0.2.9")});
            EXPECT_TRUE(take(client_).has_value());
            cache_purge(server_->cache(), config.cache_file, config.hosts_file, config.purge_time);
            EXPECT_EQ(cache(), "gone.test 192.0.2.9 " + at() + " 300\n");
        }
    }
}

TEST_F(Freshness, HostsNamesAreNeverRefreshedOrReplaced) {
    spit(dir_ / "hosts", "10.0.0.9 gate.lan\n");
    write_cache("gate.lan 192.0.2.1 " + at(-1000) + " 60\n");
    cache_purge(server_->cache(), config.cache_file, config.hosts_file, config.purge_time);
    server_->local().read_hosts(config.hosts_file, false);  // as the server's purges do
    // A line appended by hand behind the hosts entry, stale and with a TTL.
    spit(dir_ / "cache", cache() + "gate.lan 192.0.2.2 " + at(-1000) + " 60\n");
    for (int i = 0; i < 3; ++i) {
        clock_.advance(2000);
        deliver(client_, make_query(0x800 + i, "GATE.lan", DNS_TYPE_A));
        const auto reply = take(client_);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(address_of(*reply), "10.0.0.9");
        EXPECT_EQ(ttl_of(*reply), REPLY_TTL);
    }
    EXPECT_TRUE(upstream_queries().empty());
    const std::string before = cache();
    server_->cache().replace(config.cache_file, "gate.lan", "192.0.2.3", 60);
    server_->cache().replace(config.cache_file, "gate.lan", nullptr, 0);
    EXPECT_EQ(cache(), before);
}
}  // namespace
