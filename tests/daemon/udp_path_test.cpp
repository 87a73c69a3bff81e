// The UDP path: a miss leaves from a fresh socket with a fresh ID, which answers are taken
// (sources, ports, IDs, near misses moved to TCP), relaying and caching, duplicates and
// joins, the bound on the pending list and its eviction, error replies to every waiting
// client, a query that comes back from the upstream, unreadable queries, answers sent to
// port 53, datagrams over 512 bytes, and names escaped in the log.
#include "daemon/server_test_fixture.h"

namespace {

using namespace daemon_test;

TEST_F(Dispatch, EachMissLeavesFromAFreshSocketWithAFreshId) {
    write_cache("");
    std::set<int> ports;
    std::set<unsigned> ids;
    unsigned same_as_client = 0;
    for (unsigned i = 0; i < 16; ++i) {
        const bytes query = make_query(0x0A00 + i, numbered("m", i, ".fwd.test"), DNS_TYPE_A);
        const forwarded f = forward(query);
        ASSERT_GE(f.sock, 0);
        EXPECT_NE(f.sock, daemon_sock_);
        ports.insert(f.port);
        ids.insert(f.id);
        if (f.id == id_of(query)) ++same_as_client;
        EXPECT_NE(log().find("Forwarded with id: " + std::to_string(f.id) + " from port: " + std::to_string(f.port) +
                             "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(ports.size(), 16u);  // one socket, and so one port, per request
    EXPECT_EQ(ports.count(53), 0u);
    EXPECT_GT(ids.size(), 1u);  // drawn at random: sixteen equal IDs would be a 2^-60 chance
    EXPECT_LT(same_as_client, 16u);
    EXPECT_EQ(pending().size(), 16u);
}

TEST_F(Dispatch, OnlyTheRightAnswerIsAccepted) {
    enum class way { from_upstream, from_another_address, from_another_port, handled_from };
    struct Case {
        const char* name;
        way how;
        const char* source;  // for handled_from: the sender the record claims
        int source_port;
        int id_change;       // XOR applied to the forwarded ID
        const char* question;
        unsigned qtype;
        bool qr;
        const char* line;    // the drop's log line, or null: the kernel never delivers it
        bool near_miss;      // from the upstream's port 53: the request asks again
    };
    const Case cases[] = {
        {"wrong ID", way::from_upstream, nullptr, 0, 1, "www.fwd.test", DNS_TYPE_A, true,
         "Dropping answer from 127.0.0.2 port 53: wrong ID\n", true},
        {"ID off in the high byte", way::from_upstream, nullptr, 0, 0x8000, "www.fwd.test", DNS_TYPE_A, true,
         "Dropping answer from 127.0.0.2 port 53: wrong ID\n", true},
        {"another name", way::from_upstream, nullptr, 0, 0, "b.fwd.test", DNS_TYPE_A, true,
         "Dropping answer from 127.0.0.2 port 53: question differs\n", true},
        {"another type", way::from_upstream, nullptr, 0, 0, "www.fwd.test", DNS_TYPE_AAAA, true,
         "Dropping answer from 127.0.0.2 port 53: question differs\n", true},
        {"a query, not an answer", way::from_upstream, nullptr, 0, 0, "www.fwd.test", DNS_TYPE_A, false,
         "Dropping answer from 127.0.0.2 port 53: not an answer\n", false},
        {"from another address", way::from_another_address, nullptr, 0, 0, "www.fwd.test", DNS_TYPE_A, true, nullptr, false},
        {"from another port", way::from_another_port, nullptr, 0, 0, "www.fwd.test", DNS_TYPE_A, true, nullptr, false},
        {"record from another address", way::handled_from, "127.0.0.3", 53, 0, "www.fwd.test", DNS_TYPE_A, true,
         "Dropping answer from 127.0.0.3 port 53: wrong source\n", false},
        {"record from another port", way::handled_from, "127.0.0.2", 5353, 0, "www.fwd.test", DNS_TYPE_A, true,
         "Dropping answer from 127.0.0.2 port 5353: wrong source\n", false},
    };
    unsigned client_id = 0x0C00;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending().clear();
        // Past the near misses of the case before: misses go over UDP again.
        clock_.advance(DNS_NEAR_MISS_WINDOW_MS + DNS_MISSES_OVER_TCP_MS);
        write_cache("");
        spit(dir_ / "debug.log", "");
        const bytes query = make_query(++client_id, "www.fwd.test", DNS_TYPE_A);
        const forwarded f = forward(query);
        ASSERT_GE(f.sock, 0);

        bytes forged = make_answer(make_query(f.id ^ static_cast<unsigned>(c.id_change), c.question, c.qtype), 0,
                                   {a_record("6.6.6.6")});
        if (!c.qr) forged[2] = static_cast<std::uint8_t>(forged[2] & 0x7F);
        switch (c.how) {
            case way::from_upstream: send_to_port(upstream_, forged, f.port); break;
            case way::from_another_address: send_to_port(wrong_addr_, forged, f.port); break;
            case way::from_another_port: send_to_port(wrong_port_, forged, f.port); break;
            case way::handled_from: {
                ASSERT_NE(pending().newest(), nullptr);
                dns_batch batch = server_->begin_batch();
                server_->on_answer(batch, pending().newest(), {forged, net_address::ipv4(ipv4(c.source), c.source_port)});
                server_->end_batch(batch);
                break;
            }
        }
        serve(f.sock);
        // Dropped: nothing relayed or cached, and the request keeps waiting.
        EXPECT_FALSE(take(client_).has_value());
        EXPECT_EQ(pending().size(), 1u);
        EXPECT_EQ(cache(), "");
        const std::string text = log();
        if (c.line) {
            EXPECT_EQ(count_of(text, c.line), 1u) << text;
        } else {
            EXPECT_EQ(text.find("Dropping answer"), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("Replying with answer"), std::string::npos);
        const std::string again = "Answer forged on port " + std::to_string(f.port) + ", asking again over TCP\n";
        EXPECT_EQ(count_of(text, again), c.near_miss ? 1u : 0u) << text;
        EXPECT_FALSE(take(upstream_).has_value());  // never again over UDP
        const bytes real = make_answer(query, 0, {a_record("192.0.2.15")});
        if (c.near_miss) {
            // The port is given up (closed): the query goes again over TCP with another ID,
            // and the answer there is relayed with the client's ID and cached.
            EXPECT_TRUE(has_no_port(f.sock));
            unique_fd conn;
            const bytes resent = tcp_forwarded(&conn);
            ASSERT_FALSE(resent.empty()) << log();
            ASSERT_NE(pending().newest(), nullptr);
            const unsigned id = pending().newest()->forwarded_id;
            EXPECT_EQ(resent, with_id(query, id));
            EXPECT_NE(id, f.id);
            tcp_answer(conn, with_id(real, id));
            EXPECT_NE(log().find("Replying with answer over TCP from 127.0.0.2\n"), std::string::npos) << log();
        } else {
            EXPECT_FALSE(has_no_port(f.sock));
            // Then the real answer: relayed with the client's ID, cached, the request ended.
            answer(f, real);
            EXPECT_TRUE(has_no_port(f.sock));
            EXPECT_NE(log().find("Replying with answer from 127.0.0.2\n"), std::string::npos);
        }
        const auto relayed = take(client_);
        ASSERT_TRUE(relayed.has_value()) << log();
        EXPECT_EQ(*relayed, real);
        EXPECT_EQ(pending().size(), 0u);
        EXPECT_EQ(server_->tcp_forwards().size(), 0u);
        EXPECT_EQ(cache().find("6.6.6."), std::string::npos);
        EXPECT_EQ(cache().rfind("www.fwd.test 192.0.2.15 ", 0), 0u) << cache();
    }
}

TEST_F(Dispatch, UpstreamAnswers) {
    const bytes ptr_owner = wire_name("7.2.0.192.in-addr.arpa");
    struct Case {
        const char* name;
        const char* qname;
        unsigned qtype;
        const char* answer_qname;  // the question as the answer spells it
        unsigned rcode;
        std::vector<answer_record> records;
        const char* cached_ip;  // the first field after qname on the cache line (an address, or PTR), or null
        unsigned lines = 1;     // of the RRset kept: every record (and the name's own CNAME line)
    };
    const Case cases[] = {
        {"A answer", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0, {a_record("192.0.2.10")}, "192.0.2.10"},
        // The chain has moved on to the CNAME's target: an A for the alias does not count.
        {"CNAME, then an A for the alias", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {{DNS_TYPE_CNAME, wire_name("target.fwd.test")}, a_record("6.6.6.3")}, nullptr},
        {"CNAME, then an A for its target", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {{DNS_TYPE_CNAME, wire_name("target.fwd.test")}, a_record("192.0.2.11", "target.fwd.test")}, "192.0.2.11", 2},
        {"CNAME chain to the final address", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {a_record("6.6.6.1", "unrelated.test"),
          {DNS_TYPE_CNAME, wire_name("mid.fwd.test"), wire_name("www.fwd.test")},
          {DNS_TYPE_CNAME, wire_name("end.fwd.test"), wire_name("mid.fwd.test")},
          a_record("192.0.2.50", "end.fwd.test")},
         "192.0.2.50", 2},
        {"A for another owner only", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {a_record("6.6.6.2", "www.bank.example")}, nullptr},
        {"other case in the answer's question", "www.fwd.test", DNS_TYPE_A, "WwW.FwD.tEsT", 0,
         {a_record("192.0.2.51")}, "192.0.2.51"},
        {"two A records", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {a_record("192.0.2.12"), a_record("192.0.2.13")}, "192.0.2.12", 2},
        {"RCODE 3", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 3, {}, nullptr},
        {"RCODE 2 with an address", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 2, {a_record("192.0.2.14")}, nullptr},
        {"no record", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0, {}, nullptr},
        {"CNAME only", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {{DNS_TYPE_CNAME, wire_name("target.fwd.test")}}, nullptr},
        {"AAAA answer", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0, {{DNS_TYPE_AAAA, bytes(16, 0x20)}},
         "2020:2020:2020:2020:2020:2020:2020:2020"},
        {"AAAA answer, canonical text", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0,
         {aaaa_record("2001:DB8:0:0:1:0:0:1"), aaaa_record("2001:db8::2")}, "2001:db8::1:0:0:1", 2},
        {"AAAA through a CNAME chain", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0,
         {aaaa_record("fd00::66", "unrelated.test"), {DNS_TYPE_CNAME, wire_name("end.fwd.test")},
          aaaa_record("fd00::bad"), aaaa_record("fd00::50", "end.fwd.test")},
         "fd00::50", 2},
        {"AAAA with 4 bytes of data", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0,
         {{DNS_TYPE_AAAA, bytes(4, 1)}}, nullptr},
        {"AAAA answer, RCODE 2", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 2, {aaaa_record("fd00::1")}, nullptr},
        {"A question, AAAA-only answer", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0, {aaaa_record("fd00::2")},
         nullptr},
        {"AAAA question, A-only answer", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0, {a_record("192.0.2.16")},
         nullptr},
        {"PTR answer naming a host", "7.2.0.192.in-addr.arpa", DNS_TYPE_PTR, "7.2.0.192.in-addr.arpa", 0,
         {{DNS_TYPE_PTR, wire_name("www.bank.example")}}, "PTR"},
        {"PTR answer with an A record beside: no address entry", "7.2.0.192.in-addr.arpa", DNS_TYPE_PTR,
         "7.2.0.192.in-addr.arpa", 0,
         {{DNS_TYPE_PTR, wire_name("www.bank.example")}, a_record("192.0.2.7", "www.bank.example")}, "PTR"},
    };
    unsigned id = 0x0100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending().clear();
        write_cache("");
        spit(dir_ / "debug.log", "");
        const bytes query = make_query(++id, c.qname, c.qtype);
        const forwarded f = forward(query);
        ASSERT_EQ(pending().size(), 1u);

        const bytes reply = make_answer(make_query(id, c.answer_qname, c.qtype), c.rcode, c.records);
        answer(f, reply);
        const auto relayed = take(client_);
        ASSERT_TRUE(relayed.has_value()) << log();
        EXPECT_EQ(*relayed, reply);  // the upstream's bytes with the client's ID
        EXPECT_EQ(pending().size(), 0u);
        EXPECT_TRUE(has_no_port(f.sock));
        EXPECT_NE(log().find("Found query in list\n"), std::string::npos);
        EXPECT_NE(log().find("Replying with answer from 127.0.0.2\n"), std::string::npos) << log();
        if (c.cached_ip) {
            EXPECT_EQ(cache().rfind(std::string(c.qname) + " " + c.cached_ip + " ", 0), 0u) << cache();
            EXPECT_EQ(count_of(cache(), "\n"), c.lines) << cache();
            EXPECT_EQ(count_of(cache(), std::string(c.qname) + " "), c.lines) << cache();
            EXPECT_NE(log().find(std::string("Cache append: ") + c.qname + " ----> "), std::string::npos) << log();
        } else {
            EXPECT_EQ(cache(), "");
            EXPECT_EQ(log().find("Cache append"), std::string::npos);
        }
    }
}

TEST_F(Dispatch, DuplicatesAreTheSameClientsRepeats) {
    write_cache("cached.test 10.0.0.5 " + now() + "\n");
    const bytes query = make_query(0x0200, "dup.test", DNS_TYPE_A);
    const forwarded first = forward(query);
    spit(dir_ / "debug.log", "");
    ASSERT_EQ(deliver(client_, query), 0);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_FALSE(take(client_).has_value());
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().newest()->age, 0);
    const std::string text = log();
    EXPECT_NE(text.find("Found query in list\n"), std::string::npos) << text;
    EXPECT_LT(text.find("Found query in list\n"), text.find("Duplicate query\n"));

    // The same ID from another port of the same address, for another question: a new
    // request, forwarded from its own socket. The same query from another address joins
    // the first request: nothing is forwarded.
    const unique_fd other_port{bound_socket("127.0.0.1", 0)};
    const unique_fd other_addr{bound_socket("127.0.0.4", 0)};
    const bytes query_b = make_query(0x0200, "other.test", DNS_TYPE_A);
    const forwarded second = forward(query_b, other_port);
    EXPECT_NE(second.port, first.port);
    spit(dir_ / "debug.log", "");
    ASSERT_EQ(deliver(other_addr, query), 0);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_EQ(pending().size(), 2u);
    EXPECT_EQ(count_of(log(), "Joined pending request (id: 512)\n"), 1u) << log();
    // Asked again, the joined client is a duplicate too.
    ASSERT_EQ(deliver(other_addr, query), 0);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_EQ(count_of(log(), "Duplicate query\n"), 1u) << log();

    // A cached name asked with the same ID by yet another client is answered at once.
    const unique_fd fourth{bound_socket("127.0.0.5", 0)};
    const bytes hit = make_query(0x0200, "cached.test", DNS_TYPE_A);
    ASSERT_EQ(deliver(fourth, hit), 0);
    const auto hit_reply = take(fourth);
    ASSERT_TRUE(hit_reply.has_value());
    EXPECT_EQ(id_of(*hit_reply), 0x0200u);
    EXPECT_EQ(hit_reply->back(), 5);

    // Every request gets its own answer, in whatever order they come; the joined client
    // gets the first one's.
    const bytes answer_1 = make_answer(query, 0, {a_record("192.0.2.21")});
    const bytes answer_2 = make_answer(query_b, 0, {a_record("192.0.2.22")});
    answer(second, answer_2);
    answer(first, answer_1);
    EXPECT_EQ(take(client_), answer_1);
    EXPECT_EQ(take(other_addr), answer_1);
    EXPECT_EQ(take(other_port), answer_2);
    EXPECT_FALSE(take(client_).has_value());
    EXPECT_FALSE(take(other_port).has_value());
    EXPECT_FALSE(take(other_addr).has_value());
    EXPECT_EQ(pending().size(), 0u);
}

// The kernel may give a forwarding port to a new query while an answer to the query that
// had it before is still on its way. That answer, with the ended query's ID, is dropped
// without counting as a near miss (a forger would have had to guess that ID too); once
// DNS_LATE_ANSWER_MS have passed it is one again.
TEST_F(Dispatch, ALateAnswerOnAPortGivenAgainIsNoNearMiss) {
    write_cache("");
    const bytes first_query = make_query(0x0d01, "first.late.test", DNS_TYPE_A);
    const bytes first_answer = make_answer(first_query, 0, {a_record("192.0.2.1")});
    const forwarded first = forward(first_query);
    ASSERT_GT(first.port, 0);
    answer(first, first_answer);
    ASSERT_TRUE(take(client_).has_value());
    // Only that port is left for the kernel to give (in this test's own namespace).
    const std::string range_file = "/proc/sys/net/ipv4/ip_local_port_range";
    struct restore {
        std::string file, text;
        ~restore() { spit(file, text); }
    } saved{range_file, slurp(range_file)};
    spit(range_file, std::to_string(first.port) + " " + std::to_string(first.port) + "\n");

    const bytes query = make_query(0x0d02, "second.late.test", DNS_TYPE_A);
    const forwarded second = forward(query);
    ASSERT_EQ(second.port, first.port);
    if (second.id == first.id) GTEST_SKIP() << "the two IDs met by chance";
    spit(dir_ / "debug.log", "");
    const std::string again = "Answer forged on port " + std::to_string(second.port) + ", asking again over TCP\n";
    // The first query's answer once more (the upstream sent it twice): dropped, no near miss.
    send_to_port(upstream_, with_id(first_answer, first.id), second.port);
    serve(second.sock);
    EXPECT_EQ(count_of(log(), "Dropping answer from 127.0.0.2 port 53: wrong ID\n"), 1u) << log();
    EXPECT_EQ(count_of(log(), again), 0u) << log();
    EXPECT_FALSE(take(client_).has_value());
    EXPECT_EQ(server_->tcp_forwards().size(), 0u);
    const bytes real = make_answer(query, 0, {a_record("192.0.2.2")});
    answer(second, real);
    EXPECT_EQ(take(client_), real);

    // Past DNS_LATE_ANSWER_MS the second query's answer again is a near miss on the third.
    const forwarded third = forward(make_query(0x0d03, "third.late.test", DNS_TYPE_A));
    ASSERT_EQ(third.port, first.port);
    clock_.advance(DNS_LATE_ANSWER_MS + 1);
    send_to_port(upstream_, with_id(real, second.id), third.port);
    serve(third.sock);
    EXPECT_EQ(count_of(log(), again), 1u) << log();
    pending().clear();
}

TEST_F(Dispatch, AFullListEvictsFromTheAddressThatHoldsTheMost) {
    write_cache("");
    config.debug_file[0] = '\0';  // the dump of a full list for every query would take long
    ASSERT_EQ(server_->pending_bound(), PENDING_MAX);
    const unique_fd a{bound_socket("127.0.0.4", 0)}, b{bound_socket("127.0.0.5", 0)},
        c{bound_socket("127.0.0.6", 0)}, d{bound_socket("127.0.0.7", 0)}, e{bound_socket("127.0.0.8", 0)},
        f{bound_socket("127.0.0.9", 0)};
    const std::size_t before = open_descriptors();
    unsigned id = 0;
    std::vector<unsigned> ids_of_a;
    auto miss = [&](const unique_fd& from) {
        const unsigned this_id = id++;
        deliver(from, make_query(this_id, numbered("q", this_id, ".evict.test"), DNS_TYPE_A));
        EXPECT_TRUE(take(upstream_).has_value()) << this_id;
        return this_id;
    };
    // The oldest requests are e's; a holds a quarter of the list, the others less.
    for (int i = 0; i < 3; ++i) miss(e);
    for (const unique_fd* from : {&b, &c, &d})
        for (int i = 0; i < 255; ++i) miss(*from);
    for (int i = 0; i < 256; ++i) ids_of_a.push_back(miss(a));
    ASSERT_EQ(pending().size(), PENDING_MAX);
    EXPECT_EQ(open_descriptors(), before + PENDING_MAX);
    EXPECT_EQ(pending().held_by(ipv4("127.0.0.4")), 256u);
    EXPECT_FALSE(take(a).has_value());

    struct Step {
        const char* name;
        const unique_fd* from;
        std::size_t evicted;  // index into ids_of_a of the request given up
    };
    set_text(config.debug_file, (dir_ / "debug.log").string());
    const Step steps[] = {
        // Beyond its quarter, a's own oldest goes, though e's are older.
        {"a beyond its share", &a, 0},
        // The list full, from an address that holds nothing: the oldest of a, which holds most.
        {"a full list", &f, 1},
    };
    std::string syslog;
    system_log_capture(&syslog);
    // Every request younger than the floor: their answers are likely on the way, so the
    // new miss is refused at once and nothing is given up.
    clock_.advance(PENDING_EVICT_FLOOR_MS - 1);
    const bytes young = make_query(9999, "young.evict.test", DNS_TYPE_A);
    deliver(f, young);
    EXPECT_EQ(take(f), error_reply_of(young));
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_FALSE(take(a).has_value());
    EXPECT_EQ(pending().size(), PENDING_MAX);
    EXPECT_EQ(server_->counters().refused_eviction, 1u);
    clock_.advance(1);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        spit(dir_ / "debug.log", "");
        const unsigned victim = ids_of_a[step.evicted];
        const unsigned newest = miss(*step.from);
        EXPECT_EQ(take(a), error_reply_of(make_query(victim, numbered("q", victim, ".evict.test"), DNS_TYPE_A)));
        EXPECT_FALSE(take(a).has_value());
        EXPECT_EQ(pending().size(), PENDING_MAX);
        EXPECT_EQ(pending().oldest()->client.id, 0u);
        EXPECT_EQ(pending().newest()->client.id, newest);
        EXPECT_EQ(open_descriptors(), before + PENDING_MAX);
        EXPECT_NE(log().find("Pending list full, dropping the oldest request (id: " + std::to_string(victim) + ")\n"),
                  std::string::npos)
            << log();
    }
    EXPECT_FALSE(take(e).has_value());
    EXPECT_EQ(pending().held_by(ipv4("127.0.0.4")), 255u);
    // The system log says it once a minute, not once per eviction; the statistics count each.
    system_log_capture(nullptr);
    EXPECT_EQ(syslog, std::to_string(LOG_WARNING) +
                          ": the pending list is full (1024 requests): the oldest are refused to make room\n");
    EXPECT_EQ(server_->counters().refused_eviction, 3u);
    pending().clear();
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Dispatch, JoiningCountsAgainstTheClientThatJoins) {
    write_cache("");
    server_->limit_pending(4);  // a quarter: one place
    const unique_fd a{bound_socket("127.0.0.4", 0)}, b{bound_socket("127.0.0.5", 0)},
        c{bound_socket("127.0.0.6", 0)};
    const bytes q1 = make_query(1, "one.share.test", DNS_TYPE_A), q2 = make_query(2, "two.share.test", DNS_TYPE_A),
                q3 = make_query(3, "three.share.test", DNS_TYPE_A), q4 = make_query(4, "four.share.test", DNS_TYPE_A);
    forward(q1, a);
    forward(q2, a);
    const forwarded third = forward(q3, b);
    forward(q4, c);
    ASSERT_EQ(pending().size(), 4u);  // full
    clock_.advance(PENDING_EVICT_FLOOR_MS);  // old enough to be given up
    // a joins b's request: a, beyond its quarter, gives up its places, oldest first, until
    // the join leaves it within its quarter; nothing is forwarded.
    const bytes q3_from_a = with_id(q3, 33);
    deliver(a, q3_from_a);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_EQ(take(a), error_reply_of(q1));
    EXPECT_EQ(take(a), error_reply_of(q2));
    EXPECT_EQ(pending().size(), 2u);
    EXPECT_EQ(pending().held_by(ipv4("127.0.0.4")), 1u);
    EXPECT_EQ(pending().held_by(ipv4("127.0.0.5")), 1u);
    // With room again a joins nothing more than its quarter: another join swaps its place.
    const bytes q4_from_a = with_id(q4, 44);
    deliver(a, q4_from_a);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_EQ(take(a), error_reply_of(q3_from_a));
    EXPECT_EQ(pending().held_by(ipv4("127.0.0.4")), 1u);
    deliver(a, q3_from_a);
    EXPECT_EQ(take(a), error_reply_of(q4_from_a));
    // The answer goes to both, each with its own ID.
    const bytes real = make_answer(q3, 0, {a_record("192.0.2.3")});
    answer(third, real);
    EXPECT_EQ(take(b), real);
    EXPECT_EQ(take(a), with_id(real, 33));
    EXPECT_EQ(pending().held_by(ipv4("127.0.0.4")), 0u);
    EXPECT_EQ(pending().held_by(ipv4("127.0.0.5")), 0u);
}

TEST_F(Dispatch, OneForwardPerQuestion) {
    write_cache("");
    const bytes query = make_query(0x100, "same.join.test", DNS_TYPE_A);
    const forwarded first = forward(query);
    // 63 more clients, each on an address of its own, join; a 65th gets a forward of its own.
    std::vector<unique_fd> clients;
    for (unsigned i = 0; i < PENDING_WAITERS_MAX; ++i) {
        clients.emplace_back(bound_socket(("127.0.1." + std::to_string(i + 1)).c_str(), 0));
        ASSERT_GE(clients.back().get(), 0);
    }
    for (unsigned i = 0; i + 1 < PENDING_WAITERS_MAX; ++i) {
        deliver(clients[i], with_id(query, 0x200 + i));
        EXPECT_FALSE(take(upstream_).has_value()) << i;
    }
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().newest()->waiting(), PENDING_WAITERS_MAX);
    const forwarded own = forward(with_id(query, 0x300), clients.back());
    EXPECT_NE(own.port, first.port);
    EXPECT_EQ(pending().size(), 2u);

