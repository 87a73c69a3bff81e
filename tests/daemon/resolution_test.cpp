// The resolution step through the server: a question in, and a hit, a refusal, an error
// reply or a forward out (the outcome lines of the log, both families, other types, PTR by
// its question), the link test's table, and the TTL a hit carries and an answer is cached with.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "daemon/server_test_fixture.h"
#include "dns/dns_rdata.h"

namespace {

using namespace daemon_test;

TEST_F(Dispatch, NewQueryOutcomes) {
    const bytes aaaa = make_query(0x1234, "ftp.example.com", DNS_TYPE_AAAA);
    const bytes query_a_ad = make_query(0x2A, "ftp.example.com", DNS_TYPE_A, 0x0120);  // RD and AD
    struct Case {
        const char* name;
        bytes query;
        bool cached;
        int ppp_detect;
        bool link_file;
        std::optional<bytes> to_client;
        bool to_upstream;
        const char* query_line;
        const char* outcome_line;
    };
    const Case cases[] = {
        {"A hit", query_a, true, 0, false, reply_a, false, ".......... ftp.example.com ---- 10.0.0.1\n",
         "Cache hit\n"},
        {"PTR hit", query_ptr, true, 0, false, reply_ptr, false, ".......... host.lan ---- 10.0.0.1\n",
         "Cache hit\n"},
        {"AAAA of a name with IPv4 only, link up: a miss", aaaa, true, 0, false, std::nullopt, true,
         ".......... ftp.example.com ---- \n", "Adding to list-> id: 4660\n"},
        {"AAAA of a name with IPv4 only, link down: no record", aaaa, true, 1, false, with_qr_ra(aaaa), false,
         ".......... ftp.example.com ---- \n", "Cache hit\n"},
        {"hit while the link is down", query_a, true, 1, false, reply_a, false,
         ".......... ftp.example.com ---- 10.0.0.1\n", "Cache hit\n"},
        {"hit for a query with AD: AD cleared", query_a_ad, true, 0, false, reply_a, false,
         ".......... ftp.example.com ---- 10.0.0.1\n", "Cache hit\n"},
        {"miss, link test off", query_a, false, 0, false, std::nullopt, true,
         ".......... ftp.example.com ---- \n", "Adding to list-> id: 42\n"},
        {"miss, link file present", query_a, false, 1, true, std::nullopt, true,
         ".......... ftp.example.com ---- \n", "Adding to list-> id: 42\n"},
        {"miss, link down", query_a, false, 1, false, error_a, false, ".......... ftp.example.com ---- \n",
         "Not connected **\n"},
        {"miss with AD, link down: AD cleared", query_a_ad, false, 1, false, error_a, false,
         ".......... ftp.example.com ---- \n", "Not connected **\n"},
        {"PTR miss, link down", query_ptr, false, 1, false, error_reply_of(query_ptr), false,
         "..........  ---- 10.0.0.1\n", "Not connected **\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending().clear();
        spit(dir_ / "debug.log", "");
        fs::remove(dir_ / "ppp0.pid");
        if (c.link_file) spit(dir_ / "ppp0.pid", "77\n");
        config.ppp_detect = c.ppp_detect;
        write_cache(c.cached ? "host.lan 10.0.0.1 0\nftp.example.com 10.0.0.1 " + now() + "\n" : "");

        ASSERT_EQ(deliver(client_, c.query), 0);
        const auto to_client = take(client_);
        ASSERT_EQ(to_client.has_value(), c.to_client.has_value());
        if (to_client) {
            EXPECT_EQ(to_hex(to_client->data(), to_client->size()), to_hex(c.to_client->data(), c.to_client->size()));
        }
        const auto to_upstream = take(upstream_);
        ASSERT_EQ(to_upstream.has_value(), c.to_upstream);
        EXPECT_EQ(pending().size(), c.to_upstream ? 1u : 0u);
        if (to_upstream) {
            ASSERT_NE(pending().newest(), nullptr);
            EXPECT_EQ(*to_upstream, with_id(c.query, pending().newest()->forwarded_id));
        }
        const std::string text = log();
        EXPECT_NE(text.find(c.query_line), std::string::npos) << text;
        EXPECT_NE(text.find(c.outcome_line), std::string::npos) << text;
        // The query line comes after the lookup and before the outcome.
        EXPECT_LT(text.find(c.query_line), text.find(c.outcome_line));
    }
}

// The reply a cache hit must get, written out byte by byte: the query with QR set and,
// when rdata is given, ANCOUNT 1 and one record C0 0C, type, class IN, TTL 10000.
bytes hit_reply(const bytes& query, unsigned type, const bytes& rdata) {
    bytes r = with_qr(query);
    r[3] = static_cast<std::uint8_t>(r[3] | 0x80);  // RA
    if (rdata.empty()) return r;
    r[7] = 1;
    const bytes head = {0xC0, 0x0C, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0x27, 0x10, 0,
                        static_cast<std::uint8_t>(rdata.size())};
    r.insert(r.end(), head.begin(), head.end());
    r.insert(r.end(), rdata.begin(), rdata.end());
    return r;
}

bytes ip4_bytes(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    return bytes(p, p + 4);
}

bytes ip6_bytes(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return bytes(a.s6_addr, a.s6_addr + 16);
}

// The ip6.arpa name of an IPv6 address: its 32 nibbles, the lowest first.
std::string ip6_arpa(const char* text, bool upper = false) {
    const bytes b = ip6_bytes(text);
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string name;
    for (int i = 15; i >= 0; --i) {
        name += digits[b[static_cast<std::size_t>(i)] & 0xF];
        name += '.';
        name += digits[b[static_cast<std::size_t>(i)] >> 4];
        name += '.';
    }
    return name + "ip6.arpa";
}

// Cache lines of both families, some written by hand, against what each query type gets
// while the link is down (a miss gets the error reply).
TEST_F(Dispatch, MixedFamiliesAnswerEachQueryTypeWithItsOwn) {
    write_cache("dual.example 192.0.2.1 " + now() + "\n"
                "dual.example 2001:db8::1 " + now() + "\n"
                "v6only.example fd00::5 " + now() + "\n"
                "Hand.Edited 2001:DB8:0:0:0:0:0:2 0\n"
                "v4first.example 10.0.0.7 0\n"
                "v4first.example fd00::7 0\n"
                "v4first.example 10.0.0.8 0\n"
                "v6first.example fd00::8 0\n"
                "v6first.example fd00::9 0\n"
                "v6first.example 10.0.0.9 0\n"
                "broken.example 1::2::3 0\n"
                "mapped.example ::ffff:192.0.2.9 0\n"
                "long.example 1234:5678:9abc:def0:1234:5678:192.168.100.200 0\n");
    config.ppp_detect = 1;  // no link file: down
    fs::remove(dir_ / "ppp0.pid");
    struct Case {
        const char* name;
        std::string qname;
        unsigned qtype;
        std::optional<bytes> rdata;  // the one record's data; empty: a hit without one; none: a miss
    };
    const bytes none;
    std::string malformed = ip6_arpa("2001:db8::1");
    malformed[0] = 'g';
    const Case cases[] = {
        {"A of a dual-stack name", "dual.example", DNS_TYPE_A, ip4_bytes("192.0.2.1")},
        {"AAAA of a dual-stack name", "dual.example", DNS_TYPE_AAAA, ip6_bytes("2001:db8::1")},
        {"A of an IPv6-only name: a hit without record", "v6only.example", DNS_TYPE_A, none},
        {"AAAA of an IPv6-only name", "V6ONLY.example", DNS_TYPE_AAAA, ip6_bytes("fd00::5")},
        {"AAAA of a hand-written long form", "hand.edited", DNS_TYPE_AAAA, ip6_bytes("2001:db8::2")},
        // The newest line of the family answers, whatever lines of the other family follow.
        {"newest IPv4 entry", "v4first.example", DNS_TYPE_A, ip4_bytes("10.0.0.8")},
        {"IPv6 entry between IPv4 ones", "v4first.example", DNS_TYPE_AAAA, ip6_bytes("fd00::7")},
        {"newest IPv6 entry", "v6first.example", DNS_TYPE_AAAA, ip6_bytes("fd00::9")},
        {"IPv4 entry behind IPv6 ones", "v6first.example", DNS_TYPE_A, ip4_bytes("10.0.0.9")},
        {"no address (IPv6 text that does not read): passed over, A a miss", "broken.example", DNS_TYPE_A,
         std::nullopt},
        {"no address: AAAA a miss", "broken.example", DNS_TYPE_AAAA, std::nullopt},
        {"IPv4-mapped text", "mapped.example", DNS_TYPE_AAAA, ip6_bytes("::ffff:192.0.2.9")},
        {"IPv6 text of 45 characters", "long.example", DNS_TYPE_AAAA,
         ip6_bytes("1234:5678:9abc:def0:1234:5678:c0a8:64c8")},
        {"AAAA miss", "nothere.example", DNS_TYPE_AAAA, std::nullopt},
        {"PTR of an IPv6 address", ip6_arpa("2001:db8::1"), DNS_TYPE_PTR, wire_name("dual.example")},
        {"PTR of a hand-written long form", ip6_arpa("2001:db8::2"), DNS_TYPE_PTR, wire_name("Hand.Edited")},
        {"PTR in upper-case nibbles", ip6_arpa("fd00::5", true), DNS_TYPE_PTR, wire_name("v6only.example")},
        {"PTR of an IPv4-mapped address", ip6_arpa("::ffff:192.0.2.9"), DNS_TYPE_PTR, wire_name("mapped.example")},
        {"PTR of an IPv4 address", "1.2.0.192.in-addr.arpa", DNS_TYPE_PTR, wire_name("dual.example")},
        {"PTR with a nibble that is no digit", malformed, DNS_TYPE_PTR, std::nullopt},
        {"PTR with 31 nibbles", ip6_arpa("2001:db8::1").substr(2), DNS_TYPE_PTR, std::nullopt},
        {"PTR with two digits in a label", "10." + ip6_arpa("2001:db8::1").substr(4), DNS_TYPE_PTR, std::nullopt},
        {"PTR of ip6.arpa itself", "ip6.arpa", DNS_TYPE_PTR, std::nullopt},
    };
    unsigned id = 0x6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes query = make_query(++id, c.qname.c_str(), c.qtype);
        ASSERT_EQ(deliver(client_, query), 0);
        const auto reply = take(client_);
        ASSERT_TRUE(reply.has_value());
        const bytes want = c.rdata ? hit_reply(query, c.qtype, *c.rdata) : error_reply_of(query);
        EXPECT_EQ(to_hex(reply->data(), reply->size()), to_hex(want.data(), want.size()));
    }
}

TEST_F(Dispatch, OtherTypesAreLearnedWhileTheLinkIsUpAndAnsweredWhileDown) {
    struct Case {
        const char* name;
        unsigned type;
        answer_record record;
    };
    const Case cases[] = {
        {"MX", TYPE_MX, {TYPE_MX, [] { bytes b{0, 10}; append(b, wire_name("mx.other.test")); return b; }()}},
        {"TXT", TYPE_TXT, {TYPE_TXT, hex("05 68 65 6C 6C 6F")}},
        {"SRV", TYPE_SRV, {TYPE_SRV, [] { bytes b = hex("00 01 00 02 14 95"); append(b, wire_name("sip.other.test")); return b; }()}},
        {"HTTPS", TYPE_HTTPS, {TYPE_HTTPS, [] { bytes b{0, 1, 0}; return b; }()}},
    };
    unsigned id = 0x0D00;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name's A entry answers A queries only: the type is a miss while the link is up.
        write_cache("mail.other.test 10.0.0.1 " + now() + "\n");
        const std::string cached = cache();
        spit(dir_ / "debug.log", "");
        fs::remove(dir_ / "ppp0.pid");
        config.ppp_detect = 1;
        spit(dir_ / "ppp0.pid", "77\n");

        const bytes query = make_query(++id, "mail.other.test", c.type);
        const forwarded f = forward(query);
        ASSERT_GE(f.sock, 0);
        EXPECT_EQ(log().find("Cache hit"), std::string::npos);
        const bytes reply = make_answer(query, 0, {c.record, a_record("192.0.2.70")});
        answer(f, reply);
        EXPECT_EQ(take(client_), reply);  // relayed as it came
        EXPECT_EQ(pending().size(), 0u);
        EXPECT_TRUE(has_no_port(f.sock));
        // The RRset of the type is kept (the A record beside it is not of the type).
        const std::vector<std::string> lines = lines_of(cache());
        ASSERT_EQ(lines.size(), 2u) << cache();
        EXPECT_EQ(lines[0], cached);
        EXPECT_EQ(lines[1].rfind("mail.other.test ", 0), 0u) << lines[1];

        // Link down: answered from the cache, the record as the upstream gave it, its
        // remaining TTL (300 at most).
        fs::remove(dir_ / "ppp0.pid");
        const bytes again = make_query(++id, "mail.other.test", c.type);
        ASSERT_EQ(deliver(client_, again), 0);
        const auto hit = take(client_);
        ASSERT_TRUE(hit.has_value()) << log();
        bytes want = hit_reply(again, c.type, c.record.rdata);
        want[2 + 12 + wire_name("mail.other.test").size() + 4 + 2] = 0;  // TTL 300 or a second less: checked apart
        bytes got = *hit;
        ASSERT_EQ(got.size(), want.size()) << to_hex(got.data(), got.size());
        const std::size_t ttl_at = 12 + wire_name("mail.other.test").size() + 4 + 6;
        const std::uint32_t ttl = (std::uint32_t{got[ttl_at]} << 24) | (std::uint32_t{got[ttl_at + 1]} << 16) |
                                  (std::uint32_t{got[ttl_at + 2]} << 8) | got[ttl_at + 3];
        EXPECT_LE(ttl, 300u);
        EXPECT_GE(ttl, 290u);
        for (std::size_t i = 0; i < 4; ++i) got[ttl_at + i] = want[ttl_at + i];
        EXPECT_EQ(to_hex(got.data(), got.size()), to_hex(want.data(), want.size()));
        EXPECT_FALSE(take(upstream_).has_value());
        EXPECT_EQ(pending().size(), 0u);
    }
}

