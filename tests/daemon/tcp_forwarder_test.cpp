// The TCP forwards' state machine, driven through their own functions against a fake
// upstream listening on 127.0.0.1 in the test's own network namespace: the query goes out
// framed with the forwarded ID, the answer may come in pieces, and every way a forward
// ends reaches the handler once (or, when the forward is given up, not at all).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/resource.h"
#include "conf/config.h"
#include "daemon/tcp_forwarder.h"
#include "base/wait_set.h"
#include "dns/dns_stream.h"
#include "support/test_support.h"

namespace {

constexpr std::int64_t T0 = 5'000'000;

bytes framed(const bytes& message) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(dns_stream_frame(message, out));
    return out;
}

class TcpForwarder : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_netns_) GTEST_SKIP() << "needs root and network namespaces";
        config = {};
        conf_defaults();
        conf_copy_str((dir_ / "debug.log").string().c_str(), config.debug_file);
        spit(dir_ / "debug.log", "");
        ASSERT_TRUE(waits_.start());
        forwarder_.attach(waits_);
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in at = address("127.0.0.1", 0);
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener_.get(), 8), 0);
        port_ = port_of(listener_.get());
    }
    void TearDown() override {
        config = {};
        conf_defaults();
    }

    // Forwards query with ID 0xBEEF for session 7 to port (the fake upstream's unless given).
    tcp_forward* open(const bytes& query, int port = 0) {
        return forwarder_.open(net_address::ipv4(ipv4("127.0.0.1"), port != 0 ? port : port_), query, decoded(query), 7,
                               0xBEEF, T0);
    }
    // The upstream's end of the next connection (waiting at most 5 s).
    unique_fd accept_upstream() {
        unique_fd conn{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        const timeval bound{5, 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        return conn;
    }
    // Reads exactly n bytes on the upstream's end.
    static bytes read_exactly(const unique_fd& conn, std::size_t n) {
        bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(conn.get(), out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // One wake-up at now: what the wait reports (waiting up to wait_ms for something),
    // then the sweep.
    void wake(std::int64_t now, int wait_ms = 0) {
        wait_event ready[16];
        const int got = waits_.wait(wait_ms, ready);
        for (int i = 0; i < got; ++i) forwarder_.on_ready(ready[i].id, ready[i].events, handler_);
        forwarder_.sweep(now, handler_);
    }
    // Wakes until the handler was called (at most 50 wake-ups of up to 100 ms).
    void wake_until_ended(std::int64_t now = T0) {
        for (int i = 0; i < 50 && ended_.empty(); ++i) wake(now, 100);
    }
    std::string log() const { return slurp(dir_ / "debug.log"); }

    bool in_netns_ = enter_private_netns();
    scratch_dir dir_{"tcp_forwarder"};
    wait_set waits_;
    tcp_forwarder forwarder_;
    unique_fd listener_;
    int port_ = 0;
    struct ending {
        std::uint64_t session;
        bytes answer;
        std::string why;
    };
    std::vector<ending> ended_;
    tcp_forwarder::answer_handler handler_ = [this](tcp_forward& f, std::span<const std::uint8_t> a, const char* why) {
        ended_.push_back({f.session, bytes(a.begin(), a.end()), why});
    };
};

TEST_F(TcpForwarder, TheQueryGoesOutWithTheForwardedIdAndTheAnswerComesInPieces) {
    const bytes query = make_query(0x1234, "piece.test", DNS_TYPE_A);
    tcp_forward* const fwd = open(query);
    ASSERT_NE(fwd, nullptr) << log();
    // One copy, as it goes out: the client's ID is the question's.
    EXPECT_EQ(bytes(fwd->query().begin(), fwd->query().end()), with_id(query, 0xBEEF));
    EXPECT_EQ(fwd->question.header.id, 0x1234);
    EXPECT_NE(fwd->local_port, 0);
    const unique_fd upstream = accept_upstream();
    ASSERT_GE(upstream.get(), 0);
    wake(T0, 100);  // connected: the query is written
    EXPECT_EQ(read_exactly(upstream, query.size() + 2), framed(with_id(query, 0xBEEF)));

    const bytes answer = with_id(make_answer(query, 0, {a_record("192.0.2.44")}), 0xBEEF);
    const bytes stream = framed(answer);
    std::size_t from = 0;
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, stream.size() - 1}) {
        ASSERT_EQ(::send(upstream.get(), stream.data() + from, cut - from, 0), static_cast<ssize_t>(cut - from));
        from = cut;
        wake(T0, 100);
        EXPECT_TRUE(ended_.empty()) << "after byte " << cut;
    }
    ASSERT_EQ(::send(upstream.get(), stream.data() + stream.size() - 1, 1, 0), 1);
    wake_until_ended();
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].session, 7u);
    EXPECT_EQ(ended_[0].answer, answer);
    EXPECT_EQ(ended_[0].why, "");
    EXPECT_EQ(forwarder_.size(), 0u);
}

