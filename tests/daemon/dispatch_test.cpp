// The request loop's work, driven through its functions: dispatch of received datagrams
// (cache hit, forward, error reply, other types, duplicates, upstream answers), the idle
// pass (ageing, time-out, purge countdown), the hang-up reload and dns_init.
//
// The test process runs in a network namespace of its own: the daemon's socket is
// 127.0.0.1:<any>, the fake upstream 127.0.0.2:53, a wrong-address server 127.0.0.3:53, a
// wrong-port one 127.0.0.2:5353 and the client 127.0.0.1:<any>. Loopback delivers a
// datagram into the receiving socket before sendto returns, so a non-blocking receive
// tells exactly whether something was sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "conf/config.h"
#include "daemon/daemon.h"
#include "daemon/debug_log.h"
#include "list/dns_list.h"
#include "test_support.h"

using namespace test_support;

namespace {

using bytes = std::vector<std::uint8_t>;

bytes from_hex(const char* hex) {
    bytes out;
    for (const char* p = hex; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

const bytes kFtpQuery = from_hex(
    "002a 0100 0001 0000 0000 0000 03667470 076578616d706c65 03636f6d 00 0001 0001");
const bytes kFtpAnswer = from_hex(
    "002a 8100 0001 0001 0000 0000 03667470 076578616d706c65 03636f6d 00 0001 0001 "
    "c00c 0001 0001 00002710 0004 0a000001");
const bytes kFtpError = from_hex(
    "002a 8102 0001 0000 0000 0000 03667470 076578616d706c65 03636f6d 00 0001 0001");
const bytes kPtrQuery = from_hex(
    "002b 0100 0001 0000 0000 0000 0131 0130 0130 023130 07696e2d61646472 0461727061 00 000c 0001");
const bytes kPtrAnswer = from_hex(
    "002b 8100 0001 0001 0000 0000 0131 0130 0130 023130 07696e2d61646472 0461727061 00 000c 0001 "
    "c00c 000c 0001 00002710 000a 04686f7374 036c616e 00");

void put16(bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

bytes encode_name(const std::string& name) {
    bytes out;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A query with one question and nothing else; RD set.
bytes make_query(unsigned id, const std::string& name, unsigned type) {
    bytes q;
    put16(q, id);
    put16(q, 0x0100);
    put16(q, 1);
    put16(q, 0);
    put16(q, 0);
    put16(q, 0);
    const bytes n = encode_name(name);
    q.insert(q.end(), n.begin(), n.end());
    put16(q, type);
    put16(q, 1);
    return q;
}

struct record {
    unsigned type;
    bytes rdata;
};

// The upstream's answer to query: same ID and question, QR and RA set, the given RCODE and
// answer records, each owned by the question name (pointer C0 0C).
bytes make_answer(const bytes& query, unsigned rcode, const std::vector<record>& records) {
    bytes a = query;
    a[2] = static_cast<std::uint8_t>(a[2] | 0x80);
    a[3] = static_cast<std::uint8_t>(0x80 | rcode);
    a[6] = static_cast<std::uint8_t>(records.size() >> 8);
    a[7] = static_cast<std::uint8_t>(records.size());
    for (const auto& r : records) {
        put16(a, 0xc00c);
        put16(a, r.type);
        put16(a, 1);
        put16(a, 0);
        put16(a, 300);
        put16(a, static_cast<unsigned>(r.rdata.size()));
        a.insert(a.end(), r.rdata.begin(), r.rdata.end());
    }
    return a;
}

record a_record(const char* ip) {
    in_addr addr{};
    inet_pton(AF_INET, ip, &addr);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&addr.s_addr);
    return {DNS_TYPE_A, bytes(p, p + 4)};
}

bytes with_qr(bytes b) {
    b[2] = static_cast<std::uint8_t>(b[2] | 0x80);
    return b;
}

bytes error_reply_of(bytes b) {
    b[2] = static_cast<std::uint8_t>(b[2] | 0x80);
    b[3] = static_cast<std::uint8_t>((b[3] & 0xf0) | 2);
    return b;
}

unsigned id_of(const bytes& b) { return static_cast<unsigned>(b[0] << 8 | b[1]); }

sockaddr_in address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int bound_socket(const char* ip, int port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    const sockaddr_in a = address(ip, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

void set_text(char* field, const std::string& text) { conf_copy_str(text.c_str(), field); }

std::size_t list_size() {
    std::size_t n = 0;
    for (const dns_request* e = dns_list; e != nullptr; e = e->next) ++n;
    return n;
}

void clear_list() {
    while (dns_list != nullptr) dns_list = dns_list_remove(dns_list, dns_list);
}

// Base for everything that touches the configuration: scratch files and a clean record.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = {};
        conf_defaults();
        set_text(config.name_server, "127.0.0.2");
        config.ppp_detect = 0;
        set_text(config.cache_file, (dir_ / "cache").string());
        set_text(config.hosts_file, (dir_ / "hosts").string());
        set_text(config.ppp_dev, (dir_ / "ppp0.pid").string());
        set_text(config.debug_file, (dir_ / "debug.log").string());
    }
    void TearDown() override {
        clear_list();
        config = {};
        conf_defaults();
    }
    std::string log() const { return slurp(dir_ / "debug.log"); }
    std::string cache() const { return slurp(dir_ / "cache"); }
    void write_cache(const std::string& lines) { spit(dir_ / "cache", lines); }
    static std::string now() { return std::to_string(static_cast<long>(std::time(nullptr))); }

    scratch_dir dir_{"daemon"};
};

class Dispatch : public DaemonTest {
protected:
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
        DaemonTest::SetUp();
        daemon_.reset(bound_socket("127.0.0.1", 0));
        upstream_.reset(bound_socket("127.0.0.2", 53));
        wrong_addr_.reset(bound_socket("127.0.0.3", 53));
        wrong_port_.reset(bound_socket("127.0.0.2", 5353));
        client_.reset(bound_socket("127.0.0.1", 0));
        ASSERT_GE(daemon_.get(), 0);
        ASSERT_GE(upstream_.get(), 0);
        ASSERT_GE(wrong_addr_.get(), 0);
        ASSERT_GE(wrong_port_.get(), 0);
        ASSERT_GE(client_.get(), 0);
        socklen_t len = sizeof daemon_addr_;
        ::getsockname(daemon_.get(), reinterpret_cast<sockaddr*>(&daemon_addr_), &len);
        dns_sock = daemon_.get();
        dns_list = nullptr;
    }
    void TearDown() override {
        DaemonTest::TearDown();
        dns_sock = -1;
    }

    // Sends b from sock to the daemon's socket, then receives and dispatches it as the
    // loop does. Returns the result of dns_read_packet.
    int deliver(const fd_guard& from, const bytes& b) {
        ::sendto(from.get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&daemon_addr_),
                 sizeof daemon_addr_);
        const int rc = dns_read_packet(dns_sock, &record_);
        if (rc == 0) dns_handle_request(&record_);
        return rc;
    }

    // The datagram waiting on sock, if any (and who sent it).
    static std::optional<bytes> take(const fd_guard& sock, sockaddr_in* sender = nullptr) {
        std::uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        if (sender) *sender = from;
        return bytes(buf, buf + n);
    }

    // Forwards query from the client and checks that it reached the upstream unchanged.
    void forward(const bytes& query) {
        ASSERT_EQ(deliver(client_, query), 0);
        sockaddr_in from{};
        const auto got = take(upstream_, &from);
        ASSERT_TRUE(got.has_value()) << "nothing forwarded\n" << log();
        EXPECT_EQ(*got, query);
        EXPECT_EQ(from.sin_port, daemon_addr_.sin_port);
        EXPECT_FALSE(take(client_).has_value());
    }

    fd_guard daemon_{-1}, upstream_{-1}, wrong_addr_{-1}, wrong_port_{-1}, client_{-1};
    sockaddr_in daemon_addr_{};
    dns_request record_{};
};

TEST_F(Dispatch, NewQueryOutcomes) {
    const bytes aaaa = make_query(0x1234, "ftp.example.com", DNS_TYPE_AAAA);
    const bytes mx = make_query(0x1235, "ftp.example.com", 15);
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
        {"A hit", kFtpQuery, true, 0, false, kFtpAnswer, false, ".......... ftp.example.com ---- 10.0.0.1\n",
         "Cache hit\n"},
        {"PTR hit", kPtrQuery, true, 0, false, kPtrAnswer, false, ".......... host.lan ---- 10.0.0.1\n",
         "Cache hit\n"},
        {"AAAA hit: no record", aaaa, true, 0, false, with_qr(aaaa), false,
         ".......... ftp.example.com ---- 10.0.0.1\n", "Cache hit\n"},
        {"hit while the link is down", kFtpQuery, true, 1, false, kFtpAnswer, false,
         ".......... ftp.example.com ---- 10.0.0.1\n", "Cache hit\n"},
        {"miss, link test off", kFtpQuery, false, 0, false, std::nullopt, true,
         ".......... ftp.example.com ---- \n", "Adding to list-> id: 42\n"},
        {"miss, link file present", kFtpQuery, false, 1, true, std::nullopt, true,
         ".......... ftp.example.com ---- \n", "Adding to list-> id: 42\n"},
        {"miss, link down", kFtpQuery, false, 1, false, kFtpError, false, ".......... ftp.example.com ---- \n",
         "Not connected **\n"},
        {"PTR miss, link down", kPtrQuery, false, 1, false, error_reply_of(kPtrQuery), false,
         "..........  ---- 10.0.0.1\n", "Not connected **\n"},
        {"other type", mx, true, 0, true, std::nullopt, false, "..........  ---- \n", "Unknown query type: 15\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_list();
        spit(dir_ / "debug.log", "");
        fs::remove(dir_ / "ppp0.pid");
        if (c.link_file) spit(dir_ / "ppp0.pid", "77\n");
        config.ppp_detect = c.ppp_detect;
        write_cache(c.cached ? "host.lan 10.0.0.1 0\nftp.example.com 10.0.0.1 " + now() + "\n" : "");

        ASSERT_EQ(deliver(client_, c.query), 0);
        const auto to_client = take(client_);
        ASSERT_EQ(to_client.has_value(), c.to_client.has_value());
        if (to_client) {
            EXPECT_EQ(*to_client, *c.to_client);
        }
        const auto to_upstream = take(upstream_);
        ASSERT_EQ(to_upstream.has_value(), c.to_upstream);
        if (to_upstream) {
            EXPECT_EQ(*to_upstream, c.query);
        }
        EXPECT_EQ(list_size(), c.to_upstream ? 1u : 0u);
        const std::string text = log();
        EXPECT_NE(text.find(c.query_line), std::string::npos) << text;
        EXPECT_NE(text.find(c.outcome_line), std::string::npos) << text;
        // The query line comes after the lookup and before the outcome.
        EXPECT_LT(text.find(c.query_line), text.find(c.outcome_line));
    }
}

TEST_F(Dispatch, UpstreamAnswers) {
    enum class source { upstream, wrong_address, wrong_port };
    struct Case {
        const char* name;
        unsigned qtype;
        source from;
        unsigned rcode;
        std::vector<record> records;
        const char* cached_ip;  // address expected in the cache, or null
    };
    const Case cases[] = {
        {"A answer", DNS_TYPE_A, source::upstream, 0, {a_record("192.0.2.10")}, "192.0.2.10"},
        {"CNAME then A", DNS_TYPE_A, source::upstream, 0,
         {{5, encode_name("target.fwd.test")}, a_record("192.0.2.11")}, "192.0.2.11"},
        {"two A records", DNS_TYPE_A, source::upstream, 0, {a_record("192.0.2.12"), a_record("192.0.2.13")},
         "192.0.2.12"},
        {"RCODE 3", DNS_TYPE_A, source::upstream, 3, {}, nullptr},
        {"RCODE 2 with an address", DNS_TYPE_A, source::upstream, 2, {a_record("192.0.2.14")}, nullptr},
        {"no record", DNS_TYPE_A, source::upstream, 0, {}, nullptr},
        {"CNAME only", DNS_TYPE_A, source::upstream, 0, {{5, encode_name("target.fwd.test")}}, nullptr},
        {"AAAA answer", DNS_TYPE_AAAA, source::upstream, 0, {{DNS_TYPE_AAAA, bytes(16, 0x20)}}, nullptr},
        {"AAAA question, A-only answer", DNS_TYPE_AAAA, source::upstream, 0, {a_record("192.0.2.16")}, nullptr},
        {"from another address", DNS_TYPE_A, source::wrong_address, 0, {a_record("6.6.6.6")}, nullptr},
        {"from another port", DNS_TYPE_A, source::wrong_port, 0, {a_record("6.6.6.7")}, nullptr},
    };
    unsigned id = 0x0100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_list();
        write_cache("");
        spit(dir_ / "debug.log", "");
        const bytes query = make_query(++id, "www.fwd.test", c.qtype);
        forward(query);
        ASSERT_EQ(list_size(), 1u);

        const bytes answer = make_answer(query, c.rcode, c.records);
        const fd_guard& sender = c.from == source::upstream        ? upstream_
                                 : c.from == source::wrong_address ? wrong_addr_
                                                                   : wrong_port_;
        ASSERT_EQ(deliver(sender, answer), 0);
        EXPECT_NE(log().find("Found query in list\n"), std::string::npos);
        if (c.from == source::upstream) {
            const auto relayed = take(client_);
            ASSERT_TRUE(relayed.has_value());
            EXPECT_EQ(*relayed, answer);
            EXPECT_EQ(list_size(), 0u);
            EXPECT_NE(log().find("Replying with answer from 127.0.0.2\n"), std::string::npos) << log();
        } else {
            // Dropped: nothing relayed, the request still pending, and the real answer
            // that follows is relayed as usual.
            EXPECT_FALSE(take(client_).has_value());
            EXPECT_EQ(list_size(), 1u);
            EXPECT_EQ(log().find("Replying with answer"), std::string::npos);
            const bytes real = make_answer(query, 0, {a_record("192.0.2.15")});
            ASSERT_EQ(deliver(upstream_, real), 0);
            const auto relayed = take(client_);
            ASSERT_TRUE(relayed.has_value());
            EXPECT_EQ(*relayed, real);
            EXPECT_EQ(list_size(), 0u);
            EXPECT_EQ(cache().find("6.6.6."), std::string::npos);
            EXPECT_EQ(cache().rfind("www.fwd.test 192.0.2.15 ", 0), 0u) << cache();
            continue;
        }
        if (c.cached_ip) {
            EXPECT_EQ(cache().rfind(std::string("www.fwd.test ") + c.cached_ip + " ", 0), 0u) << cache();
            EXPECT_NE(log().find(std::string("Cache append: www.fwd.test ----> ") + c.cached_ip + "\n"),
                      std::string::npos)
                << log();
        } else {
            EXPECT_EQ(cache(), "");
            EXPECT_EQ(log().find("Cache append"), std::string::npos);
        }
    }
}

TEST_F(Dispatch, DuplicateQueryIsDropped) {
    const bytes query = make_query(0x0200, "dup.test", DNS_TYPE_A);
    forward(query);
    ASSERT_EQ(deliver(client_, query), 0);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_FALSE(take(client_).has_value());
    ASSERT_EQ(list_size(), 1u);
    EXPECT_EQ(dns_list->age, 0);
    const std::string text = log();
    EXPECT_LT(text.find("Found query in list\n"), text.find("Duplicate query\n"));

    // Another client's query with the same ID is a duplicate too.
    const fd_guard other{bound_socket("127.0.0.4", 0)};
    ASSERT_EQ(deliver(other, make_query(0x0200, "other.test", DNS_TYPE_A)), 0);
    EXPECT_FALSE(take(upstream_).has_value());
    EXPECT_FALSE(take(other).has_value());

    const bytes answer = make_answer(query, 0, {a_record("192.0.2.20")});
    ASSERT_EQ(deliver(upstream_, answer), 0);
    EXPECT_EQ(take(client_), answer);
    EXPECT_FALSE(take(client_).has_value());
    EXPECT_FALSE(take(other).has_value());
}

TEST_F(Dispatch, DatagramsOver512BytesTravelWhole) {
    // A query with 600 bytes of additional data (an OPT record with padding), and an
    // answer that carries 900 bytes: both pass unchanged.
    bytes query = make_query(0x0300, "big.test", DNS_TYPE_A);
    query[11] = 1;  // ARCOUNT
    query.push_back(0);
    put16(query, 41);
    put16(query, 4096);
    put16(query, 0);
    put16(query, 0);
    put16(query, 4 + 560);
    put16(query, 12);
    put16(query, 560);
    query.insert(query.end(), 560, 0);
    ASSERT_GT(query.size(), 512u);
    forward(query);

    bytes answer = make_answer(make_query(0x0300, "big.test", DNS_TYPE_A), 0, {a_record("192.0.2.30")});
    answer[11] = 1;
    answer.push_back(0);
    put16(answer, 16);  // TXT in the additional section
    put16(answer, 1);
    put16(answer, 0);
    put16(answer, 60);
    put16(answer, 700);
    for (int i = 0; i < 7; ++i) {
        answer.push_back(99);
        answer.insert(answer.end(), 99, static_cast<std::uint8_t>('a' + i));
    }
    ASSERT_GT(answer.size(), 512u);
    ASSERT_EQ(deliver(upstream_, answer), 0);
    EXPECT_EQ(take(client_), answer);
    EXPECT_EQ(cache().rfind("big.test 192.0.2.30 ", 0), 0u) << cache();
}

TEST_F(Dispatch, UnmatchedAnswerIsHandledAsANewQuery) {
    // An answer whose request is gone (timed out) goes down the new-query road.
    const bytes late = make_answer(make_query(0x0400, "late.test", DNS_TYPE_A), 0, {a_record("192.0.2.40")});
    ASSERT_EQ(deliver(upstream_, late), 0);
    EXPECT_EQ(take(upstream_), late);
    EXPECT_EQ(list_size(), 1u);
    EXPECT_EQ(cache(), "");
}

TEST_F(Dispatch, TimeoutInThe241stIdlePass) {
    const bytes query = make_query(0x0500, "silent.test", DNS_TYPE_A);
    forward(query);
    std::int32_t countdown = 100000;
    for (int pass = 1; pass <= DNS_TIMEOUT_PASSES; ++pass) dns_idle_pass(&countdown);
    ASSERT_EQ(list_size(), 1u);
    EXPECT_EQ(dns_list->age, 240);
    EXPECT_FALSE(take(client_).has_value());
    EXPECT_EQ(log().find("Request timed out\n"), std::string::npos);

    dns_idle_pass(&countdown);
    EXPECT_EQ(list_size(), 0u);
    EXPECT_EQ(take(client_), error_reply_of(query));
    EXPECT_EQ(count_of(log(), "Request timed out\n"), 1u);
    EXPECT_EQ(countdown, 100000 - 241);
}

TEST_F(Dispatch, IdlePassAgesEveryEntry) {
    struct Case {
        const char* name;
        std::vector<int> ages;           // from the head (newest) to the oldest
        std::vector<unsigned> timed_out; // IDs that get the error reply
        std::vector<int> remaining;      // ages left, from the head
    };
    // IDs: the oldest entry has ID 1, the head ID 3.
    const Case cases[] = {
        {"two at the head time out, the one behind ages", {240, 240, 10}, {3, 2}, {11}},
        {"two behind the head", {10, 240, 240}, {2, 1}, {11}},
        {"head and oldest", {240, 10, 240}, {3, 1}, {11}},
        {"all three", {240, 240, 240}, {3, 2, 1}, {}},
        {"none yet", {239, 0, 239}, {}, {240, 1, 240}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_list();
        for (unsigned id = 1; id <= 3; ++id) forward(make_query(id, "q" + std::to_string(id) + ".test", DNS_TYPE_A));
        int i = 0;
        for (dns_request* e = dns_list; e != nullptr; e = e->next) e->age = c.ages[static_cast<std::size_t>(i++)];
        std::int32_t countdown = 100;
        dns_idle_pass(&countdown);
        std::vector<unsigned> replied;
        while (const auto r = take(client_)) {
            EXPECT_EQ(*r, error_reply_of(make_query(id_of(*r), "q" + std::to_string(id_of(*r)) + ".test", DNS_TYPE_A)));
            replied.push_back(id_of(*r));
        }
        EXPECT_EQ(replied, c.timed_out);
        std::vector<int> ages;
        for (const dns_request* e = dns_list; e != nullptr; e = e->next) ages.push_back(e->age);
        EXPECT_EQ(ages, c.remaining);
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
        for (int i = 0; i < c.passes; ++i) dns_idle_pass(&countdown);
        EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), c.purges);
        EXPECT_EQ(countdown, c.countdown_after);
    }
}