// With the link down, a name the cache knows addresses of exists: a type it holds no line
// of is answered with no records (NOERROR, RA), as the other family is; a name the cache
// knows nothing of still gets the error reply.
TEST_F(Dispatch, WhileTheLinkIsDownANameWithAddressesHasNoRecordsOfOtherTypes) {
    write_cache("mail.other.test 10.0.0.1 " + now() + " 300\n");
    config.ppp_detect = 1;
    fs::remove(dir_ / "ppp0.pid");
    struct Case {
        const char* name;
        unsigned type;
        unsigned rcode;
    };
    const Case cases[] = {
        {"mail.other.test", TYPE_MX, 0},
        {"mail.other.test", TYPE_HTTPS, 0},
        {"MAIL.other.test", TYPE_TXT, 0},
        {"unknown.other.test", TYPE_MX, 2},
    };
    unsigned id = 0x0E00;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        const bytes query = make_query(++id, c.name, c.type);
        ASSERT_EQ(deliver(client_, query), 0);
        const auto reply = take(client_);
        ASSERT_TRUE(reply.has_value()) << log();
        ASSERT_GE(reply->size(), 12u);
        EXPECT_EQ((*reply)[3] & 0x0F, c.rcode);
        EXPECT_NE((*reply)[3] & 0x80, 0);               // RA
        EXPECT_EQ((*reply)[6] << 8 | (*reply)[7], 0);   // no answer records
        EXPECT_FALSE(take(upstream_).has_value());
    }
    EXPECT_EQ(pending().size(), 0u);
}

