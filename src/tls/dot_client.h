// DNS over TLS to upstreams (RFC 7858), on OpenSSL 3. The client keeps at most one
// connection per TLS upstream and pipelines every query to that upstream on it: each query
// goes behind its two-byte length (dns/dns_stream.h), many may be in flight, and each
// answer is matched to its query by message ID and question. A connection is made on the
// first query, verified before any query is written to it (the certificate chain against
// the CA store and the upstream's name, or the SHA-256 pin of the server's public key),
// kept while it is used and closed after DOT_IDLE_MS without queries; a reconnect offers
// the last session ticket the upstream gave, so that it costs one round trip.
//
// Everything is non-blocking and driven by the daemon's one loop: each connection's socket
// is watched by the daemon's one wait (attach()) under wait_kind::tls, serve() handles what
// that wait found ready, sweep() the time limits. Nothing here blocks, spawns a thread or sends a byte in plain text: a query is
// only ever written into the TLS session of a verified connection, and a connection is only
// opened while the link test given to start() says the link is up.
//
// A failed connection, handshake or verification is logged once per outage and makes the
// upstream count as down for a while (DOT_RETRY_MS, doubled on each further failure up to
// DOT_RETRY_MAX_MS); queries asked of it then are refused at once, so the caller can
// fail over. The first verified handshake after an outage ends it ("... up again").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net_address.h"
#include "base/resource.h"
#include "base/wait_set.h"

// The port of DNS over TLS.
inline constexpr int DOT_PORT = 853;
// A connection with no query in flight for this long is closed.
inline constexpr std::int64_t DOT_IDLE_MS = 30000;
// The TCP connection and the TLS handshake must be done within this.
inline constexpr std::int64_t DOT_HANDSHAKE_MS = 3000;
// A query not answered within this ends ("timed out"); when nothing at all arrived on
// the connection meanwhile, the connection counts as failed.
inline constexpr std::int64_t DOT_QUERY_MS = 10000;
// How long an upstream counts as down after its first failure, and at most after many.
inline constexpr std::int64_t DOT_RETRY_MS = 5000;
inline constexpr std::int64_t DOT_RETRY_MAX_MS = 60000;
// Queries waiting for one connection (queued and in flight) at most.
inline constexpr std::size_t DOT_QUERIES_MAX = 4096;

// One TLS upstream as the configuration names it.
struct dot_peer {
    net_address address;     // with its port (DOT_PORT unless the item names another)
    std::string name;        // the name the certificate must carry (sent as SNI too)
    std::string pin;         // base64 SHA-256 of the server's SubjectPublicKeyInfo; "" none
};
// True when both name the same upstream the same way (address, port, name, pin).
bool dot_peer_equal(const dot_peer& a, const dot_peer& b) noexcept;
// The upstream as the configuration writes it, for log lines: 192.0.2.53@853#dns.example.
std::string dot_peer_text(const dot_peer& peer);

// What the client has done since start; for the statistics, tests and benchmarks.
struct dot_counters {
    std::uint64_t connects = 0;    // TCP connections begun
    std::uint64_t handshakes = 0;  // verified handshakes
    std::uint64_t resumed = 0;     // of which resumed a session
    std::uint64_t failures = 0;    // connections that failed (connect, handshake, verify, time-out)
    std::uint64_t queries = 0;     // queries written
    std::uint64_t answers = 0;     // answers matched to their query
    std::uint64_t unmatched = 0;   // answers that matched no query in flight (dropped)
    std::uint64_t idle_closes = 0; // connections closed for idleness
    std::uint64_t writes = 0;      // SSL_write calls that wrote (one or more records each)
    std::uint64_t write_waits = 0; // writes that had to wait for room in the socket
};

// The statistics line of counters: "statistics over TLS: connections N (verified N,
// resumed N, failed N, closed idle N), queries N, answers N (N matching no query)".
std::string dot_counters_text(const dot_counters& counters);

class dot_connection;

