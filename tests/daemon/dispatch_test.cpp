// The request loop's work, driven through its functions: dispatch of received datagrams
// (cache hit, forward, error reply, other types, duplicates by client, answers on port 53,
// sources outside the local networks), the answers on the forwarding sockets (what is
// accepted, relayed and cached), the bound on the pending list, the idle pass (ageing,
// time-out, purge countdown), the hang-up reload and dns_init.
//
// The test process runs in a network namespace of its own: the daemon's socket is
// 127.0.0.1:<any>, the fake upstream 127.0.0.2:53, a server on another address 127.0.0.3:53,
// one on another port 127.0.0.2:5353 and the clients 127.0.0.1:<any> and 127.0.0.4:<any>.
// Loopback delivers a datagram into the receiving socket before sendto returns, so a
// non-blocking receive tells exactly whether something was sent.
#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ctime>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/clock.h"
#include "base/system_log.h"
#include "cache/cache_purge.h"
#include "cache/cache_store.h"
#include "conf/config.h"
#include "daemon/command_line.h"
#include "daemon/local_net.h"
#include "daemon/server.h"
#include "dns/dns_edns.h"
#include "dns/dns_socket.h"
#include "pending/pending_table.h"
#include "support/test_support.h"

namespace {

constexpr unsigned TYPE_MX = 15, TYPE_TXT = 16, TYPE_SRV = 33, TYPE_HTTPS = 65;

void set_text(conf_text& field, const std::string& text) { conf_copy_str(text.c_str(), field); }

// message with nubrik's OPT record added (UDP size 1232, version 0, no DO bit).
bytes with_opt(bytes message) {
    message[11] = static_cast<std::uint8_t>(message[11] + 1);  // ARCOUNT
    for (const std::uint8_t byte : {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}) message.push_back(byte);
    return message;
}

// A TCP socket listening on ip and port; -1 when it cannot be made.
int tcp_listener(const char* ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = address(ip, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 16) < 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// The IDs of the pending requests' clients, newest first.
std::vector<unsigned> pending_ids(const pending_table& table) {
    std::vector<unsigned> out;
    for (const pending_request* e = table.newest(); e != nullptr; e = e->older) out.push_back(e->client.id);
    return out;
}

// Runs one idle pass of server as the loop does, from the countdown given; returns the
// countdown after it.
void idle(dns_server& server, std::int32_t* countdown) {
    server.set_purge_countdown(*countdown);
    dns_batch batch = server.begin_batch();
    server.idle_pass(batch);
    server.end_batch(batch);
    *countdown = server.purge_countdown();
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
        config = {};
        conf_defaults();
    }
    std::string log() const { return slurp(dir_ / "debug.log"); }
    std::string cache() const { return slurp(dir_ / "cache"); }
    void write_cache(const std::string& lines) { spit(dir_ / "cache", lines); }
    static std::string now() { return std::to_string(static_cast<long>(std::time(nullptr))); }

    scratch_dir dir_{"daemon"};
};

// A query as it left for the upstream: its socket, port and ID.
struct forwarded {
    int sock;
    int port;
    unsigned id;
};

class Dispatch : public DaemonTest {
protected:
    void SetUp() override {
        if (!in_netns_) GTEST_SKIP() << "needs root and network namespaces";
        DaemonTest::SetUp();
        ASSERT_GE(daemon_.get(), 0);
        ASSERT_GE(upstream_.get(), 0);
        ASSERT_GE(wrong_addr_.get(), 0);
        ASSERT_GE(wrong_port_.get(), 0);
        ASSERT_GE(client_.get(), 0);
        const int port = port_of(daemon_.get());
        daemon_addr_ = address("127.0.0.1", port);
        unique_fd listening{daemon_.release()};
        // Time moves only when a test says so.
        server_->set_clock(clock_);
        ASSERT_TRUE(server_->adopt(std::move(listening)));
        daemon_sock_ = server_->listening_socket();
        spit(dir_ / "debug.log", "");  // the start-up purge is not what the tests look at
    }
    void TearDown() override {
        server_.reset();
        DaemonTest::TearDown();
    }
    pending_table& pending() { return server_->pending(); }
    std::vector<unsigned> pending_ids() { return ::pending_ids(pending()); }

    // Sends b from sock to the daemon's socket, then serves the socket as the loop does
    // when the wait reports it. Returns 0 (the datagram was handled, whatever became of it).
    int deliver(const unique_fd& from, const bytes& b) {
        ::sendto(from.get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&daemon_addr_),
                 sizeof daemon_addr_);
        serve(daemon_sock_);
        return 0;
    }
    // Hands b to the server as a query from source:port.
    void deliver_from(const char* source, int port, const bytes& b) {
        dns_batch batch = server_->begin_batch();
        server_->on_query(batch, {b, ipv4(source), port, 0});
        server_->end_batch(batch);
    }

    // The datagram waiting on sock, if any (and who sent it).
    static std::optional<bytes> take(const unique_fd& sock, sockaddr_in* sender = nullptr) {
        static std::uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        if (sender) *sender = from;
        return bytes(buf, buf + n);
    }