TEST_F(Dispatch, PtrQueryIsLookedUpByItsQuestionNotByAnAnswerItCarries) {
    // A client may send anything in the answer section of a query: a PTR record owned by
    // 9.9.9.9.in-addr.arpa must not make the lookup ask the cache about 9.9.9.9.
    write_cache("host.lan 10.0.0.1 0\nevil.lan 9.9.9.9 0\n");
    bytes query = query_ptr;
    query[7] = 1;  // ANCOUNT 1
    append(query, record_bytes(wire_name("9.9.9.9.in-addr.arpa"), DNS_TYPE_PTR, wire_name("evil.lan")));
    ASSERT_EQ(deliver(client_, query), 0);
    const auto reply = take(client_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(to_hex(*reply), to_hex(reply_ptr));
    EXPECT_NE(log().find(".......... host.lan ---- 10.0.0.1\n"), std::string::npos) << log();
}

// A hit whose reply is over 512 bytes (32 addresses, four TXT strings of 250 bytes): whole up to the client's EDNS UDP size, and over
// TCP; beyond what the client takes over UDP, its header and question with TC.
TEST_F(DaemonTest, LargeHitsGoUpToWhatTheClientTakes) {
    std::string lines;
    for (int i = 1; i <= 32; ++i) lines += "big.test 198.18.1." + std::to_string(i) + " " + now() + " 300\n";
    const std::string text(250, 'x');
    for (int i = 0; i < 4; ++i) lines += "txt.test TXT " + now() + " 300 \"" + std::to_string(i) + text.substr(1) + "\"\n";
    write_cache(lines);
    cache_store store;
    scripted_clock clock{static_cast<std::int64_t>(std::time(nullptr))};
    const std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[DNS_REPLY_ROOM]);
    struct Case {
        const char* name;
        unsigned type;
        unsigned udp_size;  // of the query's OPT record; 0: none
        bool stream;
        bool lend_room;
        unsigned answers;   // 0: TC, no records
    };
    const Case cases[] = {
        {"big.test", DNS_TYPE_A, 0, false, true, 0},     {"big.test", DNS_TYPE_A, 1232, false, true, 32},
        {"big.test", DNS_TYPE_A, 0, true, true, 32},     {"big.test", DNS_TYPE_A, 1232, false, false, 0},
        {"txt.test", DNS_TYPE_TXT, 1232, false, true, 4}, {"txt.test", DNS_TYPE_TXT, 512, false, true, 0},
        {"txt.test", DNS_TYPE_TXT, 1000, false, true, 0}, {"txt.test", DNS_TYPE_TXT, 0, true, true, 4},
    };
    unsigned id = 0x2700;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.udp_size) + (c.stream ? " TCP" : " UDP") +
                     (c.lend_room ? "" : " no room"));
        bytes query = make_query(++id, c.name, c.type);
        if (c.udp_size != 0) {
            query = with_opt(query);
            query[query.size() - 8] = static_cast<std::uint8_t>(c.udp_size >> 8);
            query[query.size() - 7] = static_cast<std::uint8_t>(c.udp_size);
        }
        dns_question q{};
        ASSERT_EQ(dns_decode_question(query, &q), 0);
        cache_batch batch;
        int link = -1;
        resolution_context ctx{store, batch, clock, false, &link, nullptr, false, c.stream};
        if (c.lend_room) ctx.room = {room.get(), DNS_REPLY_ROOM};
        const dns_resolution r = dns_resolve(query, q, ctx);
        ASSERT_EQ(r.kind, resolution_kind::answer);
        const std::span<const std::uint8_t> reply = r.reply_bytes();
        ASSERT_GE(reply.size(), 12u);
        const unsigned ancount = (unsigned{reply[6]} << 8) | reply[7];
        EXPECT_EQ(ancount, c.answers);
        EXPECT_EQ((reply[2] & 0x02) != 0, c.answers == 0) << "TC";
        if (!c.stream) {
            EXPECT_LE(reply.size(), std::max<std::size_t>(512, c.udp_size));
        }
        if (c.answers == 0) continue;
        EXPECT_GT(reply.size(), 512u);
        // Every record in the order of the lines, the reply well formed to its end.
        std::vector<std::string> got;
        std::size_t at = 12 + wire_name(c.name).size() + 4;
        for (unsigned i = 0; i < ancount && at + 12 <= reply.size(); ++i) {
            const unsigned type = (unsigned{reply[at + 2]} << 8) | reply[at + 3];
            const std::size_t length = (std::size_t{reply[at + 10]} << 8) | reply[at + 11];
            at += 12;
            ASSERT_LE(at + length, reply.size());
            ASSERT_EQ(type, c.type);
            got.push_back(c.type == DNS_TYPE_A ? std::to_string(reply[at + 3]) : std::string(1, static_cast<char>(reply[at + 1])));
            at += length;
        }
        EXPECT_EQ(at + (c.udp_size != 0 ? 11 : 0), reply.size());
        ASSERT_EQ(got.size(), c.answers);
        for (unsigned i = 0; i < c.answers; ++i)
            EXPECT_EQ(got[i], c.type == DNS_TYPE_A ? std::to_string(i + 1) : std::to_string(i));
    }
}