TEST_F(Dispatch, PurgeRemovesStaleEntriesAndReloadsFromTheCurrentPurgeTime) {
    spit(dir_ / "hosts", "10.0.0.9 gate.lan\n");
    write_cache("fresh.test 192.0.2.1 " + now() + "\nstale.test 192.0.2.2 1000\n");
    config.purge_time = 120;
    std::int32_t countdown = config.purge_time / DNS_PURGE_DIVISOR;
    dns_idle_pass(&countdown);
    EXPECT_NE(cache().find("stale.test"), std::string::npos);
    // Changed while the countdown runs: the running countdown is kept, the next one uses it.
    config.purge_time = 60;
    dns_idle_pass(&countdown);
    EXPECT_EQ(cache().find("stale.test"), std::string::npos);
    EXPECT_EQ(cache().rfind("gate.lan 10.0.0.9 0\nfresh.test 192.0.2.1 ", 0), 0u) << cache();
    EXPECT_EQ(countdown, 1);
    dns_idle_pass(&countdown);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 2u);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "ppp0.pid");
        if (c.file) spit(dir / "ppp0.pid", "");
        config.ppp_detect = c.ppp_detect;
        EXPECT_EQ(is_connected(), c.expected);
    }
    config = {};
    conf_defaults();
}

class Hangup : public DaemonTest {};

