// DNS over TCP from the clients: the listening socket on TCP port 53 and one session per
// client connection, each with its own read buffer, output queue, state and deadline, all
// non-blocking and watched by the daemon's wait. A session hands each complete
// query to the caller's handler and takes back replies in whatever order they come.
//
// Limits, each logged when it acts: at most TCP_MAX_SESSIONS connections (a new one
// beyond closes the one idle longest); a connection with nothing in flight closes after
// TCP_IDLE_MS; a message must be whole within TCP_MESSAGE_MS of its first byte; at most
// TCP_MAX_IN_FLIGHT queries of one connection wait for the upstream (reading pauses until
// one is answered); a length below 12 closes the connection; more than TCP_OUTPUT_MAX
// bytes of replies the client does not read close it. When accept finds no free
// descriptor, the listening socket is not watched until one of the daemon's descriptors is
// closed (or, for the system's table, TCP_ACCEPT_RETRY_MS passed), logged once when it is
// watched again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/resource.h"
#include "base/wait_set.h"
#include "base/net_address.h"
#include "dns/dns_stream.h"

inline constexpr std::size_t TCP_MAX_SESSIONS = 64;
inline constexpr std::int64_t TCP_IDLE_MS = 10000;
inline constexpr std::int64_t TCP_MESSAGE_MS = 10000;
inline constexpr int TCP_MAX_IN_FLIGHT = 16;
// The longest query a client may send over TCP, in bytes; a longer one closes the
// connection (a query is a question or a few, never tens of kilobytes to hold per query).
inline constexpr std::size_t TCP_QUERY_MAX = 4096;
inline constexpr std::size_t TCP_OUTPUT_MAX = 65536;
inline constexpr std::int64_t TCP_ACCEPT_RETRY_MS = 1000;

// Milliseconds of the monotonic clock, for the TCP deadlines.
std::int64_t tcp_now_ms() noexcept;

enum class tcp_state {
    idle,     // nothing held, nothing in flight: closes at its deadline
    reading,  // part of a message held: closes at its deadline unless the message completes
    waiting,  // queries in flight, reading goes on
    paused,   // TCP_MAX_IN_FLIGHT queries in flight: not read until one is answered
    closing,  // to be closed by the sessions' next sweep
};

struct tcp_session {
    std::uint64_t id;          // never reused within the process
    unique_fd sock;
    net_address peer;          // the client's address and TCP port, scoped for a link-local one
    tcp_state state = tcp_state::idle;
    dns_stream_reader in;
    std::vector<std::uint8_t> out;  // framed replies not yet written
    std::size_t out_sent = 0;       // bytes of out already written
    int in_flight = 0;              // queries waiting for the upstream
    std::int64_t deadline = 0;      // of idle and reading
    std::int64_t last_active = 0;   // last query read or reply written
    bool peer_closed = false;       // the client sent its end of the stream
    bool writing = false;           // waiting for room to write
    bool resume = false;            // unpaused since the last sweep: its held queries are due
};

class tcp_sessions {
public:
    // Called for each complete query of a session, in stream order; the bytes are valid
    // during the call only.
    using query_handler = std::function<void(tcp_session&, std::span<const std::uint8_t>)>;

    tcp_sessions() = default;
    tcp_sessions(const tcp_sessions&) = delete;
    tcp_sessions& operator=(const tcp_sessions&) = delete;

    // Watches the sockets through waits (which must outlive the sessions), and forgets
    // every session.
    void attach(wait_set& waits);
    // Listens on TCP port of every address of family (AF_INET, or AF_INET6 only). False
    // after logging the failed step: for IPv4 "dns_init: bind: Could not bind to TCP port"
    // (or another), for IPv6 "Not serving IPv6 over TCP: <step> : <error>" (IPv4 is served
    // all the same).
    bool listen(int family, int port);
    // True when sessions exist or the listening socket waits to be watched again, so that
    // sweep has work.
    bool busy() const noexcept { return !sessions_.empty() || accept_paused_ || accept6_paused_; }

    // Handles what the wait reported (a wait_kind::tcp_listen or tcp_session event) at
    // now: new connections, queries, room to write.
    void on_ready(const wait_event& event, std::int64_t now, const query_handler& handler);
    // Closes the sessions past their deadline, reads the queries held by sessions that
    // were unpaused, closes the ones marked for it and watches a listening socket again
    // once a descriptor was freed after a refused accept.
    void sweep(std::int64_t now, const query_handler& handler);
    // Serves a connection accepted elsewhere from peer (address and port) as one accepted here, unless the sessions are at their limit (then the idle
    // longest closes first). The session's id, 0 when it cannot be watched.
    std::uint64_t adopt(unique_fd sock, const net_address& peer, std::int64_t now);
    // True while accepting is stopped for want of a descriptor.
    bool accept_paused() const noexcept { return accept_paused_ || accept6_paused_; }

    // Frames reply and writes it to session id, or queues what does not go at once. No
    // effect on a session that is gone.
    void send(std::uint64_t id, std::span<const std::uint8_t> reply);
    // A query of session id now waits for the upstream.
    void query_started(std::uint64_t id);
    // A query of session id was answered (or given up); reading resumes below the limit.
    void query_ended(std::uint64_t id);

    std::size_t size() const noexcept { return sessions_.size(); }
    tcp_session* find(std::uint64_t id);

private:
    void accept_all(std::int64_t now, bool ipv6);
    void pause_accept(bool ipv6, std::int64_t now);
    void resume_accept(bool ipv6);
    void read_from(tcp_session& s, std::int64_t now, const query_handler& handler);
    void handle_held(tcp_session& s, std::int64_t now, const query_handler& handler);
    void write_out(tcp_session& s);
    void settle(tcp_session& s, std::int64_t now);
    void watch(tcp_session& s);
    void close(std::uint64_t id);
    void close_idle_longest();

    wait_set* waits_ = nullptr;
    unique_fd listen_;
    unique_fd listen6_;
    bool accept_paused_ = false;
    bool accept6_paused_ = false;
    bool accept_starved_ = false;         // ran out since the last accept that found none waiting
    bool starved_unsaid_ = false;         // and is still to say so
    int starved_errno_ = 0;               // why
    std::uint64_t paused_closed_ = 0;     // unique_fd::closed() when accepting stopped
    std::int64_t paused_at_ = 0;          // when accepting stopped
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<tcp_session>> sessions_;
};
