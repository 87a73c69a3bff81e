// The TCP sessions' state machine, driven through their own functions on one end of a
// socket pair each (the client holds the other end): messages that arrive in pieces, the
// limit of queries in flight, replies the client does not read, and every way a session
// closes. Each wake-up is made as the server's loop makes it: what the wait reports, then
// the sweep, at a time the test gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/resource.h"
#include "conf/config.h"
#include "daemon/tcp_sessions.h"
#include "base/wait_set.h"
#include "dns/dns_stream.h"
#include "support/test_support.h"

namespace {

constexpr std::int64_t T0 = 1'000'000;  // the time the sessions start at

bytes framed(const bytes& message) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(dns_stream_frame(message, out));
    return out;
}

// A query of exactly size bytes: a header, a question and filler in an OPT-less tail.
bytes query_of_size(unsigned id, std::size_t size) {
    bytes q = make_query(id, "big.test", DNS_TYPE_A);
    q.resize(size, 0x61);
    return q;
}

class TcpSessions : public ::testing::Test {
protected:
    void SetUp() override {
        config = {};
        conf_defaults();
        conf_copy_str((dir_ / "debug.log").string().c_str(), config.debug_file);
        spit(dir_ / "debug.log", "");
        ASSERT_TRUE(waits_.start());
        sessions_.attach(waits_);
    }
    void TearDown() override {
        config = {};
        conf_defaults();
    }