class dot_client {
public:
    // Called once per query asked: with its answer (whole, its ID the one it was asked
    // with), or with an empty answer when none will come; why then says what happened
    // ("timed out", "connection failed", "link down", ...). May call ask and cancel.
    using answer_handler = std::function<void(std::uint64_t cookie, std::span<const std::uint8_t> answer, const char* why)>;
    // True when the link counts as up; asked before every connection is opened.
    using link_test = std::function<bool()>;

    dot_client();
    ~dot_client();
    dot_client(const dot_client&) = delete;
    dot_client& operator=(const dot_client&) = delete;

    // Watches every connection's socket with waits (started before the first ask), under
    // wait_kind::tls and an id of the socket's own, never used again.
    void attach(wait_set& waits) noexcept { waits_ = &waits; }
    // Creates the TLS context (TLS 1.3 only; the CA certificates of ca_file, or the
    // system's store when ca_file is empty). Drops every connection made before (their
    // queries end unanswered, quietly). False after logging the failure.
    bool start(const char* ca_file, link_test link_up);

    // Queues query (a whole DNS message whose ID is fresh for this upstream) for peer,
    // opening the connection when there is none. The answer goes to the handler given to
    // serve or sweep, with cookie. False, with nothing queued or sent, when the upstream
    // is down, the link is down, the connection cannot be opened or holds too many queries
    // (why then says which; the failure is logged).
    bool ask(const dot_peer& peer, std::span<const std::uint8_t> query, std::uint64_t cookie, std::int64_t now,
             const char** why = nullptr);
    // Forgets the query asked with cookie (its answer, if any comes, is dropped).
    void cancel(std::uint64_t cookie) noexcept;
    // Handles what the wait found ready on the connections (the events of kind tls in
    // ready; an event of a socket closed since is passed over), then writes what was asked
    // since the last call of it or of sweep (the queries of one wake-up go out together,
    // in one TLS record as far as they fit). Does nothing when ready holds no such event.
    void serve(std::span<const wait_event> ready, std::int64_t now, const answer_handler& handler);
    // Handles the time limits (handshakes, queries, idle connections), then writes as
    // serve does. The owner calls one of them after asking, within the same wake-up.
    void sweep(std::int64_t now, const answer_handler& handler);
    // Milliseconds from now to the next time limit (-1: none).
    std::int64_t until_next(std::int64_t now) const;
    // The link went down: every connection is closed without another byte sent, its
    // queries end ("link down"), and the upstreams' outages are forgotten, so that each
    // reconnects at its next query once the link is up.
    void link_down(const answer_handler& handler);
    // Drops every connection and what it knows of its upstream (a reload); their queries
    // end ("closed").
    void clear(const answer_handler& handler);

    // True when peer counts as down now (a failure within its retry time).
    bool down(const dot_peer& peer, std::int64_t now) const;
    // True when a connection to peer is open and verified.
    bool connected(const dot_peer& peer) const;
    // True when a connection is open or being made, or a query waits: sweep has work.
    bool active() const noexcept;
    // Queries asked and not yet ended, over every connection.
    std::size_t in_flight() const noexcept;
    const dot_counters& counters() const noexcept { return counters_; }

private:
    friend class dot_connection;
    dot_connection* find(const dot_peer& peer) const;
    void dispatch(const answer_handler& handler);
    // Hands out what ended and writes what was asked, until neither is left.
    void settle(std::int64_t now, const answer_handler& handler);

    struct ssl_ctx_deleter {
        void operator()(void* ctx) const noexcept;
    };
    std::unique_ptr<void, ssl_ctx_deleter> ctx_;  // SSL_CTX
    wait_set* waits_ = nullptr;
    link_test link_up_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_wait_id_ = 1;  // of the next socket opened
    std::map<std::uint64_t, std::unique_ptr<dot_connection>> connections_;
    struct completion {
        std::uint64_t cookie;
        std::vector<std::uint8_t> answer;
        const char* why;
    };
    std::vector<completion> done_;  // ended queries not yet handed to the handler
    dot_counters counters_;
};
