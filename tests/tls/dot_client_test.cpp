// The DNS-over-TLS client against a TLS server of the test's own on the loopback of a
// private network namespace, with certificates the test makes itself (a CA, server
// certificates with the right name, a wrong one, an expired one, a self-signed one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/system_log.h"
#include "dns/dns_stream.h"
#include "support/test_support.h"
#include "tls/dot_client.h"

namespace {

// ---- certificates --------------------------------------------------------------------

struct key_and_cert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~key_and_cert() {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

// A P-256 key and a certificate for cn (also its DNS name), signed by issuer (self-signed
// when null), valid from now+from_s to now+to_s.
void make_cert(key_and_cert& out, const char* cn, const key_and_cert* issuer, bool ca, long from_s, long to_s) {
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    X509_set_version(out.cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), from_s);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), to_s);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(out.cert, issuer != nullptr ? X509_get_subject_name(issuer->cert) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
    const auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        ASSERT_NE(ext, nullptr);
        X509_add_ext(out.cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_subject_alt_name, std::string("DNS:") + cn);
    }
    ASSERT_GT(X509_sign(out.cert, issuer != nullptr ? issuer->key : out.key, EVP_sha256()), 0);
}

std::string pin_of(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(der, static_cast<std::size_t>(len), digest, &n, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    unsigned char text[64];
    const int t = EVP_EncodeBlock(text, digest, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(t));
}

// ---- the test server -----------------------------------------------------------------

// What the server does with the queries of a connection.
enum class behaviour {
    answer,        // answers each at once
    reverse,       // answers each batch of `batch` queries last first
    close_after,   // answers `batch` queries, then closes the connection
    no_handshake,  // accepts the TCP connection and never says a word
    silent,        // completes the handshake and never answers
    wrong_id,      // answers with the ID changed
    slow_reader,   // reads nothing for 500 ms, then answers each
};

// A blocking TLS server on 127.0.0.1, in a thread of its own, one connection at a time.
class tls_server {
public:
    // On port (0: one the kernel picks) of 127.0.0.1, or of ::1 with ipv6.
    tls_server(const key_and_cert& id, behaviour how, int batch = 1, int port = 0, bool ipv6 = false)
        : how_(how), batch_(batch) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_use_certificate(ctx_, id.cert);
        SSL_CTX_use_PrivateKey(ctx_, id.key);
        listen_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::listen(listen_, 16);
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a = address("127.0.0.1", port);
            ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(listen_, 16);
            socklen_t len = sizeof a;
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] {
            // The server's writes to a closed connection must not end the test; the
            // client's would (SIGPIPE stays fatal on the test's own thread).
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            run();
        });
    }
    ~tls_server() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }
    int resumed() const { return resumed_; }
    int queries() const { return queries_; }

private:
    void run() {
        while (!stop_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++connections_;
            const timeval bound{10, 0};  // a backstop: the test's end shuts the socket down
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            {
                std::lock_guard lock(mutex_);
                current_ = fd;
            }
            serve(fd);
            {
                std::lock_guard lock(mutex_);
                current_ = -1;
            }
            ::close(fd);
        }
    }

    // Reads one framed message; false at the end of the stream.
    static bool read_message(SSL* ssl, std::vector<std::uint8_t>& out) {
        std::uint8_t len[2];
        std::size_t one = 0;
        if (SSL_read_ex(ssl, len, 1, &one) != 1 || SSL_read_ex(ssl, len + 1, 1, &one) != 1) return false;
        out.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
        std::size_t got = 0;
        while (got < out.size()) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl, out.data() + got, out.size() - got, &n) != 1) return false;
            got += n;
        }
        return true;
    }
    static void write_answer(SSL* ssl, std::vector<std::uint8_t> query, bool wrong_id) {
        query[2] |= 0x80;  // QR
        if (wrong_id) query[1] ^= 0x55;
        std::vector<std::uint8_t> framed;
        dns_stream_frame(query, framed);
        SSL_write(ssl, framed.data(), static_cast<int>(framed.size()));
    }

    void serve(int fd) {
        if (how_ == behaviour::no_handshake) {
            char buffer[4096];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ERR_clear_error();
            return;
        }
        if (SSL_session_reused(ssl) == 1) ++resumed_;
        std::vector<std::vector<std::uint8_t>> held;
        std::vector<std::uint8_t> query;
        int answered = 0;
        if (how_ == behaviour::slow_reader) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        while (read_message(ssl, query)) {
            ++queries_;
            switch (how_) {
                case behaviour::answer:
                case behaviour::slow_reader: write_answer(ssl, query, false); break;
                case behaviour::wrong_id: write_answer(ssl, query, true); break;
                case behaviour::silent: break;
                case behaviour::reverse:
                    held.push_back(query);
                    if (static_cast<int>(held.size()) == batch_) {
                        for (auto it = held.rbegin(); it != held.rend(); ++it) write_answer(ssl, *it, false);
                        held.clear();
                    }
                    break;
                case behaviour::close_after:
                case behaviour::no_handshake: break;
            }
            if (how_ == behaviour::close_after) {
                write_answer(ssl, query, false);
                if (++answered == batch_) {
                    // close_notify, then wait for the client's close, so that queries it
                    // sent meanwhile do not turn the close into a reset.
                    SSL_shutdown(ssl);
                    char buffer[4096];
                    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                    }
                    SSL_free(ssl);
                    ERR_clear_error();
                    return;
                }
            }
        }
        // A verification the client refused shows as an alert before any query: nothing read.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }

    SSL_CTX* ctx_;
    int listen_;
    int port_ = 0;
    behaviour how_;
    int batch_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    int current_ = -1;
    std::atomic<int> connections_{0}, resumed_{0}, queries_{0};
};