    // What differs only in a flag or in the EDNS record is another question.
    const bytes no_rd = make_query(0x101, "same.join.test", DNS_TYPE_A, 0x0000);
    bytes with_edns = with_id(query, 0x102);
    with_edns[11] = 1;  // ARCOUNT
    for (const std::uint8_t byte : {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}) with_edns.push_back(byte);
    forward(no_rd);
    forward(with_edns);
    EXPECT_EQ(pending().size(), 4u);

    // The answer goes to every waiting client with its own ID, from the request's socket.
    const bytes real = make_answer(query, 0, {a_record("192.0.2.64")});
    answer(first, real);
    EXPECT_EQ(take(client_), real);
    for (unsigned i = 0; i + 1 < PENDING_WAITERS_MAX; ++i) EXPECT_EQ(take(clients[i]), with_id(real, 0x200 + i)) << i;
    EXPECT_FALSE(take(client_).has_value());
    EXPECT_FALSE(take(clients.back()).has_value());
    EXPECT_EQ(pending().size(), 3u);
    EXPECT_EQ(count_of(cache(), "same.join.test 192.0.2.64 "), 1u) << cache();
}

TEST_F(Dispatch, OneHostAskingAgainAndAgainMakesOneForward) {
    write_cache("");
    config.debug_file[0] = '\0';
    // 100 IDs from one address and port: the first is forwarded, 63 join it, and then each
    // new one takes the place of the host's oldest, which gets the error reply.
    const bytes query = make_query(0, "many.join.test", DNS_TYPE_A);
    const forwarded f = forward(query);
    for (unsigned id = 1; id < 100; ++id) deliver(client_, with_id(query, id));
    EXPECT_FALSE(take(upstream_).has_value());
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().newest()->waiting(), PENDING_WAITERS_MAX);
    for (unsigned id = 0; id < 100 - PENDING_WAITERS_MAX; ++id) EXPECT_EQ(take(client_), error_reply_of(with_id(query, id)));
    const bytes real = make_answer(query, 0, {a_record("192.0.2.100")});
    answer(f, real);
    std::set<unsigned> answered;
    while (const auto got = take(client_)) {
        EXPECT_EQ(*got, with_id(real, id_of(*got)));
        answered.insert(id_of(*got));
    }
    EXPECT_EQ(answered.size(), PENDING_WAITERS_MAX);
    EXPECT_EQ(*answered.begin(), 100 - PENDING_WAITERS_MAX);
    EXPECT_EQ(*answered.rbegin(), 99u);
}