    // Sends query from the client and checks that it went upstream from the new request's
    // own socket: the client's datagram byte for byte but for the ID, which is the one the
    // request records.
    forwarded forward(const bytes& query, const unique_fd& client) {
        forwarded f{-1, -1, 0};
        EXPECT_EQ(deliver(client, query), 0);
        sockaddr_in from{};
        const auto got = take(upstream_, &from);
        EXPECT_TRUE(got.has_value()) << "nothing forwarded\n" << log();
        if (!got || pending().newest() == nullptr) return f;
        const pending_request* const entry = pending().newest();
        EXPECT_EQ(entry->client.id, id_of(query));
        EXPECT_EQ(*got, with_id(query, entry->forwarded_id));
        EXPECT_EQ(ntohs(from.sin_port), udp_local_port(entry->sock.get()));
        EXPECT_NE(ntohs(from.sin_port), 53);
        EXPECT_EQ(entry->upstream, ipv4("127.0.0.2"));
        EXPECT_FALSE(take(client).has_value());
        return {entry->sock.get(), ntohs(from.sin_port), entry->forwarded_id};
    }
    forwarded forward(const bytes& query) { return forward(query, client_); }

    // Sends answer (as the client should get it) with the forwarded ID from sender to the
    // request's socket, then serves that socket as the loop does when epoll reports it.
    void answer(const forwarded& f, const bytes& answer, const unique_fd& sender) {
        send_to_port(sender, with_id(answer, f.id), f.port);
        serve(f.sock);
    }
    void answer(const forwarded& f, const bytes& a) { answer(f, a, upstream_); }
    static void send_to_port(const unique_fd& sender, const bytes& b, int port) {
        const sockaddr_in to = address("127.0.0.1", port);
        ::sendto(sender.get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void serve(int sock) {
        const wait_event ready[] = {
            {sock == daemon_sock_ ? wait_kind::listening : wait_kind::forwarding, static_cast<std::uint64_t>(sock)}};
        server_->serve(ready);
    }
    // Serves whatever the server's wait reports ready now (the TCP forwards among them).
    void pump() {
        wait_event ready[DNS_MAX_READY];
        const int n = server_->wait(0, ready);
        if (n > 0) server_->serve({ready, static_cast<std::size_t>(n)});
    }
    // The query the server sent to the fake upstream over TCP (a near miss moved it there):
    // accepts the connection into *conn and serves the server's TCP forwards until the
    // whole message came. Empty after two seconds without it.
    bytes tcp_forwarded(unique_fd* conn) {
        bytes got;
        for (int round = 0; round < 200; ++round) {
            pump();
            if (conn->get() < 0) conn->reset(::accept4(tcp_upstream_.get(), nullptr, nullptr, SOCK_NONBLOCK));
            if (conn->get() >= 0) {
                std::uint8_t buf[4096];
                const ssize_t n = ::recv(conn->get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.insert(got.end(), buf, buf + n);
                if (got.size() >= 2 && got.size() >= 2u + (got[0] << 8 | got[1])) return bytes(got.begin() + 2, got.end());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    // Sends answer framed on conn and serves the server's TCP forwards until it is taken.
    void tcp_answer(const unique_fd& conn, const bytes& answer) {
        bytes framed{static_cast<std::uint8_t>(answer.size() >> 8), static_cast<std::uint8_t>(answer.size())};
        framed.insert(framed.end(), answer.begin(), answer.end());
        ASSERT_EQ(::send(conn.get(), framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
        for (int round = 0; round < 50 && server_->tcp_forwards().size() > 0; ++round) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool in_netns_ = enter_private_netns();
    unique_fd daemon_{in_netns_ ? bound_socket("127.0.0.1", 0) : -1};
    unique_fd upstream_{in_netns_ ? bound_socket("127.0.0.2", 53) : -1};
    unique_fd wrong_addr_{in_netns_ ? bound_socket("127.0.0.3", 53) : -1};
    unique_fd wrong_port_{in_netns_ ? bound_socket("127.0.0.2", 5353) : -1};
    unique_fd client_{in_netns_ ? bound_socket("127.0.0.1", 0) : -1};
    // The fake upstream's TCP side, for queries a near miss moved to TCP.
    unique_fd tcp_upstream_{in_netns_ ? tcp_listener("127.0.0.2", 53) : -1};
    std::unique_ptr<dns_server> server_ = std::make_unique<dns_server>();
    int daemon_sock_ = -1;
    sockaddr_in daemon_addr_{};
    // Started at the real wall time, so that the cache lines the tests write carry
    // plausible times.
    scripted_clock clock_{static_cast<std::int64_t>(std::time(nullptr))};
};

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
        {"no IPv6 text: an IPv4 entry as always", "broken.example", DNS_TYPE_A, none},
        {"no IPv6 text: no AAAA", "broken.example", DNS_TYPE_AAAA, none},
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
                server_->on_answer(batch, pending().newest(), {forged, ipv4(c.source), c.source_port, 0});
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
        const char* cached_ip;  // address expected in the cache for qname, or null
    };
    const Case cases[] = {
        {"A answer", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0, {a_record("192.0.2.10")}, "192.0.2.10"},
        // The chain has moved on to the CNAME's target: an A for the alias does not count.
        {"CNAME, then an A for the alias", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {{DNS_TYPE_CNAME, wire_name("target.fwd.test")}, a_record("6.6.6.3")}, nullptr},
        {"CNAME, then an A for its target", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {{DNS_TYPE_CNAME, wire_name("target.fwd.test")}, a_record("192.0.2.11", "target.fwd.test")}, "192.0.2.11"},
        {"CNAME chain to the final address", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {a_record("6.6.6.1", "unrelated.test"),
          {DNS_TYPE_CNAME, wire_name("mid.fwd.test"), wire_name("www.fwd.test")},
          {DNS_TYPE_CNAME, wire_name("end.fwd.test"), wire_name("mid.fwd.test")},
          a_record("192.0.2.50", "end.fwd.test")},
         "192.0.2.50"},
        {"A for another owner only", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {a_record("6.6.6.2", "www.bank.example")}, nullptr},
        {"other case in the answer's question", "www.fwd.test", DNS_TYPE_A, "WwW.FwD.tEsT", 0,
         {a_record("192.0.2.51")}, "192.0.2.51"},
        {"two A records", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {a_record("192.0.2.12"), a_record("192.0.2.13")}, "192.0.2.12"},
        {"RCODE 3", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 3, {}, nullptr},
        {"RCODE 2 with an address", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 2, {a_record("192.0.2.14")}, nullptr},
        {"no record", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0, {}, nullptr},
        {"CNAME only", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0,
         {{DNS_TYPE_CNAME, wire_name("target.fwd.test")}}, nullptr},
        {"AAAA answer", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0, {{DNS_TYPE_AAAA, bytes(16, 0x20)}},
         "2020:2020:2020:2020:2020:2020:2020:2020"},
        {"AAAA answer, canonical text", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0,
         {aaaa_record("2001:DB8:0:0:1:0:0:1"), aaaa_record("2001:db8::2")}, "2001:db8::1:0:0:1"},
        {"AAAA through a CNAME chain", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0,
         {aaaa_record("fd00::66", "unrelated.test"), {DNS_TYPE_CNAME, wire_name("end.fwd.test")},
          aaaa_record("fd00::bad"), aaaa_record("fd00::50", "end.fwd.test")},
         "fd00::50"},
        {"AAAA with 4 bytes of data", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0,
         {{DNS_TYPE_AAAA, bytes(4, 1)}}, nullptr},
        {"AAAA answer, RCODE 2", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 2, {aaaa_record("fd00::1")}, nullptr},
        {"A question, AAAA-only answer", "www.fwd.test", DNS_TYPE_A, "www.fwd.test", 0, {aaaa_record("fd00::2")},
         nullptr},
        {"AAAA question, A-only answer", "www.fwd.test", DNS_TYPE_AAAA, "www.fwd.test", 0, {a_record("192.0.2.16")},
         nullptr},
        {"PTR answer naming a host", "7.2.0.192.in-addr.arpa", DNS_TYPE_PTR, "7.2.0.192.in-addr.arpa", 0,
         {{DNS_TYPE_PTR, wire_name("www.bank.example")}}, nullptr},
        {"PTR answer with an A record beside", "7.2.0.192.in-addr.arpa", DNS_TYPE_PTR, "7.2.0.192.in-addr.arpa", 0,
         {{DNS_TYPE_PTR, wire_name("www.bank.example")}, a_record("192.0.2.7", "www.bank.example")}, nullptr},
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
            EXPECT_EQ(count_of(cache(), "\n"), 1u) << cache();
            EXPECT_NE(log().find(std::string("Cache append: ") + c.qname + " ----> " + c.cached_ip + "\n"),
                      std::string::npos)
                << log();
        } else {
            EXPECT_EQ(cache(), "");
            EXPECT_EQ(log().find("Cache append"), std::string::npos);
        }
    }
}

TEST_F(Dispatch, OtherTypesAreForwardedWhileTheLinkIsUpAndNeverCached) {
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
        // The name is in the cache: that answers A queries only.
        write_cache("mail.other.test 10.0.0.1 " + now() + "\n");
        const std::string cached = cache();
        spit(dir_ / "debug.log", "");
        fs::remove(dir_ / "ppp0.pid");
        config.ppp_detect = 1;
        spit(dir_ / "ppp0.pid", "77\n");

        const bytes query = make_query(++id, "mail.other.test", c.type);
        const forwarded f = forward(query);
        ASSERT_GE(f.sock, 0);
        EXPECT_NE(log().find("Unknown query type: " + std::to_string(c.type) + "\n"), std::string::npos) << log();
        EXPECT_EQ(log().find("Cache hit"), std::string::npos);
        const bytes reply = make_answer(query, 0, {c.record, a_record("192.0.2.70")});
        answer(f, reply);
        EXPECT_EQ(take(client_), reply);
        EXPECT_EQ(pending().size(), 0u);
        EXPECT_TRUE(has_no_port(f.sock));
        EXPECT_EQ(cache(), cached);
        EXPECT_EQ(log().find("Cache append"), std::string::npos);

        // Link down: the error reply, nothing upstream, nothing pending.
        fs::remove(dir_ / "ppp0.pid");
        const bytes again = make_query(++id, "mail.other.test", c.type);
        ASSERT_EQ(deliver(client_, again), 0);
        EXPECT_EQ(take(client_), error_reply_of(again));
        EXPECT_FALSE(take(upstream_).has_value());
        EXPECT_EQ(pending().size(), 0u);
        EXPECT_EQ(cache(), cached);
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

// The local networks of the namespace: loopback and one end of a veth pair with
// 198.18.5.1/24 (the other end has no address).
class LocalClients : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        if (IsSkipped()) return;
        if (!shell("ip link show nbk0")) {
            ASSERT_TRUE(shell("ip link add nbk0 type veth peer name nbk1 && ip addr add 198.18.5.1/24 dev nbk0 && "
                              "ip link set nbk1 up && ip link set nbk0 up"));
        }
        dns_forget_local_nets();
    }
};

TEST_F(LocalClients, LoopbackAndTheSubnetsOfTheInterfaces) {
    struct Case {
        const char* addr;
        int local;
    };
    const Case cases[] = {
        {"127.0.0.1", 1}, {"127.255.0.9", 1}, {"198.18.5.1", 1}, {"198.18.5.7", 1}, {"198.18.5.255", 1},
        {"198.18.4.255", 0}, {"198.18.6.0", 0}, {"198.19.9.9", 0}, {"0.0.0.0", 0}, {"255.255.255.255", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dns_is_local_client(ipv4(c.addr)), c.local) << c.addr;
}

// With the interface a datagram arrived on known, a source counts on the link it lies on
// only: a LAN source that comes in by another interface is forged; loopback sources only
// on loopback, where the machine's own addresses count too.
TEST_F(LocalClients, OnTheLinkTheDatagramArrivedBy) {
    if (!shell("ip link show nbk2")) {
        ASSERT_TRUE(shell("ip link add nbk2 type veth peer name nbk3 && ip link set nbk2 addrgenmode none && "
                          "ip link set nbk2 up && ip link set nbk3 up"));
    }
    dns_forget_local_nets();
    const unsigned lan = if_nametoindex("nbk0"), other = if_nametoindex("nbk2"), lo = if_nametoindex("lo");
    struct Case {
        const char* addr;
        unsigned ifindex;
        int local;
    } cases[] = {
        {"198.18.5.7", lan, 1},   {"198.18.5.7", other, 0}, {"198.18.5.7", lo, 0}, {"198.18.5.1", lo, 1},
        {"127.0.0.1", lo, 1},     {"127.9.9.9", lo, 1},     {"127.0.0.1", lan, 0}, {"198.19.9.9", lan, 0},
        {"198.18.5.7", 0, 1},     {"127.0.0.1", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dns_is_local_client(ipv4(c.addr), c.ifindex), c.local) << c.addr << " on " << c.ifindex;
    // interfaces narrows it further: loopback (and the machine's own there) still counts.
    set_text(config.interfaces, "nbk2");
    dns_forget_local_nets();
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.5.7"), lan), 0);
    EXPECT_EQ(dns_is_local_client(ipv4("127.0.0.1"), lo), 1);
    set_text(config.interfaces, "");
    dns_forget_local_nets();
}

TEST_F(LocalClients, AddressesAreReadAgainAtMostOnceASecond) {
    shell("ip addr del 198.18.6.1/24 dev nbk0");
    dns_forget_local_nets();
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.6.9")), 0);
    ASSERT_TRUE(shell("ip addr add 198.18.6.1/24 dev nbk0"));
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.6.9")), 0);  // read less than a second ago
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.6.9")), 1);
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.5.9")), 1);
    shell("ip addr del 198.18.6.1/24 dev nbk0");
}

TEST_F(LocalClients, OnlyTheOwnAddressOfAPointToPointLink) {
    if (!shell("ip tuntap add dev nbt0 mode tun && ip addr add 198.18.7.1 peer 198.18.7.2/24 dev nbt0 && "
               "ip link set nbt0 up"))
        GTEST_SKIP() << "no tun device";
    dns_forget_local_nets();
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.7.1")), 1);
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.7.2")), 0);
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.7.9")), 0);
    shell("ip tuntap del dev nbt0 mode tun");
}

// IPv6 clients: ::1, the prefixes of the interfaces' own addresses, link-local sources on
// an interface with IPv6, and on a point-to-point link its own address only.
TEST_F(LocalClients, IPv6LoopbackPrefixesAndLinks) {
    ASSERT_TRUE(shell("ip addr replace fd00:5::1/64 dev nbk0 nodad"));
    if (!shell("ip link show nbk2")) {
        ASSERT_TRUE(shell("ip link add nbk2 type veth peer name nbk3 && ip link set nbk2 addrgenmode none && "
                          "ip link set nbk2 up && ip link set nbk3 up"));
    }
    const bool tun = shell("ip tuntap add dev nbt6 mode tun && ip addr add fd00:7::1 peer fd00:7::2 dev nbt6 nodad && "
                           "ip link set nbt6 up");
    dns_forget_local_nets();
    const unsigned lan = if_nametoindex("nbk0"), bare = if_nametoindex("nbk2");
    struct Case {
        const char* addr;
        unsigned ifindex;
        int local;
    };
    std::vector<Case> cases = {
        {"::1", 0, 1},           {"fd00:5::1", lan, 1},    {"fd00:5::ffff:9", lan, 1}, {"fd00:5::9", bare, 0},
        {"::1", if_nametoindex("lo"), 1}, {"::1", lan, 0}, {"fd00:5::1", if_nametoindex("lo"), 1},
        {"fd00:5::9", if_nametoindex("lo"), 0}, {"fd00:5::9", 0, 1},
        {"fd00:5:0:1::9", lan, 0}, {"fd00:6::1", lan, 0},  {"fe80::1234", lan, 1},     {"febf::1", lan, 1},
        {"fe80::1234", bare, 0}, {"fe80::1234", 0, 0},     {"fec0::1", lan, 0},        {"::", lan, 0},
        {"::ffff:198.18.5.7", lan, 0}, {"2001:db8::1", lan, 0},
    };
    if (tun) {
        cases.push_back({"fd00:7::1", if_nametoindex("nbt6"), 1});
        cases.push_back({"fd00:7::2", if_nametoindex("nbt6"), 0});
    }
    for (const auto& c : cases) {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, c.addr, &a), 1) << c.addr;
        EXPECT_EQ(dns_is_local_client6(a, c.ifindex), c.local) << c.addr << " on " << c.ifindex;
    }
    // The machine's own IPv6 addresses, for the loop check: ::1 and every interface's.
    for (const auto& [text, own] : {std::pair{"::1", 1}, {"fd00:5::1", 1}, {"fd00:5::2", 0}, {"fd00:6::1", 0}}) {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, text, &a), 1);
        EXPECT_EQ(dns_is_own_address6(a), own) << text;
    }
    // With interfaces set, only the prefixes and links of the interfaces it names count.
    set_text(config.interfaces, "nbk2");
    dns_forget_local_nets();
    for (const auto& [text, ifindex, local] : {std::tuple{"fd00:5::9", lan, 0}, {"fe80::1234", lan, 0}, {"::1", 0u, 1}}) {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, text, &a), 1);
        EXPECT_EQ(dns_is_local_client6(a, ifindex), local) << text << " with interfaces = nbk2";
    }
    set_text(config.interfaces, "");
    dns_forget_local_nets();
    if (tun) shell("ip tuntap del dev nbt6 mode tun");
    shell("ip addr del fd00:5::1/64 dev nbk0");
}

TEST_F(LocalClients, QueriesFromOutsideAreDropped) {
    write_cache("ftp.example.com 10.0.0.1 " + now() + "\n");
    struct Case {
        const char* name;
        const char* source;
        bytes query;
        bool served;
    };
    const Case cases[] = {
        {"miss from the interface's subnet", "198.18.5.7", make_query(0x1001, "miss.test", DNS_TYPE_A), true},
        {"miss from outside", "198.19.9.9", make_query(0x1002, "miss.test", DNS_TYPE_A), false},
        {"hit from outside", "198.19.9.9", query_a, false},
        {"hit from the far side of the subnet", "198.18.6.1", query_a, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending().clear();
        spit(dir_ / "debug.log", "");
        deliver_from(c.source, 5000, c.query);
        const auto sent = take(upstream_);
        EXPECT_EQ(sent.has_value(), c.served);
        EXPECT_EQ(pending().size(), c.served ? 1u : 0u);
        const std::string drop = std::string("Dropping query from ") + c.source + ": not a local network\n";
        EXPECT_EQ(count_of(log(), drop), c.served ? 0u : 1u) << log();
        if (!c.served) {
            EXPECT_EQ(log().find("sendto"), std::string::npos) << "a reply was attempted\n" << log();
            EXPECT_EQ(log().find("Cache hit"), std::string::npos);
        }
    }
}

// A burst of hang-ups costs one rewrite of the cache file, not one each: the first reload
// purges (the hosts file imported again), the later ones within purge_time / 60 seconds
// (at most a minute) wait for one purge at the end of that time.
TEST_F(Dispatch, ABurstOfReloadsPurgesOnce) {
    config.purge_time = 600;  // a purge at most every 10 s
    const fs::path conf = dir_ / "nubrik.conf";
    spit(conf, "name_server = 127.0.0.2\nppp_detect = no\npurge_time = 600\ncache_file = " + (dir_ / "cache").string() +
                   "\nhosts_file = " + (dir_ / "hosts").string() + "\ndebug_file = " + (dir_ / "debug.log").string() +
                   "\n");
    conf_load(conf.c_str());
    spit(dir_ / "hosts", "10.0.0.1 a.lan\n");
    auto reload = [&] {
        dns_hup_pending = 1;
        dns_batch batch = server_->begin_batch();
        EXPECT_TRUE(server_->check_hangup(batch));
        server_->end_batch(batch);
    };
    spit(dir_ / "debug.log", "");
    reload();
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u);
    EXPECT_NE(cache().find("a.lan 10.0.0.1 0\n"), std::string::npos) << cache();
    spit(dir_ / "hosts", "10.0.0.2 b.lan\n");
    for (int i = 0; i < 100; ++i) reload();
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u);
    EXPECT_EQ(count_of(log(), "Reload: the cache purge waits "), 1u) << log();
    clock_.advance(9'999);
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u);
    // The time over: one purge for all of them, the hosts file of now imported.
    clock_.advance(1);
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 2u);
    EXPECT_NE(cache().find("b.lan 10.0.0.2 0\n"), std::string::npos) << cache();
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 2u);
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
        "3), upstream queries avoided while the link was down 1, blocked 0, local names 0, negative hits 0, upstream 127.0.0.2 asked 4 "
        "answered 1 failed 0 (timeouts 0, SERVFAIL 0, REFUSED 0, unreachable 0)";
    EXPECT_EQ(syslog, std::to_string(LOG_INFO) + ": " + line + "\n");
    EXPECT_NE(log().find(line + "\n"), std::string::npos);
    system_log_capture(nullptr);
}