// ---- the fixture ---------------------------------------------------------------------

// A query for name, type A, with id.
std::vector<std::uint8_t> query(std::uint16_t id, const char* name = "www.example.org", std::size_t padding = 0) {
    std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                   0, 1, 0, 0, 0, 0, 0, 0};
    std::string label;
    for (const char* p = name;; ++p) {
        if (*p == '.' || *p == '\0') {
            q.push_back(static_cast<std::uint8_t>(label.size()));
            q.insert(q.end(), label.begin(), label.end());
            label.clear();
            if (*p == '\0') break;
        } else {
            label += *p;
        }
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    q.insert(q.end(), padding, 0);  // bytes past the question, only to make it long
    return q;
}

struct result {
    std::vector<std::uint8_t> answer;
    std::string why;
};

class DotClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        make_cert(ca, "Test CA", nullptr, true, -3600, 86400);
        make_cert(good, "dns.test", &ca, false, -3600, 86400);
        make_cert(other, "other.test", &ca, false, -3600, 86400);
        make_cert(expired, "dns.test", &ca, false, -7200, -3600);
        make_cert(self, "dns.test", nullptr, false, -3600, 86400);
    }
    static void TearDownTestSuite() {
        for (key_and_cert* k : {&ca, &good, &other, &expired, &self}) {
            EVP_PKEY_free(k->key);
            X509_free(k->cert);
            k->key = nullptr;
            k->cert = nullptr;
        }
    }

    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
        ca_file = (dir / "ca.pem").string();
        FILE* f = std::fopen(ca_file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_X509(f, ca.cert);
        std::fclose(f);
        system_log_capture(&syslog);
        ASSERT_TRUE(waits.start());
        client.attach(waits);
        ASSERT_TRUE(client.start(ca_file.c_str(), [this] { return link; }));
    }
    void TearDown() override { system_log_capture(nullptr); }

    dot_peer peer(int port, const char* name = "dns.test", std::string pin = "") {
        dot_peer p;
        p.address = net_address::ipv4(ipv4("127.0.0.1"), port);
        p.name = name;
        p.pin = std::move(pin);
        return p;
    }
    std::int64_t now() const { return system_clock().monotonic_ms() + shift; }

    // Serves the client until count queries have ended, or 5 s passed.
    void pump(std::size_t count) {
        settle(5000, [&] { return results.size() >= count; });
    }
    // Serves the client until done() or for at most ms.
    template <class F>
    void settle(std::int64_t ms, F done) {
        const std::int64_t until = system_clock().monotonic_ms() + ms;
        const auto handler = [this](std::uint64_t cookie, std::span<const std::uint8_t> answer, const char* why) {
            results[cookie] = result{{answer.begin(), answer.end()}, why};
        };
        while (!done() && system_clock().monotonic_ms() < until) {
            wait_event ready[16];
            const int n = waits.wait(10, ready);
            client.serve({ready, n > 0 ? static_cast<std::size_t>(n) : 0}, now(), handler);
            client.sweep(now(), handler);
        }
    }
    // Moves the client's time on by ms and lets it handle its time limits.
    void pass(std::int64_t ms) {
        shift += ms;
        client.sweep(now(), [this](std::uint64_t cookie, std::span<const std::uint8_t> answer, const char* why) {
            results[cookie] = result{{answer.begin(), answer.end()}, why};
        });
    }
    bool ask(const dot_peer& p, std::uint64_t cookie, std::uint16_t id, const char** why = nullptr,
             std::size_t padding = 0) {
        return client.ask(p, query(id, "www.example.org", padding), cookie, now(), why);
    }
    // Lines of the system log that contain text.
    int syslog_lines(const std::string& text) const {
        int n = 0;
        for (std::size_t at = syslog.find(text); at != std::string::npos; at = syslog.find(text, at + 1)) ++n;
        return n;
    }

    static key_and_cert ca, good, other, expired, self;
    scratch_dir dir{"dot"};
    std::string ca_file;
    std::string syslog;
    bool link = true;
    std::int64_t shift = 0;
    wait_set waits;  // the one wait its sockets go into (made before the client, gone after it)
    dot_client client;
    std::map<std::uint64_t, result> results;
};
key_and_cert DotClient::ca, DotClient::good, DotClient::other, DotClient::expired, DotClient::self;