TEST_F(Hangup, ReloadsTheRecordedFileOncePerHangup) {
    const fs::path conf = dir_ / "nubrik.conf";
    spit(conf, "purge_time = 777\n");
    conf_load(conf.c_str());
    config.daemon = 0;
    config.purge_time = 5;
    dns_hup_pending = 0;
    EXPECT_FALSE(dns_check_hangup());
    EXPECT_EQ(config.purge_time, 5);

    sig_hup(SIGHUP);
    EXPECT_NE(dns_hup_pending, 0);
    spit(conf, "purge_time = 888\n");
    EXPECT_TRUE(dns_check_hangup());
    EXPECT_EQ(dns_hup_pending, 0);
    EXPECT_EQ(config.purge_time, 888);
    EXPECT_EQ(config.daemon, 1);  // the reload restores every default first
    EXPECT_STREQ(config.config_file, conf.c_str());
    EXPECT_FALSE(dns_check_hangup());
}

TEST_F(Hangup, InstalledHandlerOnlyRecordsTheSignal) {
    struct sigaction old{};
    sigaction(SIGHUP, nullptr, &old);
    dns_hup_pending = 0;
    ASSERT_EQ(dns_install_hangup(), 0);
    struct sigaction current{};
    sigaction(SIGHUP, nullptr, &current);
    EXPECT_TRUE(current.sa_handler == &sig_hup);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
    const std::int32_t before = config.purge_time;
    ::raise(SIGHUP);
    EXPECT_NE(dns_hup_pending, 0);
    EXPECT_EQ(config.purge_time, before);  // nothing reloaded inside the handler
    dns_hup_pending = 0;
    sigaction(SIGHUP, &old, nullptr);
}