TEST_F(Dispatch, DescriptorsBoundThePendingList) {
    write_cache("");
    // The bound follows the descriptor limit, after the reserve and the TCP connections (in
    // a child: a hard limit lowered stays lowered).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit low{200, 200};
        if (setrlimit(RLIMIT_NOFILE, &low) < 0) ::_exit(2);
        auto small = std::make_unique<dns_server>();
        if (!small->adopt(unique_fd{bound_socket("127.0.0.1", 0)})) ::_exit(3);
        ::_exit(small->pending_bound() == 200u - DNS_DESCRIPTOR_RESERVE - TCP_MAX_SESSIONS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // No descriptor left for a new forwarding socket: the oldest request goes, and the
    // new query is forwarded from the descriptor it freed.
    const bytes q1 = make_query(1, "one.fd.test", DNS_TYPE_A), q2 = make_query(2, "two.fd.test", DNS_TYPE_A),
                q3 = make_query(3, "three.fd.test", DNS_TYPE_A);
    forward(q1);
    forward(q2);
    // (Emptied before the descriptors run out: it cannot be opened after.)
    spit(dir_ / "debug.log", "");
    std::vector<unique_fd> filler;
    for (;;) {
        unique_fd fd{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        if (fd.get() < 0) break;
        filler.push_back(std::move(fd));
    }
    ASSERT_EQ(errno, EMFILE);
    deliver(client_, q3);
    EXPECT_EQ(take(client_), error_reply_of(q1));
    sockaddr_in from{};
    const auto sent = take(upstream_, &from);
    filler.clear();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(pending_ids(), (std::vector<unsigned>{3, 2}));
    const forwarded third{pending().newest()->sock.get(), ntohs(from.sin_port), pending().newest()->forwarded_id};
    EXPECT_EQ(*sent, with_id(q3, third.id));
    EXPECT_NE(log().find("Pending list full, dropping the oldest request (id: 1)\n"), std::string::npos) << log();
    answer(third, make_answer(q3, 0, {a_record("192.0.2.3")}));
    EXPECT_EQ(take(client_), make_answer(q3, 0, {a_record("192.0.2.3")}));
}

TEST_F(Dispatch, EveryWaitingClientGetsTheErrorReply) {
    write_cache("");
    const unique_fd other{bound_socket("127.0.0.4", 0)};
    const bytes query = make_query(0x10, "wait.join.test", DNS_TYPE_A);
    struct Case {
        const char* name;
        int near_misses;  // near misses on the request's port before it ends; 0: it times out
    };
    for (const Case c : {Case{"time-out", 0}, Case{"near miss, then the TCP connection closes", 1}}) {
        SCOPED_TRACE(c.name);
        pending().clear();
        spit(dir_ / "debug.log", "");
        forwarded f = forward(query);
        deliver(other, with_id(query, 0x11));
        ASSERT_EQ(pending().size(), 1u);
        for (int i = 0; i < c.near_misses; ++i) {
            send_to_port(upstream_, make_answer(with_id(query, f.id ^ 1), 0, {a_record("6.6.6.6")}), f.port);
            serve(f.sock);
            unique_fd conn;
            ASSERT_FALSE(tcp_forwarded(&conn).empty());
            conn.reset();  // closed without an answer
            for (int round = 0; round < 50 && server_->tcp_forwards().size() > 0; ++round) {
                pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        std::int32_t countdown = 0;
        for (int pass = 0; c.near_misses == 0 && pass <= DNS_TIMEOUT_PASSES; ++pass) idle(*server_, &countdown);
        EXPECT_EQ(take(client_), error_reply_of(query));
        EXPECT_EQ(take(other), error_reply_of(with_id(query, 0x11)));
        EXPECT_EQ(pending().size(), 0u);
        EXPECT_TRUE(has_no_port(f.sock));
        EXPECT_FALSE(take(upstream_).has_value());
        EXPECT_EQ(cache(), "");
    }
}

TEST_F(Dispatch, AQueryThatComesBackFromTheUpstreamIsALoop) {
    write_cache("");
    const bytes query = make_query(0x42, "loop.test", DNS_TYPE_A);
    const forwarded f = forward(query);
    spit(dir_ / "debug.log", "");
    // The upstream asks what it was asked (another ID: it forwarded it): refused at once,
    // not joined and not forwarded.
    deliver_from("127.0.0.2", 53, with_id(query, 0x4242));
    EXPECT_EQ(take(upstream_), error_reply_of(with_id(query, 0x4242)));
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_EQ(pending().newest()->waiting(), 1u);
    EXPECT_NE(log().find("Forwarding loop: 127.0.0.2 asks what was forwarded to it, refusing\n"), std::string::npos)
        << log();
    // Its error reply, relayed back, ends the request with the client's.
    answer(f, error_reply_of(query));
    EXPECT_EQ(take(client_), error_reply_of(query));
    EXPECT_EQ(pending().size(), 0u);
}

TEST_F(Dispatch, UnreadableQueriesAreLoggedWithTheSenderAndDropped) {
    write_cache("ftp.example.com 10.0.0.1 " + now() + "\n");
    bytes dotted = query_a;
    dotted[14] = '.';  // the label "ftp" becomes "f.p"
    bytes cut = query_a;
    cut.resize(query_a.size() - 3);  // the question's class cut short
    struct Case {
        const char* name;
        bytes datagram;
        const char* line;
    };
    const Case cases[] = {
        {"shorter than a header", bytes(query_a.begin(), query_a.begin() + 11),
         "dns_read_packet: packet from '127.0.0.1' to short to be dns packet"},
        {"question cut short", cut, "dns_read_packet: malformed packet from '127.0.0.1'\n"},
        {"a dot inside a label", dotted, "dns_read_packet: name with a NUL or a dot inside a label from '127.0.0.1'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir_ / "debug.log", "");
        ASSERT_EQ(deliver(client_, c.datagram), 0);
        EXPECT_FALSE(take(client_).has_value());
        EXPECT_FALSE(take(upstream_).has_value());
        EXPECT_EQ(log(), "[ " + std::to_string(::getpid()) + " ]: " + c.line);
    }
}

TEST_F(Dispatch, AnswersOnPort53AreDropped) {
    // Whatever the answer says, and whether its name is cached or pending: nothing goes
    // back to its sender, to the upstream or to any client.
    write_cache("ftp.example.com 10.0.0.1 " + now() + "\n");
    const bytes pending_query = make_query(0x0E00, "pending.test", DNS_TYPE_A);
    const forwarded f = forward(pending_query);
    const std::string cached = cache();
    struct Case {
        const char* name;
        bytes datagram;
    };
    const Case cases[] = {
        {"answer for a cached name", reply_a},
        {"error reply", error_a},
        {"QR set on a query", with_qr(query_a)},
        {"answer with the pending request's forwarded ID",
         with_id(make_answer(pending_query, 0, {a_record("6.6.6.6")}), f.id)},
        {"answer with the pending request's client ID", make_answer(pending_query, 0, {a_record("6.6.6.6")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir_ / "debug.log", "");
        ASSERT_EQ(deliver(upstream_, c.datagram), 0);
        EXPECT_FALSE(take(upstream_).has_value());
        EXPECT_FALSE(take(client_).has_value());
        EXPECT_EQ(log(), "[ " + std::to_string(::getpid()) + " ]: Dropping answer sent to port 53 from 127.0.0.2\n");
        EXPECT_EQ(pending_ids(), std::vector<unsigned>{0x0E00});
        EXPECT_EQ(cache(), cached);
    }
}

TEST_F(Dispatch, DatagramsOver512BytesTravelWhole) {
    // A query with 600 bytes of additional data (an OPT record with padding), and an
    // answer that carries 900 bytes: both pass unchanged but for the ID.
    write_cache("");
    bytes query = make_query(0x0300, "big.test", DNS_TYPE_A);
    query[11] = 1;  // ARCOUNT
    query.push_back(0);
    append16(query, 41);
    append16(query, 4096);
    append16(query, 0);
    append16(query, 0);
    append16(query, 4 + 560);
    append16(query, 12);
    append16(query, 560);
    query.insert(query.end(), 560, 0);
    ASSERT_GT(query.size(), 512u);
    const forwarded f = forward(query);

    bytes reply = make_answer(make_query(0x0300, "big.test", DNS_TYPE_A), 0, {a_record("192.0.2.30")});
    reply[11] = 1;
    reply.push_back(0);
    append16(reply, 16);  // TXT in the additional section
    append16(reply, 1);
    append16(reply, 0);
    append16(reply, 60);
    append16(reply, 700);
    for (int i = 0; i < 7; ++i) {
        reply.push_back(99);
        reply.insert(reply.end(), 99, static_cast<std::uint8_t>('a' + i));
    }
    ASSERT_GT(reply.size(), 512u);
    answer(f, reply);
    EXPECT_EQ(take(client_), reply);
    EXPECT_EQ(cache().rfind("big.test 192.0.2.30 ", 0), 0u) << cache();
}

TEST_F(Dispatch, NamesInTheLogAreEscaped) {
    config.ppp_detect = 1;  // link down: the error reply
    write_cache("");
    const bytes query = make_query(0x0F00, "evil\n[ 1 ]: forged.test", DNS_TYPE_A);
    ASSERT_EQ(deliver(client_, query), 0);
    EXPECT_EQ(take(client_), error_reply_of(query));
    const std::string text = log();
    EXPECT_NE(text.find(".......... evil\\010[\\0321\\032]:\\032forged.test ---- \n"), std::string::npos) << text;
    // Every line is one of the daemon's, none starts with the name's text.
    for (const std::string& line : lines_of(text)) EXPECT_EQ(line.rfind("[ " + std::to_string(::getpid()) + " ]: ", 0), 0u) << line;

    // Forwarded, the name shows escaped in the dump of the list as well.
    config.ppp_detect = 0;
    spit(dir_ / "debug.log", "");
    const forwarded f = forward(query);
    ASSERT_GE(f.sock, 0);
    ASSERT_EQ(deliver(client_, query), 0);  // a repeat: the list is dumped
    EXPECT_NE(log().find("Name: evil\\010[\\0321\\032]:\\032forged.test ---- IP: \n"), std::string::npos) << log();
    for (const std::string& line : lines_of(log())) EXPECT_EQ(line.rfind("[ " + std::to_string(::getpid()) + " ]: ", 0), 0u) << line;
}
TEST_F(Dispatch, AQueryRoundARingOfServersEndsWhenItsProbeComesBack) {
    write_cache("");
    const bytes query = make_query(0x0e01, "ring.test", DNS_TYPE_A);
    const forwarded first = forward(query);
    pending_request* const entry = pending().newest();
    // The server before this one round a ring forwards it back: from another address, it
    // joins, and nothing goes at once (most joined requests are answered soon).
    const unique_fd before{bound_socket("127.0.0.4", 0)};
    const bytes looped = with_id(query, 0x1111);
    deliver(before, looped);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_EQ(entry->waiting(), 2u);
    clock_.advance(DNS_PROBE_DELAY_MS - 1);
    server_->serve({});
    EXPECT_FALSE(take(upstream_).has_value());
    // Unanswered within DNS_PROBE_DELAY_MS: the probe, with the forwarded ID marked, from a
    // socket of its own and for no client.
    clock_.advance(1);
    server_->serve({});
    sockaddr_in from{};
    const auto probe = take(upstream_, &from);
    ASSERT_TRUE(probe.has_value()) << log();
    EXPECT_EQ(*probe, with_id(query, pending_probe_id(first.id)));
    EXPECT_NE(ntohs(from.sin_port), first.port);
    ASSERT_EQ(pending().size(), 2u);
    EXPECT_TRUE(pending().newest()->probe);
    EXPECT_EQ(pending().newest()->waiting(), 0u);
    EXPECT_TRUE(entry->probed);
    clock_.advance(DNS_PROBE_DELAY_MS);
    server_->serve({});
    EXPECT_FALSE(take(upstream_).has_value()) << "probed twice";
    // It comes back as the probe of what `before` asked: refused, and the waiter it repeats
    // gets the error reply, which the ring relays back; nothing more goes upstream.
    spit(dir_ / "debug.log", "");
    const bytes came_back = with_id(query, pending_probe_id(0x1111));
    deliver(before, came_back);
    EXPECT_EQ(take(before), error_reply_of(came_back));
    EXPECT_EQ(take(before), error_reply_of(looped));
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_NE(log().find("Forwarding loop: 127.0.0.4 sends back a query it was asked, round a ring of servers, "
                         "refusing\n"),
              std::string::npos)
        << log();
    // The first client waits on for the answer (the ring's error reply, relayed).
    EXPECT_FALSE(take(client_).has_value());
    EXPECT_EQ(entry->waiting(), 1u);
    answer(first, error_reply_of(query));
    EXPECT_EQ(take(client_), error_reply_of(query));
    EXPECT_FALSE(take(before).has_value());
    // The probe, which no client joined, ends with the request it was sent for.
    EXPECT_EQ(pending().size(), 0u);
}

TEST_F(Dispatch, AProbeOfAQueryHeldForItsSenderGoesOnAsThisServersProbe) {
    write_cache("");
    const bytes query = make_query(0x0e02, "probe.test", DNS_TYPE_A);
    const forwarded first = forward(query);
    pending_request* const entry = pending().newest();
    // A resend with the same ID, from another port of the same address: joined as before,
    // and no probe follows (one address, however many ports, asks for itself).
    const unique_fd other_port{bound_socket("127.0.0.1", 0)};
    deliver(other_port, query);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_EQ(entry->waiting(), 2u);
    clock_.advance(DNS_PROBE_DELAY_MS);
    server_->serve({});
    EXPECT_FALSE(take(upstream_).has_value());
    // The client's probe of its query (its ID marked): not joined, but forwarded as this
    // server's own probe, with the ID the first forward went with marked.
    const bytes probe = with_id(query, pending_probe_id(0x0e02));
    deliver(client_, probe);
    const auto sent = take(upstream_);
    ASSERT_TRUE(sent.has_value()) << log();
    EXPECT_EQ(*sent, with_id(query, pending_probe_id(first.id)));
    ASSERT_EQ(pending().size(), 2u);
    pending_request* const own = pending().newest();
    EXPECT_TRUE(own->probe);
    EXPECT_TRUE(entry->probed);
    EXPECT_EQ(own->waiting(), 1u);
    // Each gets its own answer.
    const bytes real = make_answer(query, 0, {a_record("192.0.2.14")});
    send_to_port(upstream_, with_id(real, own->forwarded_id), udp_local_port(own->sock.get()));
    serve(own->sock.get());
    EXPECT_EQ(take(client_), with_id(real, pending_probe_id(0x0e02)));
    answer(first, real);
    EXPECT_EQ(take(client_), real);
    EXPECT_EQ(take(other_port), real);
    EXPECT_EQ(pending().size(), 0u);
}
}  // namespace