std::uint16_t id_of(const std::vector<std::uint8_t>& m) { return static_cast<std::uint16_t>(m[0] << 8 | m[1]); }

TEST_F(DotClient, QueriesShareOneConnectionAndOutOfOrderAnswersFindTheirQuery) {
    constexpr int N = 40;
    tls_server server(good, behaviour::reverse, N);
    for (int i = 0; i < N; ++i) ASSERT_TRUE(ask(peer(server.port()), 100 + i, static_cast<std::uint16_t>(7000 + i)));
    pump(N);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) {
        const result& r = results[100 + i];
        ASSERT_FALSE(r.answer.empty()) << r.why;
        EXPECT_EQ(id_of(r.answer), 7000 + i);
        EXPECT_NE(r.answer[2] & 0x80, 0);
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client.counters().connects, 1u);
    EXPECT_EQ(client.counters().answers, static_cast<std::uint64_t>(N));
    EXPECT_TRUE(client.connected(peer(server.port())));
    // More queries later go over the same connection, the ones asked together in one write.
    const std::uint64_t writes = client.counters().writes;
    ASSERT_TRUE(ask(peer(server.port()), 1, 1));
    for (int i = 1; i < N; ++i) ASSERT_TRUE(ask(peer(server.port()), 1 + i, static_cast<std::uint16_t>(1 + i)));
    pump(2 * N);
    EXPECT_EQ(results.size(), static_cast<std::size_t>(2 * N));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client.counters().writes, writes + 1);
}

TEST_F(DotClient, AnIPv6UpstreamIsAskedOverIPv6) {
    tls_server server(good, behaviour::answer, 1, 0, true);
    dot_peer p = peer(server.port());
    p.address = net_address::ipv6(in6addr_loopback, server.port());
    ASSERT_TRUE(ask(p, 1, 61));
    pump(1);
    ASSERT_FALSE(results[1].answer.empty()) << results[1].why;
    EXPECT_EQ(id_of(results[1].answer), 61);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(dot_peer_text(p), "::1@" + std::to_string(server.port()) + "#dns.test");
}

TEST_F(DotClient, ALargeBacklogIsWrittenInPiecesAsTheServerReads) {
    // 400 queries of 30 KB: far more than the socket buffers hold while the server waits.
    tls_server server(good, behaviour::slow_reader);
    constexpr int N = 400;
    for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(ask(peer(server.port()), 1 + i, static_cast<std::uint16_t>(1 + i), nullptr, 30000));
    }
    pump(N);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(results[1 + i].answer.size(), query(1, "www.example.org", 30000).size()) << results[1 + i].why;
        EXPECT_EQ(id_of(results[1 + i].answer), 1 + i);
    }
    EXPECT_EQ(server.queries(), N);
    EXPECT_GT(client.counters().write_waits, 0u);
}