TEST_F(TcpForwarder, EveryEndWithoutAnAnswerSaysWhy) {
    enum class upstream_does { closes, sends_a_short_length, stays_silent, is_not_there };
    struct Case {
        const char* name;
        upstream_does what;
        const char* why;
        const char* log_line;  // "": none asked for
    };
    const Case cases[] = {
        {"closed before the answer", upstream_does::closes, "closed before the answer", ""},
        {"a length below a header", upstream_does::sends_a_short_length, "malformed", ""},
        {"no answer in time", upstream_does::stays_silent, "timed out", ""},
        {"nobody listens", upstream_does::is_not_there, "connection failed",
         "Could not connect TCP forwarding socket : Connection refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ended_.clear();
        spit(dir_ / "debug.log", "");
        const bytes query = make_query(0x0101, "end.test", DNS_TYPE_A);
        int port = 0;
        if (c.what == upstream_does::is_not_there) {
            // A port nobody listens on: the listener's, closed again.
            unique_fd gone{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
            const sockaddr_in at = address("127.0.0.1", 0);
            ASSERT_EQ(::bind(gone.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
            port = port_of(gone.get());
        }
        if (open(query, port) == nullptr) {
            // Refused at once (loopback may answer the connect before it returns): the
            // same failure, said the same way.
            ASSERT_EQ(c.what, upstream_does::is_not_there) << log();
            EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
            continue;
        }
        unique_fd upstream;
        if (c.what != upstream_does::is_not_there) {
            upstream = accept_upstream();
            ASSERT_GE(upstream.get(), 0);
            wake(T0, 100);
            read_exactly(upstream, query.size() + 2);
        }
        if (c.what == upstream_does::closes) upstream.reset();
        if (c.what == upstream_does::sends_a_short_length) {
            ASSERT_EQ(::send(upstream.get(), "\x00\x05xxxxx", 7, 0), 7);
        }
        if (c.what == upstream_does::stays_silent) {
            wake(T0 + TCP_FORWARD_MS - 1);
            EXPECT_TRUE(ended_.empty());
            wake(T0 + TCP_FORWARD_MS);
        } else {
            wake_until_ended();
        }
        ASSERT_EQ(ended_.size(), 1u);
        EXPECT_TRUE(ended_[0].answer.empty());
        EXPECT_EQ(ended_[0].why, c.why);
        if (*c.log_line != '\0') {
            EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
        }
        EXPECT_EQ(forwarder_.size(), 0u);
    }
}

TEST_F(TcpForwarder, AForwardGivenUpEndsWithoutTheHandlerAndOldestGoesFirst) {
    const bytes query = make_query(0x0202, "evict.test", DNS_TYPE_A);
    tcp_forward* const first = open(query);
    tcp_forward* const second = open(query);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(forwarder_.oldest(), first);
    const int sock = first->sock.get();
    forwarder_.close(first);
    EXPECT_TRUE(is_closed(sock));
    EXPECT_EQ(forwarder_.oldest(), second);
    // Its connection's events are no one's now.
    const unique_fd a = accept_upstream(), b = accept_upstream();
    for (int i = 0; i < 5; ++i) wake(T0, 20);
    EXPECT_TRUE(ended_.empty());
    EXPECT_EQ(forwarder_.size(), 1u);
}

}  // namespace
