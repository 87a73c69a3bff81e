// The statistics line: every outcome of a query counted where it happens.
#include "daemon/server_test_fixture.h"

namespace {

using namespace daemon_test;

// The counters of the statistics line against a known sequence of every outcome, and the
// line itself with the system log's lines of the same run.
TEST_F(Dispatch, StatisticsCountEveryOutcome) {
    std::string syslog;
    system_log_capture(&syslog);
    write_cache("hit.test 192.0.2.1 " + now() + "\n");
    const bytes hit = make_query(1, "hit.test", DNS_TYPE_A);
    ASSERT_EQ(deliver(client_, hit), 0);
    ASSERT_TRUE(take(client_).has_value());
    ASSERT_EQ(deliver(client_, make_query(2, "1.2.0.192.in-addr.arpa", DNS_TYPE_PTR)), 0);
    ASSERT_TRUE(take(client_).has_value());

    const bytes miss = make_query(3, "miss.test", DNS_TYPE_A);
    const forwarded relayed = forward(miss);
    answer(relayed, make_answer(miss, 0, {a_record("192.0.2.3")}));
    ASSERT_TRUE(take(client_).has_value());

    const bytes aaaa = make_query(4, "six.test", DNS_TYPE_AAAA);
    const forwarded six = forward(aaaa);
    ASSERT_EQ(deliver(client_, aaaa), 0);  // a duplicate
    send_to_port(upstream_, with_id(make_answer(aaaa, 0, {}), (six.id + 1) & 0xFFFF), six.port);  // a wrong ID
    serve(six.sock);
    // A near miss on the request's own port: asked again over TCP.
    unique_fd six_tcp;
    ASSERT_FALSE(tcp_forwarded(&six_tcp).empty());
    forward(make_query(5, "text.test", TYPE_TXT));
    const forwarded looped = forward(make_query(6, "loop.test", DNS_TYPE_A));
    // The server's own query come back from its own address and port: a loop.
    deliver_from("127.0.0.1", looped.port, with_id(make_query(6, "loop.test", DNS_TYPE_A), looped.id));
    EXPECT_FALSE(take(upstream_).has_value());
    // The same ID from another port of this machine is a client's.
    EXPECT_EQ(pending().size(), 3u);

    ASSERT_EQ(deliver(client_, bytes(hit.begin(), hit.begin() + 5)), 0);         // malformed
    ASSERT_EQ(deliver(client_, make_answer(hit, 0, {a_record("192.0.2.9")})), 0);  // an answer on port 53
    deliver_from("198.51.100.7", 4000, hit);                                      // not local

    std::int32_t countdown = 1000000;
    for (int pass = 0; pass <= DNS_TIMEOUT_PASSES; ++pass) idle(*server_, &countdown);
    EXPECT_EQ(pending().size(), 0u);

    config.ppp_detect = 1;  // the link file is missing: down
    ASSERT_EQ(deliver(client_, make_query(7, "mail.test", TYPE_MX)), 0);
    ASSERT_EQ(deliver(client_, hit), 0);
    while (take(client_).has_value()) {
    }

    const dns_counters& c = server_->counters();
    EXPECT_EQ((std::vector<std::uint64_t>{c.queries_a, c.queries_aaaa, c.queries_ptr, c.queries_other, c.queries_udp}),
              (std::vector<std::uint64_t>{4, 2, 1, 2, 9}));
    EXPECT_EQ((std::vector<std::uint64_t>{c.hits, c.forwarded, c.relayed, c.duplicates, c.pending_most, c.avoided}),
              (std::vector<std::uint64_t>{3, 4, 1, 1, 3, 1}));
    EXPECT_EQ((std::vector<std::uint64_t>{c.refused_link_down, c.refused_timeout, c.refused_eviction,
                                          c.refused_socket, c.refused_upstream}),
              (std::vector<std::uint64_t>{1, 3, 0, 0, 0}));
    EXPECT_EQ((std::vector<std::uint64_t>{c.dropped_not_local, c.dropped_port53_answer, c.dropped_malformed,
                                          c.dropped_wrong_answer, c.dropped_loop}),
              (std::vector<std::uint64_t>{1, 1, 1, 1, 1}));

    // The silent upstream is said once for the three time-outs.
    EXPECT_EQ(count_of(syslog, "upstream 127.0.0.2 does not answer"), 1u) << syslog;
    syslog.clear();
    spit(dir_ / "debug.log", "");
    server_->log_statistics();
    const std::string line =
        "statistics: queries 9 (A 4, AAAA 2, PTR 1, other 2; UDP 9, TCP 0), hits 3, forwarded 4, relayed 1, refused 4 "
        "(link down 1, time-out 3, eviction 0, socket error 0, upstream refused 0), dropped 5 (not local 1, answer on "
        "port 53 1, malformed 1, wrong or forged answer 1, loop 1), duplicates 1, cache entries 2, pending 0 (at most "
        "3), upstream queries avoided while the link was down 1, blocked 0, local names 0, negative hits 0, hits by type: "
        "address 2, PTR 1, other 0, upstream queries saved by negative entries 0, upstream 127.0.0.2 asked 4 "
        "answered 1 failed 0 (timeouts 0, SERVFAIL 0, REFUSED 0, unreachable 0)";
    EXPECT_EQ(syslog, std::to_string(LOG_INFO) + ": " + line + "\n");
    EXPECT_NE(log().find(line + "\n"), std::string::npos);
    system_log_capture(nullptr);
}
}  // namespace