// An answer with more addresses than a set holds keeps none of them: a part would be
// answered as if it were the whole RRset. One of as many as a set holds is kept whole.
TEST_F(DaemonTest, AnAnswerOverTheSetBoundIsNotCached) {
    write_cache("");
    cache_store store;
    for (const int count : {CACHE_SET_MAX, CACHE_SET_MAX + 8}) {
        SCOPED_TRACE(count);
        const std::string name = "n" + std::to_string(count) + ".test";
        const bytes query = make_query(0x2800, name, DNS_TYPE_A);
        std::vector<std::string> ips;
        for (int i = 1; i <= count; ++i) ips.push_back("198.18.2." + std::to_string(i));
        std::vector<answer_record> records;
        for (const std::string& ip : ips) records.push_back(a_record(ip.c_str()));
        const bytes reply = make_answer(query, 0, records);
        dns_question asked{}, got{};
        ASSERT_EQ(dns_decode_question(query, &asked), 0);
        ASSERT_EQ(dns_decode_question(reply, &got), 0);
        cache_batch batch;
        dns_admit(store, batch, asked, got, reply);
        store.end(batch);
        std::size_t lines = 0;
        for (const std::string& line : lines_of(cache())) lines += line.rfind(name + " ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(lines, count <= CACHE_SET_MAX ? static_cast<std::size_t>(count) : 0u) << cache();
    }
}

// A name whose NXDOMAIN line a newer line ended (it exists now): every type is a miss
// while the link is up where the cache has nothing of its own, and has no records while
// it is down; the address the newer line gave answers.
// The upstream's answer when the name is an alias whose target has no record of the type
// (RFC 2308 2.1, 2.2): the CNAME in the answer section, the zone's SOA in the authority one.
bytes alias_negative_answer(const bytes& query, unsigned rcode, std::uint32_t cname_ttl, std::uint32_t soa_ttl) {
    bytes b = make_answer(query, rcode, {{5, wire_name("v4only.other.test"), {0xC0, 0x0C}, cname_ttl}});
    b[9] = 1;  // NSCOUNT
    append(b, wire_name("other.test"));
    bytes rdata = wire_name("ns.other.test");
    append(rdata, wire_name("admin.other.test"));
    append(rdata, hex("00 00 00 07  00 00 0E 10  00 00 03 84  00 09 3A 80  00 00 03 84"));  // MINIMUM 900
    append(b, hex("00 06 00 01"));
    b.push_back(static_cast<std::uint8_t>(soa_ttl >> 24));
    b.push_back(static_cast<std::uint8_t>(soa_ttl >> 16));
    b.push_back(static_cast<std::uint8_t>(soa_ttl >> 8));
    b.push_back(static_cast<std::uint8_t>(soa_ttl));
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(rdata.size()));
    append(b, rdata);
    return b;
}