    // A session on one end of a new socket pair, as if accepted from 192.0.2.7 port
    // 4000 + n at now; returns the client's end and sets *id.
    unique_fd connect(std::uint64_t* id, std::int64_t now = T0, int n = 0) {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        *id = sessions_.adopt(unique_fd{ends[0]}, net_address::ipv4(ipv4("192.0.2.7"), 4000 + n), now);
        EXPECT_NE(*id, 0u);
        return unique_fd{ends[1]};
    }
    // One wake-up at now: what the wait reports (waiting up to wait_ms for something),
    // then the sweep.
    void wake(std::int64_t now, int wait_ms = 0) {
        wait_event ready[64];
        const int got = waits_.wait(wait_ms, ready);
        for (int i = 0; i < got; ++i) sessions_.on_ready(ready[i], now, handler_);
        sessions_.sweep(now, handler_);
    }
    static void write_all(const unique_fd& fd, const bytes& b) {
        ASSERT_EQ(::send(fd.get(), b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    // Everything the client can read now.
    static bytes read_all(const unique_fd& fd) {
        bytes out;
        std::uint8_t buf[65536];
        ssize_t n;
        while ((n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
    // True when the client's end sees the session's end closed (end of stream).
    static bool closed_by_server(const unique_fd& fd) {
        std::uint8_t b;
        return ::recv(fd.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }
    std::string log() const { return slurp(dir_ / "debug.log"); }
    // Makes the session's end take little at once, so that its replies wait for room.
    void shrink_send_buffer(std::uint64_t id) {
        const int small = 4096;
        ASSERT_EQ(::setsockopt(sessions_.find(id)->sock.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }

    scratch_dir dir_{"tcp_sessions"};
    wait_set waits_;
    tcp_sessions sessions_;
    std::vector<std::pair<std::uint64_t, bytes>> queries_;  // what the handler was given
    bool start_each_ = false;                               // the handler starts a forward per query
    tcp_sessions::query_handler handler_ = [this](tcp_session& s, std::span<const std::uint8_t> q) {
        queries_.emplace_back(s.id, bytes(q.begin(), q.end()));
        if (start_each_) sessions_.query_started(s.id);
    };
};

TEST_F(TcpSessions, MessagesInAnyPiecesComeOutWholeAndInOrder) {
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;  // where the stream is split between wake-ups
    };
    const bytes first = make_query(1, "one.test", DNS_TYPE_A), second = make_query(2, "two.test", DNS_TYPE_AAAA);
    bytes stream = framed(first);
    append(stream, framed(second));
    const Case cases[] = {
        {"both in one write", {}},
        {"the length alone, then the rest", {2}},
        {"one byte of the length", {1}},
        {"byte by byte", [&] {
             std::vector<std::size_t> all;
             for (std::size_t i = 1; i < stream.size(); ++i) all.push_back(i);
             return all;
         }()},
        {"the second's length with the first", {first.size() + 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queries_.clear();
        std::uint64_t id = 0;
        const unique_fd client = connect(&id);
        std::size_t from = 0;
        std::vector<std::size_t> cuts = c.cuts;
        cuts.push_back(stream.size());
        for (const std::size_t to : cuts) {
            write_all(client, bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to)));
            wake(T0);
            // Only what is whole is handed out.
            const std::size_t whole = to >= stream.size() ? 2 : to >= first.size() + 2 ? 1 : 0;
            ASSERT_EQ(queries_.size(), whole) << "after byte " << to;
            from = to;
        }
        EXPECT_EQ(queries_[0], std::make_pair(id, first));
        EXPECT_EQ(queries_[1], std::make_pair(id, second));
        EXPECT_EQ(sessions_.find(id)->state, tcp_state::idle);
    }
}

// The largest query a client may send (TCP_QUERY_MAX bytes; a longer one closes the
// connection: EveryWayASessionCloses) comes out whole, whatever pieces it arrives in.
TEST_F(TcpSessions, TheLargestQueryAllowedComesOutWhole) {
    std::uint64_t id = 0;
    const unique_fd client = connect(&id);
    const bytes big = query_of_size(7, TCP_QUERY_MAX);
    const bytes stream = framed(big);
    write_all(client, bytes(stream.begin(), stream.begin() + 3000));
    wake(T0);
    EXPECT_TRUE(queries_.empty());
    write_all(client, bytes(stream.begin() + 3000, stream.end()));
    wake(T0);
    ASSERT_EQ(queries_.size(), 1u);
    EXPECT_EQ(queries_[0].second, big);
    EXPECT_NE(sessions_.find(id), nullptr);
}

TEST_F(TcpSessions, SixteenQueriesInFlightPauseReadingUntilOneIsAnswered) {
    start_each_ = true;
    std::uint64_t id = 0;
    const unique_fd client = connect(&id);
    bytes stream;
    for (unsigned i = 0; i < TCP_MAX_IN_FLIGHT + 2; ++i) append(stream, framed(make_query(i, "q.test", DNS_TYPE_A)));
    write_all(client, stream);
    wake(T0);
    ASSERT_EQ(queries_.size(), static_cast<std::size_t>(TCP_MAX_IN_FLIGHT));
    EXPECT_EQ(sessions_.find(id)->state, tcp_state::paused);
    EXPECT_NE(log().find("TCP connection from 192.0.2.7 has 16 queries in flight: reading paused\n"),
              std::string::npos)
        << log();
    // Paused: neither the wait nor the deadlines touch it.
    wake(T0 + TCP_IDLE_MS * 3);
    EXPECT_EQ(queries_.size(), static_cast<std::size_t>(TCP_MAX_IN_FLIGHT));
    ASSERT_NE(sessions_.find(id), nullptr);
    // One answered: the next sweep hands out one more held query, and reading stays paused.
    sessions_.send(id, make_query(0, "q.test", DNS_TYPE_A));
    sessions_.query_ended(id);
    wake(T0 + TCP_IDLE_MS * 3);
    EXPECT_EQ(queries_.size(), static_cast<std::size_t>(TCP_MAX_IN_FLIGHT) + 1);
    EXPECT_EQ(sessions_.find(id)->state, tcp_state::paused);
    // Every one answered: the rest is read, and the session waits for those.
    start_each_ = false;
    for (int i = 0; i < TCP_MAX_IN_FLIGHT; ++i) sessions_.query_ended(id);
    wake(T0 + TCP_IDLE_MS * 3);
    EXPECT_EQ(queries_.size(), static_cast<std::size_t>(TCP_MAX_IN_FLIGHT) + 2);
    EXPECT_EQ(sessions_.find(id)->state, tcp_state::idle);
}

TEST_F(TcpSessions, RepliesWaitForRoomAndGoOutWholeInOrder) {
    std::uint64_t id = 0;
    const unique_fd client = connect(&id);
    shrink_send_buffer(id);
    // Replies the socket cannot take at once: the rest is queued and written as the
    // client reads.
    std::vector<bytes> replies;
    bytes expected;
    for (unsigned i = 0; i < 6; ++i) {
        replies.push_back(query_of_size(i, 9'000));
        append(expected, framed(replies.back()));
        sessions_.send(id, replies.back());
    }
    const tcp_session* const s = sessions_.find(id);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->writing);
    bytes got;
    for (int i = 0; i < 100 && got.size() < expected.size(); ++i) {
        append(got, read_all(client));
        wake(T0);
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(sessions_.find(id)->writing);
}

TEST_F(TcpSessions, EveryWayASessionCloses) {
    enum class act {
        idle,           // nothing comes
        partial,        // part of a message, never the rest
        too_short,      // a length below a header
        too_long,       // a query longer than TCP_QUERY_MAX
        peer_closes,    // the client ends its stream with nothing in flight
        reset,          // the client closes both ways
        not_reading,    // replies pile up unread
    };
    struct Case {
        const char* name;
        act what;
        std::int64_t open_until;  // the session is still there at T0 + this
        std::int64_t closed_at;   // and gone at T0 + this
        const char* log_line;     // what says so ("": nothing)
    };
    const Case cases[] = {
        {"idle", act::idle, TCP_IDLE_MS - 1, TCP_IDLE_MS, "TCP connection from 192.0.2.7 idle for 10 s: closing\n"},
        {"a message not whole in time", act::partial, TCP_MESSAGE_MS - 1, TCP_MESSAGE_MS,
         "TCP message from 192.0.2.7 not whole within 10 s: closing\n"},
        {"a length below a header", act::too_short, -1, 0, "TCP message shorter than a header from 192.0.2.7: closing\n"},
        {"a query over 4,096 bytes, told by its length alone", act::too_long, -1, 0,
         "TCP query of 4097 bytes from 192.0.2.7, over 4096: closing\n"},
        {"the client ends its stream", act::peer_closes, -1, 0, ""},
        {"the client closes", act::reset, -1, 0, ""},
        {"replies the client does not read", act::not_reading, -1, 0,
         "TCP client 192.0.2.7 does not read its replies: closing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir_ / "debug.log", "");
        std::uint64_t id = 0;
        unique_fd client = connect(&id);
        switch (c.what) {
            case act::idle: break;
            case act::partial: write_all(client, bytes{0x00, 0x20, 0x12, 0x34}); break;
            case act::too_short: write_all(client, bytes{0x00, 0x05, 1, 2, 3, 4, 5}); break;
            case act::too_long: write_all(client, bytes{0x10, 0x01}); break;
            case act::peer_closes: ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0); break;
            case act::reset: client.reset(); break;
            case act::not_reading:
                shrink_send_buffer(id);
                for (unsigned i = 0; i < 12 && sessions_.find(id)->state != tcp_state::closing; ++i)
                    sessions_.send(id, query_of_size(i, 9'000));
                break;
        }
        wake(T0);
        if (c.open_until >= 0) {
            wake(T0 + c.open_until);
            EXPECT_NE(sessions_.find(id), nullptr);
        }
        wake(T0 + c.closed_at);
        EXPECT_EQ(sessions_.find(id), nullptr);
        if (client.get() >= 0) {
            read_all(client);
            EXPECT_TRUE(closed_by_server(client));
        }
        if (*c.log_line != '\0') {
            EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
        }
        EXPECT_EQ(sessions_.size(), 0u);
    }
}

TEST_F(TcpSessions, AClientThatEndsItsStreamGetsItsAnswersFirst) {
    start_each_ = true;
    std::uint64_t id = 0;
    const unique_fd client = connect(&id);
    const bytes q = make_query(9, "late.test", DNS_TYPE_A);
    write_all(client, framed(q));
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    wake(T0);
    ASSERT_EQ(queries_.size(), 1u);
    wake(T0 + 1);
    ASSERT_NE(sessions_.find(id), nullptr);  // its query is in flight
    const bytes reply = make_answer(q, 0, {a_record("192.0.2.9")});
    sessions_.send(id, reply);
    sessions_.query_ended(id);
    wake(T0 + 2);
    EXPECT_EQ(sessions_.find(id), nullptr);
    EXPECT_EQ(read_all(client), framed(reply));
    EXPECT_TRUE(closed_by_server(client));
}

TEST_F(TcpSessions, AtTheLimitTheSessionIdleLongestMakesRoom) {
    std::vector<unique_fd> clients;
    std::vector<std::uint64_t> ids;
    start_each_ = true;
    for (std::size_t i = 0; i < TCP_MAX_SESSIONS; ++i) {
        std::uint64_t id = 0;
        clients.push_back(connect(&id, T0 + static_cast<std::int64_t>(i), static_cast<int>(i)));
        ids.push_back(id);
    }
    // The oldest has a query in flight: the oldest idle one goes instead.
    write_all(clients[0], framed(make_query(1, "busy.test", DNS_TYPE_A)));
    wake(T0 + 100);
    std::uint64_t id = 0;
    const unique_fd newcomer = connect(&id, T0 + 200, 99);
    EXPECT_EQ(sessions_.size(), TCP_MAX_SESSIONS);
    EXPECT_NE(sessions_.find(ids[0]), nullptr);
    EXPECT_EQ(sessions_.find(ids[1]), nullptr);
    EXPECT_NE(sessions_.find(id), nullptr);
    EXPECT_NE(log().find("TCP connections at their limit: closing the one idle longest, from 192.0.2.7\n"),
              std::string::npos);
}

TEST_F(TcpSessions, WithoutAFreeDescriptorAcceptingStopsUntilOneIsClosed) {
    if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(sessions_.listen(AF_INET, 53)) << log();
    const unique_fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in to = address("127.0.0.1", 53);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);  // in the backlog
    // (A wake-up before the descriptors run out: the sanitizer's first check of this
    // fixture's type needs a descriptor of its own.)
    wake(T0 - 1, 1000);
    ASSERT_EQ(sessions_.size(), 1u);
    const unique_fd waiting{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    std::vector<unique_fd> filler;
    for (;;) {
        unique_fd fd{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        if (fd.get() < 0) break;
        filler.push_back(std::move(fd));
    }
    ASSERT_EQ(errno, EMFILE);
    wake(T0, 1000);
    EXPECT_TRUE(sessions_.accept_paused());
    EXPECT_EQ(sessions_.size(), 1u);
    // The connection still waits, but the wait no longer reports it: no wake-up for it.
    wait_event ready[4];
    EXPECT_EQ(waits_.wait(0, ready), 0);
    wake(T0 + 10);
    EXPECT_TRUE(sessions_.accept_paused());
    // A descriptor closed: the line goes out, and the backlog is served at once. That
    // took the one free descriptor, so accepting stops again, without saying it twice.
    filler.pop_back();
    wake(T0 + 20);
    EXPECT_EQ(sessions_.size(), 2u);
    EXPECT_TRUE(sessions_.accept_paused());
    filler.clear();
    wake(T0 + 40);
    EXPECT_FALSE(sessions_.accept_paused());  // the backlog found empty: the shortage is over
    EXPECT_EQ(count_of(log(), "Could not accept TCP connection : Too many open files\n"), 1u) << log();

    // Without any descriptor closed (the system's table may be full), it tries again after
    // a while; the line waits for a descriptor to be free.
    const unique_fd second{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_EQ(::connect(second.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    for (;;) {
        unique_fd fd{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        if (fd.get() < 0) break;
        filler.push_back(std::move(fd));
    }
    wake(T0 + 100, 1000);
    EXPECT_TRUE(sessions_.accept_paused());
    wake(T0 + 100 + TCP_ACCEPT_RETRY_MS);
    EXPECT_TRUE(sessions_.accept_paused());  // tried, and still none
    EXPECT_EQ(sessions_.size(), 2u);
    filler.clear();
    wake(T0 + 200 + TCP_ACCEPT_RETRY_MS);
    EXPECT_FALSE(sessions_.accept_paused());
    EXPECT_EQ(sessions_.size(), 3u);
    EXPECT_EQ(count_of(log(), "Could not accept TCP connection : Too many open files\n"), 2u) << log();
}

}  // namespace