class Hangup : public DaemonTest {
protected:
    // One hang-up check, as the server makes it before each datagram.
    bool check() {
        udp_send_queue replies{-1};
        cache_batch appends;
        dns_batch batch{-1, replies, appends};
        return server_.check_hangup(batch);
    }
    dns_server server_;
};

TEST_F(Hangup, ReloadsTheRecordedFileOncePerHangup) {
    const fs::path conf = dir_ / "nubrik.conf";
    // The files stay in the test's directory: a reload purges, and the built-in cache file
    // belongs to the machine.
    const std::string files = "cache_file = " + (dir_ / "cache").string() + "\nhosts_file = " +
                              (dir_ / "hosts").string() + "\n";
    spit(conf, "purge_time = 777\n" + files);
    conf_load(conf.c_str());
    config.daemon = 0;
    config.purge_time = 5;
    dns_hup_pending = 0;
    EXPECT_FALSE(check());
    EXPECT_EQ(config.purge_time, 5);

    sig_hup(SIGHUP);
    EXPECT_NE(dns_hup_pending, 0);
    spit(conf, "purge_time = 888\n" + files);
    EXPECT_TRUE(check());
    EXPECT_EQ(dns_hup_pending, 0);
    EXPECT_EQ(config.purge_time, 888);
    EXPECT_EQ(config.daemon, 1);  // the reload restores every default first
    EXPECT_STREQ(config.config_file, conf.c_str());
    EXPECT_FALSE(check());
}