TEST_F(DotClient, ACertificateNotAcceptedMakesTheUpstreamDownWithNothingSent) {
    struct case_ {
        const char* what;
        const key_and_cert* id;
        bool pinned;        // the peer carries the pin of `good` instead of a name check
        const char* logged;
    };
    const case_ cases[] = {
        {"another name", &other, false, "certificate not accepted: hostname mismatch"},
        {"expired", &expired, false, "certificate not accepted: certificate has expired"},
        {"self-signed, no pin", &self, false, "certificate not accepted: self-signed certificate"},
        {"pin of another key", &self, true, "public key does not match the pin"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        results.clear();
        syslog.clear();
        shift = 0;
        ASSERT_TRUE(client.start(ca_file.c_str(), [this] { return link; }));
        tls_server server(*c.id, behaviour::answer);
        const dot_peer p = peer(server.port(), "dns.test", c.pinned ? pin_of(good.cert) : "");
        ASSERT_TRUE(ask(p, 1, 1));
        pump(1);
        ASSERT_EQ(results.count(1), 1u);
        EXPECT_TRUE(results[1].answer.empty());
        EXPECT_EQ(results[1].why, "certificate not accepted");
        EXPECT_TRUE(client.down(p, now()));
        EXPECT_EQ(syslog_lines(c.logged), 1) << syslog;
        // While down, queries are refused at once: no new connection.
        const char* why = nullptr;
        EXPECT_FALSE(ask(p, 2, 2, &why));
        EXPECT_STREQ(why, "upstream down");
        // After the retry time it is tried again, fails again, and the outage is still logged once.
        pass(DOT_RETRY_MS);
        ASSERT_TRUE(ask(p, 3, 3));
        pump(2);
        EXPECT_EQ(results[3].why, "certificate not accepted");
        EXPECT_EQ(server.connections(), 2);
        EXPECT_EQ(server.queries(), 0);
        EXPECT_EQ(syslog_lines("TLS upstream"), 1) << syslog;
    }
}

TEST_F(DotClient, APinDecidesAloneAndAnUpstreamThatComesRightIsUpAgain) {
    // Self-signed, and the name is not the certificate's: the pin of its key is enough.
    tls_server pinned(self, behaviour::answer);
    ASSERT_TRUE(ask(peer(pinned.port(), "elsewhere.test", pin_of(self.cert)), 1, 11));
    pump(1);
    ASSERT_FALSE(results[1].answer.empty()) << results[1].why;
    EXPECT_EQ(id_of(results[1].answer), 11);

    // A server with another name's certificate; then, on the same port, the right one.
    int port = 0;
    {
        tls_server wrong(other, behaviour::answer);
        port = wrong.port();
        ASSERT_TRUE(ask(peer(port), 2, 12));
        pump(2);
        EXPECT_EQ(results[2].why, "certificate not accepted");
    }
    tls_server right(good, behaviour::answer, 1, port);
    pass(DOT_RETRY_MS);
    ASSERT_TRUE(ask(peer(port), 3, 13));
    pump(3);
    EXPECT_FALSE(results[3].answer.empty()) << results[3].why;
    EXPECT_EQ(syslog_lines("hostname mismatch"), 1) << syslog;
    EXPECT_EQ(syslog_lines("up again"), 1) << syslog;
    // The next failure is a new outage, logged again; the retry time starts from the first.
    EXPECT_FALSE(client.down(peer(port), now()));
}

TEST_F(DotClient, AServerThatClosesIsReconnectedWithItsSessionResumed) {
    tls_server server(good, behaviour::close_after, 1);
    const dot_peer p = peer(server.port());
    ASSERT_TRUE(ask(p, 1, 1));
    pump(1);
    ASSERT_FALSE(results[1].answer.empty()) << results[1].why;
    // The server closed after its one answer; the next query reconnects, resuming.
    settle(5000, [&] { return !client.connected(p); });
    ASSERT_FALSE(client.connected(p));
    ASSERT_TRUE(ask(p, 2, 2));
    pump(2);
    ASSERT_FALSE(results[2].answer.empty()) << results[2].why;
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.resumed(), 1);
    EXPECT_EQ(client.counters().resumed, 1u);
    // Two in flight and the server closes after the first: the other is asked again on a
    // new connection.
    settle(5000, [&] { return !client.connected(p); });
    ASSERT_TRUE(ask(p, 3, 3));
    ASSERT_TRUE(ask(p, 4, 4));
    pump(4);
    for (int c = 3; c <= 4; ++c) EXPECT_FALSE(results[c].answer.empty()) << c << " " << results[c].why;
    EXPECT_EQ(server.connections(), 4);
    EXPECT_EQ(server.resumed(), 3);
    EXPECT_FALSE(client.down(p, now()));
    EXPECT_EQ(syslog_lines("TLS upstream"), 0) << syslog;
}

