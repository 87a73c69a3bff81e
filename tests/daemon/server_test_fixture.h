// The server driven through its functions, shared by the tests of its paths: the
// configuration scratch (DaemonTest), a server with its listening socket, a fake upstream
// and clients (Dispatch), and one on a scripted clock for time, TTLs and refreshes
// (Freshness).
//
// The test process runs in a network namespace of its own: the daemon's socket is
// 127.0.0.1:<any>, the fake upstream 127.0.0.2:53, a server on another address 127.0.0.3:53,
// one on another port 127.0.0.2:5353 and the clients 127.0.0.1:<any> and 127.0.0.4:<any>.
// Loopback delivers a datagram into the receiving socket before sendto returns, so a
// non-blocking receive tells exactly whether something was sent.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

namespace daemon_test {

constexpr unsigned TYPE_MX = 15, TYPE_TXT = 16, TYPE_SRV = 33, TYPE_HTTPS = 65;

inline void set_text(conf_text& field, const std::string& text) { conf_copy_str(text.c_str(), field); }

// message with nubrik's OPT record added (UDP size 1232, version 0, no DO bit).
inline bytes with_opt(bytes message) {
    message[11] = static_cast<std::uint8_t>(message[11] + 1);  // ARCOUNT
    for (const std::uint8_t byte : {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}) message.push_back(byte);
    return message;
}

// A TCP socket listening on ip and port; -1 when it cannot be made.
inline int tcp_listener(const char* ip, int port) {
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
inline std::vector<unsigned> pending_ids(const pending_table& table) {
    std::vector<unsigned> out;
    for (const pending_request* e = table.newest(); e != nullptr; e = e->older) out.push_back(e->client.id);
    return out;
}

// Runs one idle pass of server as the loop does, from the countdown given; returns the
// countdown after it.
inline void idle(dns_server& server, std::int32_t* countdown) {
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
    std::vector<unsigned> pending_ids() { return daemon_test::pending_ids(pending()); }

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
        server_->on_query(batch, {b, net_address::ipv4(ipv4(source), port)});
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
        EXPECT_EQ(entry->upstream, net_address::ipv4(ipv4("127.0.0.2"), 53));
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

}  // namespace daemon_test