class DnsInit : public DaemonTest {
protected:
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
        DaemonTest::SetUp();
    }
};

TEST_F(DnsInit, BindsPort53OfEveryAddressAndPurges) {
    spit(dir_ / "hosts", "10.0.0.9 gate.lan gate\n");
    dns_request stale{};
    dns_list = &stale;  // whatever was there, the list starts empty
    ASSERT_EQ(dns_init(), 1);
    const fd_guard sock{dns_sock};
    EXPECT_EQ(dns_list, nullptr);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(dns_sock, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohs(bound.sin_port), 53);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    int type = 0;
    len = sizeof type;
    ::getsockopt(dns_sock, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(cache(), "gate.lan 10.0.0.9 0\ngate 10.0.0.9 0\n");
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u);
    dns_sock = -1;
}

TEST_F(DnsInit, BindFailureExitsOneWithTheMessage) {
    const fd_guard blocker{bound_socket("0.0.0.0", 53)};
    ASSERT_GE(blocker.get(), 0);
    config.daemon = 0;  // echo the log on stderr
    EXPECT_EXIT(dns_init(), ::testing::ExitedWithCode(1),
                "dns_init: bind: Could not bind to port : Address already in use\n");
    EXPECT_FALSE(fs::exists(dir_ / "cache"));
}

}  // namespace