// An alias whose target lacks the type: kept as NODATA for the alias and the type (never as
// NXDOMAIN: the alias exists), by the SOA's TTL and at most the CNAME's, and answered from
// the cache while the link is up, with the SOA.
TEST_F(Dispatch, NegativeAnswerAfterACnameIsKeptAsNodataOfTheAlias) {
    struct Case {
        const char* what;
        unsigned type;
        unsigned rcode;
        std::uint32_t cname_ttl;
        std::uint32_t soa_ttl;
        std::uint32_t kept;
    };
    const Case cases[] = {
        {"AAAA, NOERROR: the SOA's TTL", DNS_TYPE_AAAA, 0, 3600, 600, 600},
        {"HTTPS, NOERROR: the SOA's MINIMUM", TYPE_HTTPS, 0, 3600, 2000, 900},
        {"MX, NOERROR: the CNAME's TTL", TYPE_MX, 0, 120, 600, 120},
        {"AAAA, NXDOMAIN at the chain's end", DNS_TYPE_AAAA, 3, 3600, 300, 300},
    };
    config.ppp_detect = 1;
    unsigned id = 0x2700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_cache("");
        spit(dir_ / "ppp0.pid", "77\n");  // the link is up
        const bytes query = make_query(++id, "alias.other.test", c.type);
        const forwarded f = forward(query);
        ASSERT_GE(f.sock, 0);
        const bytes reply = alias_negative_answer(query, c.rcode, c.cname_ttl, c.soa_ttl);
        answer(f, reply);
        EXPECT_EQ(take(client_), reply);  // relayed as it came
        const std::vector<std::string> lines = lines_of(cache());
        ASSERT_EQ(lines.size(), 1u) << cache() << log();
        std::istringstream fields(lines[0]);
        std::string name, kind, time, ttl, type;
        fields >> name >> kind >> time >> ttl >> type;
        EXPECT_EQ(name, "alias.other.test");
        EXPECT_EQ(kind, "NODATA") << lines[0];
        EXPECT_EQ(ttl, std::to_string(c.kept)) << lines[0];
        EXPECT_EQ(type, dns_type_name(static_cast<std::uint16_t>(c.type))) << lines[0];

        // Asked again while up: NODATA from the cache, the SOA with it, nothing upstream.
        const bytes again = make_query(++id, "alias.other.test", c.type);
        ASSERT_EQ(deliver(client_, again), 0);
        const auto hit = take(client_);
        ASSERT_TRUE(hit.has_value()) << log();
        EXPECT_FALSE(take(upstream_).has_value());
        ASSERT_GE(hit->size(), 12u);
        EXPECT_EQ((*hit)[3] & 0x0F, 0) << "RCODE";
        EXPECT_EQ((unsigned{(*hit)[6]} << 8) | (*hit)[7], 0u) << "ANCOUNT";
        EXPECT_EQ((unsigned{(*hit)[8]} << 8) | (*hit)[9], 1u) << "NSCOUNT";
        EXPECT_EQ(pending().size(), 0u);
    }
}

TEST_F(DaemonTest, ANewerLineEndsTheNxdomainForEveryType) {
    write_cache("n.test NXDOMAIN " + now() + " 900\nn.test 198.18.0.7 " + now() + " 300\n");
    cache_store store;
    scripted_clock clock{static_cast<std::int64_t>(std::time(nullptr))};
    config.ppp_detect = 1;
    struct Case {
        unsigned type;
        bool up;
        resolution_kind kind;
        unsigned answers;
    };
    const Case cases[] = {
        {DNS_TYPE_A, true, resolution_kind::answer, 1},      {DNS_TYPE_A, false, resolution_kind::answer, 1},
        {DNS_TYPE_AAAA, true, resolution_kind::forward, 0},  {DNS_TYPE_AAAA, false, resolution_kind::answer, 0},
        {DNS_TYPE_MX, true, resolution_kind::forward, 0},    {DNS_TYPE_MX, false, resolution_kind::answer, 0},
        {DNS_TYPE_HTTPS, false, resolution_kind::answer, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.up ? " up" : " down"));
        fs::remove(dir_ / "ppp0.pid");
        if (c.up) spit(dir_ / "ppp0.pid", "77\n");
        const bytes query = make_query(0x2900, "n.test", c.type);
        dns_question q{};
        ASSERT_EQ(dns_decode_question(query, &q), 0);
        cache_batch batch;
        int link = -1;
        const resolution_context ctx{store, batch, clock, false, &link};
        const dns_resolution r = dns_resolve(query, q, ctx);
        ASSERT_EQ(r.kind, c.kind);
        if (c.kind != resolution_kind::answer) continue;
        const std::span<const std::uint8_t> reply = r.reply_bytes();
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(reply[3] & 0x0F, 0) << "RCODE";
        EXPECT_EQ((unsigned{reply[6]} << 8) | reply[7], c.answers);
    }
}

