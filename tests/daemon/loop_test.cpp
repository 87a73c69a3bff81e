// The wake-up's fixed order, driven through dns_server::serve on a scripted clock in the
// test's own network namespace (the daemon's socket 127.0.0.1:<any>, the fake upstream
// 127.0.0.2:53, the client 127.0.0.1:<any>): the listening socket's budget before the
// answers get their turn, and a reload that comes after the clock's step correction.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/clock.h"
#include "conf/config.h"
#include "daemon/server.h"
#include "dns/dns_socket.h"
#include "pending/pending_table.h"
#include "support/test_support.h"

namespace {

class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_netns_) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_GE(daemon_.get(), 0);
        ASSERT_GE(upstream_.get(), 0);
        ASSERT_GE(client_.get(), 0);
        spit(conf_, settings());
        conf_load(conf_.c_str());
        daemon_addr_ = address("127.0.0.1", port_of(daemon_.get()));
        spit(dir_ / "cache", "hit.test 192.0.2.1 " + std::to_string(clock_.wall_seconds() - 100) + " 3600\n");
        spit(dir_ / "hosts", "");
        server_.set_clock(clock_);
        ASSERT_TRUE(server_.adopt(unique_fd{daemon_.release()}));
        listening_ = server_.listening_socket();
    }
    void TearDown() override {
        dns_hup_pending = 0;
        config = {};
        conf_defaults();
    }
    std::string settings() const {
        return "name_server = 127.0.0.2\nppp_detect = no\npurge_time = 172800\ncache_file = " +
               (dir_ / "cache").string() + "\nhosts_file = " + (dir_ / "hosts").string() +
               "\nppp_dev = " + (dir_ / "ppp0.pid").string() + "\ndebug_file = " + (dir_ / "debug.log").string() +
               "\n";
    }
    void send_query(const bytes& q) {
        ::sendto(client_.get(), q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&daemon_addr_),
                 sizeof daemon_addr_);
    }
    static std::optional<bytes> take(const unique_fd& sock, sockaddr_in* from = nullptr) {
        static std::uint8_t buf[65536];
        sockaddr_in sender{};
        socklen_t len = sizeof sender;
        const ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n < 0) return std::nullopt;
        if (from != nullptr) *from = sender;
        return bytes(buf, buf + n);
    }
    std::string log() const { return slurp(dir_ / "debug.log"); }

    bool in_netns_ = enter_private_netns();
    scratch_dir dir_{"loop"};
    fs::path conf_ = dir_ / "nubrik.conf";
    unique_fd daemon_{in_netns_ ? bound_socket("127.0.0.1", 0) : -1};
    unique_fd upstream_{in_netns_ ? bound_socket("127.0.0.2", 53) : -1};
    unique_fd client_{in_netns_ ? bound_socket("127.0.0.1", 0) : -1};
    sockaddr_in daemon_addr_{};
    scripted_clock clock_{static_cast<std::int64_t>(std::time(nullptr))};
    dns_server server_;
    int listening_ = -1;
};

TEST_F(Loop, TheListeningSocketGetsItsBudgetThenTheAnswersTheirTurn) {
    // A miss goes upstream.
    const bytes miss = make_query(0x7000, "miss.test", DNS_TYPE_A);
    send_query(miss);
    const wait_event query_ready[] = {{wait_kind::listening, static_cast<std::uint64_t>(listening_)}};
    server_.serve(query_ready);
    sockaddr_in from{};
    const auto forwarded = take(upstream_, &from);
    ASSERT_TRUE(forwarded.has_value());
    const pending_request* const entry = server_.pending().newest();
    ASSERT_NE(entry, nullptr);
    const int forward_sock = entry->sock.get();

    // Its answer waits on the forwarding socket behind more hits than one wake-up takes.
    const bytes answer = make_answer(miss, 0, {a_record("192.0.2.70")});
    const bytes upstream_answer = with_id(answer, id_of(*forwarded));
    ::sendto(upstream_.get(), upstream_answer.data(), upstream_answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
             sizeof from);
    const unsigned hits = DNS_LISTEN_BUDGET + 100;
    for (unsigned i = 0; i < hits; ++i) send_query(make_query(i, "hit.test", DNS_TYPE_A));

    const wait_event both[] = {{wait_kind::listening, static_cast<std::uint64_t>(listening_)},
                               {wait_kind::forwarding, static_cast<std::uint64_t>(forward_sock)}};
    server_.serve(both);
    unsigned answered_hits = 0;
    bool relayed = false;
    while (const auto reply = take(client_)) {
        if (id_of(*reply) == 0x7000) {
            EXPECT_EQ(*reply, answer);
            relayed = true;
        } else {
            ++answered_hits;
        }
    }
    // The budget (whole receives of up to 32), then the answer in the same wake-up.
    EXPECT_GE(answered_hits, DNS_LISTEN_BUDGET);
    EXPECT_LT(answered_hits, DNS_LISTEN_BUDGET + udp_receiver::BATCH);
    EXPECT_TRUE(relayed);
    // The rest is the next wake-up's.
    server_.serve(query_ready);
    while (take(client_)) ++answered_hits;
    EXPECT_EQ(answered_hits, hits);
}

TEST_F(Loop, AReloadInTheWakeUpThatSeesAClockStepComesAfterItsCorrection) {
    // The wall clock jumps ten days ahead and a hang-up is recorded, both before one
    // wake-up with nothing ready (the tick).
    spit(dir_ / "debug.log", "");
    clock_.step(10 * 86'400);
    clock_.advance(1000);
    // A reload that changes the configuration purges (one that changes nothing does not).
    std::string changed = settings();
    changed.replace(changed.find("purge_time = 172800"), 19, "purge_time = 172860");
    spit(conf_, changed);
    dns_hup_pending = 1;
    server_.serve({});
    EXPECT_EQ(dns_hup_pending, 0);
    const std::string text = log();
    const std::size_t stepped = text.find("Wall clock stepped by 864000 seconds\n");
    ASSERT_NE(stepped, std::string::npos) << text;
    // The step's purge (the times moved) is the first; the reload's comes after it.
    EXPECT_GT(text.find("enter cache_purge()"), stepped) << text;
    EXPECT_GE(count_of(text, "enter cache_purge()"), 2u) << text;
    // The reload's purge saw the entry with its age kept (100 s, not ten days: gone after
    // purge_time), so it is still there, and answered.
    EXPECT_NE(slurp(dir_ / "cache").find("hit.test 192.0.2.1 "), std::string::npos) << slurp(dir_ / "cache");
    send_query(make_query(0x51, "hit.test", DNS_TYPE_A));
    const wait_event ready[] = {{wait_kind::listening, static_cast<std::uint64_t>(listening_)}};
    server_.serve(ready);
    const auto reply = take(client_);
    ASSERT_TRUE(reply.has_value());
    ASSERT_GT(reply->size(), 12u);
    EXPECT_EQ((*reply)[7], 1);                  // one answer record: a hit
    EXPECT_FALSE(take(upstream_).has_value());  // not forwarded
}

}  // namespace