// A file that cannot be read whole, or is empty, leaves the configuration in force; one
// that can replaces it, and the system log names what changed.
TEST_F(Hangup, AReloadThatCannotReadTheFileKeepsTheConfiguration) {
    scripted_clock clock;
    server_.set_clock(clock);
    std::string syslog;
    system_log_capture(&syslog);
    const fs::path conf = dir_ / "nubrik.conf";
    const std::string good = "name_server = 198.18.0.53\ncache_file = " + (dir_ / "cache").string() + "\n";
    spit(conf, good);
    conf_load(conf.c_str());
    const config_record running = config;
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const struct {
        const char* what;
        std::function<void()> make;
        const char* why;
    } broken[] = {
        {"moved away", [&] { fs::rename(conf, dir_ / "moved"); }, "No such file or directory"},
        {"emptied", [&] { spit(conf, ""); }, "empty"},
        {"a directory", [&] { fs::remove(conf), fs::create_directory(conf); }, "a directory"},
        {"a FIFO", [&] { fs::rename(dir_ / "fifo", conf); }, "a FIFO"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.what);
        fs::remove_all(conf);
        spit(conf, good);
        b.make();
        syslog.clear();
        sig_hup(SIGHUP);
        EXPECT_TRUE(check());
        EXPECT_EQ(std::memcmp(&config, &running, sizeof config), 0);
        EXPECT_EQ(syslog, std::to_string(LOG_WARNING) + ": reload: " + conf.string() + ": " + b.why +
                              "; the running configuration stays in force\n");
    }
    fs::remove_all(conf);
    spit(conf, "name_server = 198.18.0.54\ncache_file = " + (dir_ / "cache").string() + "\npurge_time = 60\n" +
                   "hosts_file = " + (dir_ / "hosts").string() + "\n");
    syslog.clear();
    sig_hup(SIGHUP);
    EXPECT_TRUE(check());
    EXPECT_STREQ(config.name_server, "198.18.0.54");
    EXPECT_EQ(syslog, std::to_string(LOG_NOTICE) + ": reloaded " + conf.string() +
                          ": name_server 198.18.0.53 -> 198.18.0.54, purge_time 172800 -> 60, hosts_file /etc/hosts -> " +
                          (dir_ / "hosts").string() + "; 0 leases; reading deny_file /etc/nubrik.deny\n");
    // The hosts file is imported again: a name added to it is in the cache (once the
    // purge_time / 60 seconds between two reloads' purges are over).
    clock.advance(1000);
    spit(dir_ / "hosts", "192.0.2.77 added.lan\n");
    syslog.clear();
    sig_hup(SIGHUP);
    EXPECT_TRUE(check());
    EXPECT_EQ(syslog, std::to_string(LOG_NOTICE) + ": reloaded " + conf.string() +
                          ": nothing changed; 0 leases; reading deny_file /etc/nubrik.deny\n");
    EXPECT_NE(cache().find("added.lan 192.0.2.77 0\n"), std::string::npos) << cache();
    system_log_capture(nullptr);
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
    // Whatever was pending, the list starts empty and its sockets are closed.
    const int stale_sock = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const dns_question stale = decoded(query_a);
    dns_server server;
    unique_fd stale_fd{stale_sock};
    ASSERT_NE(server.pending().add({ipv4("127.0.0.1"), 5000, 42, 0}, stale, query_a, stale_fd, 1, 0), nullptr);
    ASSERT_TRUE(server.open());
    const int dns_sock = server.listening_socket();
    EXPECT_EQ(server.pending().newest(), nullptr);
    EXPECT_EQ(server.pending().size(), 0u);
    EXPECT_TRUE(has_no_port(stale_sock));
    // The one wait reports the listening socket, and nothing when nothing came.
    wait_event ready[DNS_MAX_READY];
    EXPECT_EQ(server.wait(0, ready), 0);
    const unique_fd client{bound_socket("127.0.0.1", 0)};
    const sockaddr_in to = address("127.0.0.1", 53);
    ::sendto(client.get(), query_a.data(), query_a.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_EQ(server.wait(1000, ready), 1);
    EXPECT_EQ(ready[0].kind, wait_kind::listening);
    EXPECT_EQ(ready[0].id, static_cast<std::uint64_t>(dns_sock));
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
}

// A name_server on one of the machine's own addresses where the server listens on port 53
// of every address: refused, every miss a server failure, no forwarding socket opened.
// Every form of the machine's own address counts: loopback, the unspecified addresses
// (the kernel delivers to the machine itself), an interface's address, and the IPv4-mapped
// IPv6 forms of these (an IPv6 socket reaches them over IPv4).
TEST_F(DnsInit, AnUpstreamThatIsThisServerIsRefused) {
    if (!shell("ip link show nbk9")) {
        ASSERT_TRUE(shell("ip link add nbk9 type veth peer name nbk10 && ip addr add 198.18.9.1/24 dev nbk9 && "
                          "ip addr add fd00:9::1/64 dev nbk9 nodad && ip link set nbk10 up && ip link set nbk9 up"));
    }
    for (const char* own : {"127.0.0.1", "0.0.0.0", "198.18.9.1", "::1", "::", "fd00:9::1", "::ffff:127.0.0.1",
                            "::ffff:198.18.9.1", "::ffff:0.0.0.0"}) {
        SCOPED_TRACE(own);
        std::string syslog;
        system_log_capture(&syslog);
        dns_server server;
        set_text(config.name_server, own);
        dns_forget_local_nets();
        ASSERT_TRUE(server.open());
        EXPECT_TRUE(server.upstream_refused());
        EXPECT_NE(syslog.find(std::string("name_server: ") + own + " is an address of this machine"),
                  std::string::npos)
            << syslog;
        const bytes q = make_query(9, "away.test", DNS_TYPE_A);
        dns_batch batch = server.begin_batch();
        server.on_query(batch, {q, ipv4("127.0.0.1"), 4000, 0});
        server.end_batch(batch);
        EXPECT_EQ(server.pending().size(), 0u);
        EXPECT_EQ(server.counters().refused_upstream, 1u);
        system_log_capture(nullptr);
    }
    // Another machine's address, IPv4-mapped or not, is used.
    for (const char* other : {"198.18.9.53", "::ffff:198.18.9.53"}) {
        SCOPED_TRACE(other);
        dns_server server;
        set_text(config.name_server, other);
        ASSERT_TRUE(server.open());
        EXPECT_FALSE(server.upstream_refused());
    }
}

// A reload checks name_server against the machine's addresses as they are then: an IPv6
// address added since the start (or the last reload) counts as the machine's own.
TEST_F(DnsInit, AReloadChecksTheAddressesOfNow) {
    if (!shell("ip link show nbk9")) {
        ASSERT_TRUE(shell("ip link add nbk9 type veth peer name nbk10 && ip link set nbk10 up && ip link set nbk9 up"));
    }
    shell("ip addr del fd00:77::1/64 dev nbk9");
    const fs::path conf = dir_ / "nubrik.conf";
    spit(conf, "name_server = fd00:77::1\nppp_detect = no\ncache_file = " + (dir_ / "cache").string() +
                   "\nhosts_file = " + (dir_ / "hosts").string() + "\n");
    conf_load(conf.c_str());
    dns_server server;
    ASSERT_TRUE(server.open());
    EXPECT_FALSE(server.upstream_refused());
    ASSERT_TRUE(shell("ip addr add fd00:77::1/64 dev nbk9 nodad"));
    std::string syslog;
    system_log_capture(&syslog);
    dns_hup_pending = 1;
    dns_batch batch = server.begin_batch();
    EXPECT_TRUE(server.check_hangup(batch));
    server.end_batch(batch);
    system_log_capture(nullptr);
    EXPECT_TRUE(server.upstream_refused());
    EXPECT_NE(syslog.find("name_server: fd00:77::1 is an address of this machine"), std::string::npos) << syslog;
    shell("ip addr del fd00:77::1/64 dev nbk9");
}

TEST_F(DnsInit, BindFailureIsReportedAndNothingIsPurged) {
    const unique_fd blocker{bound_socket("0.0.0.0", 53)};
    ASSERT_GE(blocker.get(), 0);
    for (const std::int32_t detached : {0, 1}) {
        SCOPED_TRACE(detached ? "detached: written to stderr besides the log" : "foreground: the log's echo");
        config.daemon = detached;
        dns_server server;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(server.open());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(err, "dns_init: bind: Could not bind to port : Address already in use\n"), 1u) << err;
        EXPECT_EQ(server.listening_socket(), -1);
        EXPECT_FALSE(fs::exists(dir_ / "cache"));
    }
}