// ANY for a local name is answered here with the A and AAAA records the hosts file or the
// lease gives (a subset, as RFC 8482 allows), never forwarded; any other name's goes upstream.
TEST_F(DaemonTest, AnyForALocalNameIsAnsweredHere) {
    spit(dir_ / "hosts", "198.18.0.9 gate\nfd00::9 gate\n198.18.0.10 v4only\n");
    spit(dir_ / "leases", "0 m 198.18.1.10 laptop *\nduid x\n0 1 fd00::10 laptop *\n");
    spit(dir_ / "deny", "");
    write_cache("");
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    local_names local;
    local.start((dir_ / "leases").c_str(), (dir_ / "deny").c_str(), "lan", now_ns);
    local.read_hosts(config.hosts_file, false);
    cache_store store;
    scripted_clock clock{static_cast<std::int64_t>(now_ns / 1'000'000'000)};
    struct Case {
        const char* name;
        std::vector<std::string> records;  // "A <rdata last byte>" / "AAAA <last byte>"; empty: forwarded
    };
    const Case cases[] = {
        {"gate", {"A 9", "AAAA 9"}},  {"GATE.lan", {"A 9", "AAAA 9"}}, {"v4only", {"A 10"}},
        {"laptop", {"A 10", "AAAA 16"}}, {"laptop.lan", {"A 10", "AAAA 16"}}, {"www.other.test", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes query = make_query(0x3000, c.name, DNS_TYPE_ANY);
        dns_question q{};
        ASSERT_EQ(dns_decode_question(query, &q), 0);
        cache_batch batch;
        int link = -1;
        const resolution_context ctx{store, batch, clock, false, &link, &local};
        const dns_resolution r = dns_resolve(query, q, ctx);
        if (c.records.empty()) {
            EXPECT_EQ(r.kind, resolution_kind::forward);
            continue;
        }
        ASSERT_EQ(r.kind, resolution_kind::answer);
        const std::span<const std::uint8_t> reply = r.reply_bytes();
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(reply[3] & 0x0F, 0) << "RCODE";
        std::vector<std::string> got;
        std::size_t at = 12 + wire_name(c.name).size() + 4;
        for (unsigned i = 0; i < ((unsigned{reply[6]} << 8) | reply[7]) && at + 12 <= reply.size(); ++i) {
            const unsigned type = (unsigned{reply[at + 2]} << 8) | reply[at + 3];
            const std::size_t length = (std::size_t{reply[at + 10]} << 8) | reply[at + 11];
            at += 12 + length;
            ASSERT_LE(at, reply.size());
            got.push_back((type == DNS_TYPE_A ? "A " : type == DNS_TYPE_AAAA ? "AAAA " : "? ") +
                          std::to_string(reply[at - 1]));
        }
        EXPECT_EQ(got, c.records);
        EXPECT_EQ(at, reply.size());
    }
}

TEST(IsConnected, LinkStateTable) {
    scratch_dir dir{"link"};
    struct Case {
        const char* name;
        int ppp_detect;
        bool file;
        int expected;
    };
    const Case cases[] = {
        {"test off, no file", 0, false, 1},
        {"test off, file", 0, true, 1},
        {"test on, file", 1, true, 1},
        {"test on, no file", 1, false, 0},
    };
    config = {};
    conf_defaults();
    set_text(config.ppp_dev, (dir / "ppp0.pid").string());
    dns_server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "ppp0.pid");
        if (c.file) spit(dir / "ppp0.pid", "");
        config.ppp_detect = c.ppp_detect;
        udp_send_queue replies{-1};
        cache_batch appends;
        dns_batch batch{-1, replies, appends};
        EXPECT_EQ(server.link_up(batch), c.expected);
        // Tested once per batch: the file's fate within the batch changes nothing.
        if (c.file) fs::remove(dir / "ppp0.pid");
        else spit(dir / "ppp0.pid", "");
        EXPECT_EQ(server.link_up(batch), c.expected);
    }
    config = {};
    conf_defaults();
}

TEST_F(Freshness, HitsCarryTheRemainingTtl) {
    struct Case {
        const char* what;
        std::vector<std::pair<long, const char*>> lines;  // time relative to now, TTL ("": none)
        std::uint32_t ttl;
        bool refreshed;
    };
    const Case cases[] = {
        {"within its TTL", {{-100, "300"}}, 200, false},
        {"the last second of its TTL", {{-299, "300"}}, 1, false},
        {"just stale", {{-300, "300"}}, 30, true},
        {"no TTL: as ever", {{-100000, ""}}, REPLY_TTL, false},
        {"a fourth field that is no TTL", {{-100000, "abc"}}, REPLY_TTL, false},
        {"stamped in the future: age unknown", {{5000, "300"}}, 30, true},
        {"a stale line replaced by a fresh one", {{-9000, "60"}, {-10, "60"}}, 50, false},
        {"a fresh line replaced by a stale one", {{-10, "60"}, {-9000, "60"}}, 30, true},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = numbered("name", ++n, ".test");
        std::string file;
        for (const auto& [delta, ttl] : c.lines)
            file += name + " 192.0.2.1 " + at(delta) + (*ttl != '\0' ? " " : "") + ttl + "\n";
        write_cache(file);
        deliver(client_, make_query(0x20, name, DNS_TYPE_A));
        const auto reply = take(client_);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(address_of(*reply), "192.0.2.1");
        EXPECT_EQ(ttl_of(*reply), c.ttl);
        EXPECT_EQ(upstream_queries().size(), c.refreshed ? 1u : 0u);
    }
}

TEST_F(Freshness, AnswersAreCachedWithTheirTtl) {
    struct Case {
        const char* what;
        std::vector<answer_record> records;
        std::int32_t purge_time;
        const char* ttl;
    };
    const auto a_ttl = [](const char* ip, std::uint32_t ttl) {
        answer_record r = a_record(ip);
        r.ttl = ttl;
        return r;
    };
    const Case cases[] = {
        {"TTL 300", {a_ttl("192.0.2.10", 300)}, 3600, "300"},
        {"below 60: 60", {a_ttl("192.0.2.10", 5)}, 3600, "60"},
        {"above purge_time: purge_time", {a_ttl("192.0.2.10", 86400)}, 3600, "3600"},
        {"top bit set: 0, so 60", {a_ttl("192.0.2.10", 0x80000000u)}, 3600, "60"},
        {"the smallest of the chain",
         {{DNS_TYPE_CNAME, wire_name("mid.fwd.test"), {0xC0, 0x0C}, 90}, a_record("192.0.2.10", "mid.fwd.test")},
         3600, "90"},
    };
    unsigned id = 0x900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pending().clear();
        write_cache("");
        config.purge_time = c.purge_time;
        const bytes query = make_query(++id, "www.fwd.test", DNS_TYPE_A);
        const forwarded f = forward(query);
        answer(f, make_answer(query, 0, c.records));
        EXPECT_TRUE(take(client_).has_value());
        // Through a CNAME, the name's own CNAME line follows (with its own TTL).
        const std::string cname = c.records.size() > 1 ? "www.fwd.test CNAME " + at() + " 90 mid.fwd.test.\n" : "";
        EXPECT_EQ(cache(), "www.fwd.test 192.0.2.10 " + at() + " " + c.ttl + "\n" + cname);
    }
}
// A query with an OPT record whose DO bit is set (UDP size 1232).
bytes with_do(bytes query) {
    query[11] = 1;  // ARCOUNT
    const bytes opt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0};
    query.insert(query.end(), opt.begin(), opt.end());
    return query;
}

// ANCOUNT of a reply.
unsigned answers_in(const bytes& reply) { return reply.size() >= 12 ? (reply[6] << 8 | reply[7]) : 0; }

bool holds(const bytes& reply, const bytes& part) {
    return std::search(reply.begin(), reply.end(), part.begin(), part.end()) != reply.end();
}