TEST_F(DotClient, IdleConnectionsCloseAndTheLinkDownOpensNothing) {
    tls_server server(good, behaviour::answer);
    const dot_peer p = peer(server.port());
    ASSERT_TRUE(ask(p, 1, 1));
    pump(1);
    ASSERT_TRUE(client.connected(p));
    pass(DOT_IDLE_MS - 1000);
    EXPECT_TRUE(client.connected(p));
    pass(1000);
    EXPECT_FALSE(client.connected(p));
    EXPECT_EQ(client.counters().idle_closes, 1u);

    ASSERT_TRUE(ask(p, 2, 2));
    pump(2);
    ASSERT_TRUE(client.connected(p));
    // The link goes down: the connection closes, and no query opens one.
    link = false;
    client.link_down([](std::uint64_t, std::span<const std::uint8_t>, const char*) {});
    EXPECT_FALSE(client.connected(p));
    const char* why = nullptr;
    EXPECT_FALSE(ask(p, 3, 3, &why));
    EXPECT_STREQ(why, "link down");
    EXPECT_EQ(client.counters().connects, 2u);
    EXPECT_FALSE(client.down(p, now()));
    // Up again: the next query reconnects, with the session resumed.
    link = true;
    ASSERT_TRUE(ask(p, 4, 4));
    pump(3);
    EXPECT_FALSE(results[4].answer.empty()) << results[4].why;
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.resumed(), 2);
}

TEST_F(DotClient, TimeLimitsEndQueriesAndMarkTheUpstreamDown) {
    struct case_ {
        const char* what;
        behaviour how;
        std::int64_t wait;
        const char* why;
        const char* logged;
    };
    const case_ cases[] = {
        {"no handshake", behaviour::no_handshake, DOT_HANDSHAKE_MS, "handshake timed out", "handshake timed out"},
        {"no answer", behaviour::silent, DOT_QUERY_MS, "timed out", "no answer within 10 s"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        results.clear();
        syslog.clear();
        shift = 0;
        ASSERT_TRUE(client.start(ca_file.c_str(), [this] { return link; }));
        tls_server server(good, c.how);
        const dot_peer p = peer(server.port());
        ASSERT_TRUE(ask(p, 1, 1));
        settle(300, [] { return false; });  // as far as the connection gets
        EXPECT_TRUE(results.empty());
        pass(c.wait - 1000);
        EXPECT_TRUE(results.empty());
        pass(1000);
        ASSERT_EQ(results.count(1), 1u);
        EXPECT_EQ(results[1].why, c.why);
        EXPECT_TRUE(client.down(p, now()));
        EXPECT_EQ(syslog_lines(c.logged), 1) << syslog;
    }
}

TEST_F(DotClient, RefusedConnectionsAndStrayAnswers) {
    // Nobody listens: the connection fails (at once or a little later), the upstream is down.
    const dot_peer nobody = peer(1);
    const char* why = nullptr;
    if (ask(nobody, 1, 1, &why)) {
        pump(1);
        EXPECT_EQ(results[1].why, "connection failed");
    } else {
        EXPECT_STREQ(why, "connection failed");
    }
    EXPECT_TRUE(client.down(nobody, now()));
    EXPECT_EQ(syslog_lines("could not connect : Connection refused"), 1) << syslog;

    // An answer whose ID matches no query is dropped; the query then times out.
    tls_server server(good, behaviour::wrong_id);
    const dot_peer p = peer(server.port());
    ASSERT_TRUE(ask(p, 2, 2));
    settle(5000, [&] { return client.counters().unmatched > 0; });
    EXPECT_EQ(client.counters().unmatched, 1u);
    EXPECT_EQ(results.count(2), 0u);
    // A cancelled query's answer is taken without a word.
    ASSERT_TRUE(ask(p, 3, 3));
    client.cancel(3);
    pass(DOT_QUERY_MS);
    EXPECT_EQ(results[2].why, "timed out");
    EXPECT_EQ(results.count(3), 0u);
}

TEST(DotPeer, PeerTextIsTheConfigurationsForm) {
    dot_peer p;
    p.address = net_address::ipv4(0x350200C0, DOT_PORT);  // 192.0.2.53
    p.name = "dns.example";
    EXPECT_EQ(dot_peer_text(p), "192.0.2.53#dns.example");
    p.address.set_port(8853);
    p.pin = "abc=";
    EXPECT_EQ(dot_peer_text(p), "192.0.2.53@8853#dns.example^sha256/abc=");
}

}  // namespace