// Time by the clock, TTLs and refreshes.
class Freshness : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        if (IsSkipped()) return;
        config.purge_time = 3600;
        server_->set_purge_countdown(config.purge_time / DNS_PURGE_DIVISOR);
    }
    // The wall time of the scripted clock, relative by delta seconds, as a time field.
    std::string at(long delta = 0) const { return std::to_string(clock_.wall_seconds() + delta); }
    // Lets ms pass, then serves what is queued on the listening socket (the loop's wake-up).
    void pass(std::int64_t ms) {
        clock_.advance(ms);
        serve(daemon_sock_);
    }
    // The TTL and address of the one A record of a hit reply.
    static std::uint32_t ttl_of(const bytes& reply) {
        const std::size_t at = reply.size() - 10;
        return (std::uint32_t{reply[at]} << 24) | (std::uint32_t{reply[at + 1]} << 16) |
               (std::uint32_t{reply[at + 2]} << 8) | reply[at + 3];
    }
    static std::string address_of(const bytes& reply) {
        const std::size_t at = reply.size() - 4;
        return std::to_string(reply[at]) + "." + std::to_string(reply[at + 1]) + "." + std::to_string(reply[at + 2]) +
               "." + std::to_string(reply[at + 3]);
    }
    // Every datagram waiting at the upstream, with the port it came from.
    std::vector<std::pair<bytes, int>> upstream_queries() {
        std::vector<std::pair<bytes, int>> out;
        sockaddr_in from{};
        while (auto q = take(upstream_, &from)) out.emplace_back(std::move(*q), ntohs(from.sin_port));
        return out;
    }
    // Answers the upstream query q (from port) with rcode and records: as the upstream
    // would, with q's own ID and question.
    void answer_query(const std::pair<bytes, int>& q, unsigned rcode, const std::vector<answer_record>& records) {
        const pending_request* entry = nullptr;
        for (const pending_request* e = pending().newest(); e != nullptr; e = e->older)
            if (udp_local_port(e->sock.get()) == q.second) entry = e;
        ASSERT_NE(entry, nullptr);
        answer({entry->sock.get(), q.second, id_of(q.first)}, answer_to(q.first, rcode, records));
    }
    // The answer to the daemon's own query (which ends with its OPT record): the records,
    // then an OPT record of the upstream's.
    static bytes answer_to(bytes query, unsigned rcode, const std::vector<answer_record>& records) {
        if (query[11] == 0) return make_answer(query, rcode, records);
        query.resize(query.size() - DNS_OPT_RECORD_SIZE);
        query[11] = 0;
        return with_opt(make_answer(query, rcode, records));
    }
    std::size_t datagrams_to_client() {
        std::size_t n = 0;
        while (take(client_)) ++n;
        return n;
    }
};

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
    EXPECT_EQ(lines_of(cache()).back(), "moved.test 192.0.2.77 " + at() + " 120\n") << cache();

    clock_.advance(20'000);
    deliver(client_, make_query(0x401, "moved.test", DNS_TYPE_A));
    const auto reply = take(client_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(address_of(*reply), "192.0.2.77");
    EXPECT_EQ(ttl_of(*reply), 100u);
    EXPECT_TRUE(upstream_queries().empty());

    // The purge keeps the newest line only.
    cache_purge(server_->cache(), config.cache_file, config.hosts_file, config.purge_time);
    EXPECT_EQ(cache(), "moved.test 192.0.2.77 " + at(-20) + " 120\n");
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
    // 40 A records after the question, then the upstream's own OPT record.
    std::vector<answer_record> records;
    for (int i = 0; i < 40; ++i) records.push_back(a_record(("192.0.2." + std::to_string(100 + i)).c_str()));
    const bytes big = answer_to(queries[0].first, 0, records);
    ASSERT_GT(big.size(), 512u);
    const pending_request* const entry = pending().newest();
    ASSERT_NE(entry, nullptr);
    answer({entry->sock.get(), queries[0].second, id_of(queries[0].first)}, big);
    EXPECT_EQ(pending().size(), 0u);
    EXPECT_EQ(server_->refreshes(), 0u);
    EXPECT_EQ(lines_of(cache()).back(), "big.test 192.0.2.100 " + at() + " 300\n") << cache();
    deliver(client_, make_query(0x501, "big.test", DNS_TYPE_A));
    EXPECT_EQ(address_of(take(client_).value()), "192.0.2.100");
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
        EXPECT_EQ(cache(), "www.fwd.test 192.0.2.10 " + at() + " " + c.ttl + "\n");
    }
}

}  // namespace