// Signatures come with an answer and go only to DO queries; a DO query for a learned
// entry kept without them asks the upstream while the link is up, and its answer (with
// them) replaces the entry.
TEST_F(Dispatch, SignaturesGoToDoQueriesOnly) {
    // Lines stamped by the server's clock: fresh for it, whatever the wall clock did since.
    const auto stamp = [this] { return std::to_string(clock_.wall_seconds()); };
    write_cache("signed.test 192.0.2.1 " + stamp() + " 300\n");
    config.ppp_detect = 1;
    spit(dir_ / "ppp0.pid", "77\n");
    const bytes plain = make_query(0x0E01, "signed.test", DNS_TYPE_A);
    ASSERT_EQ(deliver(client_, plain), 0);
    EXPECT_EQ(answers_in(take(client_).value()), 1u);
    EXPECT_FALSE(take(upstream_).has_value());

    const bytes dnssec = with_do(make_query(0x0E02, "signed.test", DNS_TYPE_A));
    const forwarded f = forward(dnssec);
    ASSERT_GE(f.sock, 0);
    bytes sig = {0, 1, 13, 2, 0, 0, 1, 0x2C, 0x78, 0x00, 0x00, 0x00, 0x77, 0x00, 0x00, 0x00, 0x30, 0x39};
    append(sig, wire_name("test"));
    append(sig, bytes{0xDE, 0xAD, 0xBE, 0xEF});
    // The upstream's answer (the query's OPT record left out, as make_answer would keep it
    // before the answers).
    const bytes reply =
        make_answer(make_query(0x0E02, "signed.test", DNS_TYPE_A), 0, {a_record("192.0.2.2"), {DNS_TYPE_RRSIG, sig}});
    answer(f, reply);
    EXPECT_EQ(take(client_), reply);
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 3u) << cache() << log();
    EXPECT_EQ(lines[1].rfind("signed.test 192.0.2.2 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("signed.test RRSIG ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(" A 13 2 300 "), std::string::npos) << lines[2];

    // From the cache now: with the signature for DO, without it otherwise.
    ASSERT_EQ(deliver(client_, with_do(make_query(0x0E03, "signed.test", DNS_TYPE_A))), 0);
    const bytes signed_hit = take(client_).value();
    EXPECT_EQ(answers_in(signed_hit), 2u);
    EXPECT_TRUE(holds(signed_hit, bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_EQ(deliver(client_, make_query(0x0E04, "signed.test", DNS_TYPE_A)), 0);
    const bytes plain_hit = take(client_).value();
    EXPECT_EQ(answers_in(plain_hit), 1u);
    EXPECT_FALSE(holds(plain_hit, bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_FALSE(take(upstream_).has_value());

    // With the link down an entry without signatures answers a DO query all the same.
    write_cache("unsigned.test 192.0.2.3 " + stamp() + " 300\n");
    fs::remove(dir_ / "ppp0.pid");
    ASSERT_EQ(deliver(client_, with_do(make_query(0x0E05, "unsigned.test", DNS_TYPE_A))), 0);
    EXPECT_EQ(answers_in(take(client_).value()), 1u);
    EXPECT_FALSE(take(upstream_).has_value());
}

// A PTR question: the hosts file's and hand-written lines answer; an address that only a
// learned address line gives is the upstream's to name while the link is up (its PTR
// answer is kept and answers from then on), the learned line's name while it is down.
TEST_F(Dispatch, PtrOfAnAddressFromAnAddressAnswerAsksTheUpstreamWhileUp) {
    const auto stamp = [this] { return std::to_string(clock_.wall_seconds()); };
    spit(dir_ / "hosts", "10.0.0.9 gate.lan\n");
    write_cache("www.test 192.0.2.5 " + stamp() + " 300\nhand.test 192.0.2.6 " + stamp() + "\nwww2.test 192.0.2.7 " +
                stamp() + " 300\n");
    cache_purge(server_->cache(), config.cache_file, config.hosts_file, config.purge_time);
    server_->local().read_hosts(config.hosts_file, false);
    config.ppp_detect = 1;
    spit(dir_ / "ppp0.pid", "77\n");
    for (const char* local : {"9.0.0.10.in-addr.arpa", "6.2.0.192.in-addr.arpa"}) {
        SCOPED_TRACE(local);
        ASSERT_EQ(deliver(client_, make_query(0x0F00, local, DNS_TYPE_PTR)), 0);
        EXPECT_EQ(answers_in(take(client_).value()), 1u);
        EXPECT_FALSE(take(upstream_).has_value());
    }
    const bytes query = make_query(0x0F01, "5.2.0.192.in-addr.arpa", DNS_TYPE_PTR);
    const forwarded f = forward(query);
    ASSERT_GE(f.sock, 0);
    const bytes reply = make_answer(query, 0, {{DNS_TYPE_PTR, wire_name("host.example")}});
    answer(f, reply);
    EXPECT_EQ(take(client_), reply);
    EXPECT_NE(cache().find("\n5.2.0.192.in-addr.arpa PTR "), std::string::npos) << cache();
    EXPECT_NE(cache().find(" host.example.\n"), std::string::npos) << cache();
    // The learned PTR line answers now, the link up or down.
    for (int down = 0; down < 2; ++down) {
        if (down) fs::remove(dir_ / "ppp0.pid");
        ASSERT_EQ(deliver(client_, make_query(0x0F02, "5.2.0.192.in-addr.arpa", DNS_TYPE_PTR)), 0);
        const bytes hit = take(client_).value();
        EXPECT_EQ(answers_in(hit), 1u);
        EXPECT_TRUE(holds(hit, wire_name("host.example")));
        EXPECT_FALSE(take(upstream_).has_value());
    }
    // Down: the learned address line names its address.
    ASSERT_EQ(deliver(client_, make_query(0x0F03, "7.2.0.192.in-addr.arpa", DNS_TYPE_PTR)), 0);
    const bytes named = take(client_).value();
    EXPECT_EQ(answers_in(named), 1u);
    EXPECT_TRUE(holds(named, wire_name("www2.test")));
    // An alias's address line came first; its CNAME line leads to the name that owns the
    // address: that name answers.
    write_cache("alias.test 192.0.2.8 " + stamp() + " 300\nalias.test CNAME " + stamp() +
                " 300 owner.test.\nowner.test 192.0.2.8 " + stamp() + " 300\nother.test 192.0.2.9 " + stamp() +
                " 300\nother.test CNAME " + stamp() + " 300 elsewhere.test.\nelsewhere.test 192.0.2.10 " +
                stamp() + " 300\n");
    for (const auto& [reverse, owner] : {std::pair{"8.2.0.192.in-addr.arpa", "owner.test"},
                                         std::pair{"9.2.0.192.in-addr.arpa", "other.test"}}) {
        SCOPED_TRACE(reverse);
        ASSERT_EQ(deliver(client_, make_query(0x0F04, reverse, DNS_TYPE_PTR)), 0);
        const bytes got = take(client_).value();
        EXPECT_EQ(answers_in(got), 1u);
        EXPECT_TRUE(holds(got, wire_name(owner))) << to_hex(got);
    }
}

// A hosts name is local: a type the hosts file does not give it has no records and never
// goes upstream, the link up or down.
TEST_F(Dispatch, OtherTypesOfAHostsNameAreNeverForwarded) {
    spit(dir_ / "hosts", "10.0.0.9 gate.lan\n");
    write_cache("");
    cache_purge(server_->cache(), config.cache_file, config.hosts_file, config.purge_time);
    server_->local().read_hosts(config.hosts_file, false);
    const bytes query = make_query(0x1001, "gate.lan", 15);
    ASSERT_EQ(deliver(client_, query), 0);
    EXPECT_EQ(take(client_), with_qr_ra(query));
    EXPECT_FALSE(take(upstream_).has_value());
}

// A hosts name answers every address of the family the file gives it, in file order
// (a name on several lines, a name with a final dot), its addresses their first name,
// and nothing of it goes upstream; more than a reply built here holds is cut with TC.
TEST_F(Dispatch, HostsNameAnswersEveryAddressOfTheFamily) {
    std::string hosts = "10.0.0.1 multi.lan\nfd00::2 multi.lan\n10.0.0.2 multi.lan other.lan\nfd00::1 multi.lan\n"
                        "10.0.0.3 printer.lan.\n";
    for (int i = 0; i < 40; ++i) hosts += "10.1.0." + std::to_string(i) + " big.lan\n";
    spit(dir_ / "hosts", hosts);
    write_cache("");
    cache_purge(server_->cache(), config.cache_file, config.hosts_file, config.purge_time);
    server_->local().read_hosts(config.hosts_file, false);
    // The query with QR and RA set and one record per address, TTL 10000.
    const auto expected = [](const bytes& query, unsigned type, const std::vector<const char*>& addresses) {
        bytes r = with_qr_ra(query);
        r[7] = static_cast<std::uint8_t>(addresses.size());
        for (const char* a : addresses) {
            const bytes data = type == DNS_TYPE_A ? ip4_bytes(a) : ip6_bytes(a);
            const bytes head = {0xC0, 0x0C, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0x27, 0x10, 0,
                                static_cast<std::uint8_t>(data.size())};
            r.insert(r.end(), head.begin(), head.end());
            r.insert(r.end(), data.begin(), data.end());
        }
        return r;
    };
    const struct {
        const char* name;
        unsigned type;
        std::vector<const char*> addresses;
    } cases[] = {
        {"multi.lan", DNS_TYPE_A, {"10.0.0.1", "10.0.0.2"}},
        {"MULTI.lan", DNS_TYPE_AAAA, {"fd00::2", "fd00::1"}},
        {"other.lan", DNS_TYPE_AAAA, {}},
        {"printer.lan", DNS_TYPE_A, {"10.0.0.3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes query = make_query(0x1101, c.name, c.type);
        ASSERT_EQ(deliver(client_, query), 0);
        const auto got = take(client_);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(to_hex(*got), to_hex(expected(query, c.type, c.addresses)));
        EXPECT_FALSE(take(upstream_).has_value());
    }
    for (const char* reverse : {"1.0.0.10.in-addr.arpa", "2.0.0.10.in-addr.arpa"}) {
        SCOPED_TRACE(reverse);
        ASSERT_EQ(deliver(client_, make_query(0x1102, reverse, DNS_TYPE_PTR)), 0);
        const bytes got = take(client_).value();
        EXPECT_EQ(answers_in(got), 1u);
        EXPECT_TRUE(holds(got, wire_name("multi.lan"))) << to_hex(got);
    }
    // 32 addresses do not fit into 512 bytes: TC, no records, nothing forwarded.
    const bytes big = make_query(0x1103, "big.lan", DNS_TYPE_A);
    ASSERT_EQ(deliver(client_, big), 0);
    const bytes cut = take(client_).value();
    EXPECT_EQ(answers_in(cut), 0u);
    EXPECT_NE(cut[2] & 0x02, 0) << to_hex(cut);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_EQ(pending().size(), 0u);
}

// A query of two or more questions gets FORMERR (RA set, every question echoed), the
// cache knowing the first one or not and the link up or down; it is never forwarded and
// nothing of it is cached.
TEST_F(Dispatch, QueryWithSeveralQuestionsIsAFormatError) {
    const std::string cached = "ftp.example.com 10.0.0.1 " + now() + "\n";
    write_cache(cached);
    const auto with_questions = [](bytes query, const std::vector<std::string>& more) {
        for (const std::string& name : more) {
            const bytes wire = wire_name(name);
            query.insert(query.end(), wire.begin(), wire.end());
            query.insert(query.end(), {0, 1, 0, 1});
        }
        query[5] = static_cast<std::uint8_t>(1 + more.size());
        return query;
    };
    for (int down = 0; down < 2; ++down) {
        config.ppp_detect = down;
        fs::remove(dir_ / "ppp0.pid");
        for (const auto& [first, more] :
             {std::pair{"ftp.example.com", std::vector<std::string>{"other.example"}},
              std::pair{"new.example", std::vector<std::string>{"a.example", "b.example"}}}) {
            SCOPED_TRACE(std::string(first) + (down ? ", link down" : ", link up"));
            spit(dir_ / "debug.log", "");
            const bytes query = with_questions(make_query(0x1201, first, DNS_TYPE_A), more);
            ASSERT_EQ(deliver(client_, query), 0);
            bytes expected = with_qr_ra(query);
            expected[3] = static_cast<std::uint8_t>(expected[3] | DNS_RCODE_FORMERR);
            const auto got = take(client_);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(to_hex(*got), to_hex(expected));
            EXPECT_FALSE(take(upstream_).has_value());
            EXPECT_EQ(pending().size(), 0u);
            EXPECT_NE(log().find("More than one question: " + std::to_string(1 + more.size()) + "\n"),
                      std::string::npos)
                << log();
        }
    }
    EXPECT_EQ(cache(), cached);
}

}  // namespace
