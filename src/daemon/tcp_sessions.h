// DNS over TCP from the clients: the listening socket on TCP port 53 and one session per
// client connection, each with its own read buffer, output queue, state and deadline, all
// non-blocking and waited on through one epoll instance. A session hands each complete
// query to the caller's handler and takes back replies in whatever order they come.
//
// Limits, each logged when it acts: at most TCP_MAX_SESSIONS connections (a new one
// beyond closes the one idle longest); a connection with nothing in flight closes after
// TCP_IDLE_MS; a message must be whole within TCP_MESSAGE_MS of its first byte; at most
// TCP_MAX_IN_FLIGHT queries of one connection wait for the upstream (reading pauses until
// one is answered); a length below 12 closes the connection; more than TCP_OUTPUT_MAX
// bytes of replies the client does not read close it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/resource.h"
#include "dns/dns_stream.h"

inline constexpr std::size_t TCP_MAX_SESSIONS = 64;
inline constexpr std::int64_t TCP_IDLE_MS = 10000;
inline constexpr std::int64_t TCP_MESSAGE_MS = 10000;
inline constexpr int TCP_MAX_IN_FLIGHT = 16;
inline constexpr std::size_t TCP_OUTPUT_MAX = 65536;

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
    std::uint32_t addr;        // the client's IPv4 address, network order
    int port;                  // its TCP port, host order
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

    // Creates the epoll instance. False after logging the failure.
    bool start();
    // Listens on TCP port of every address. False after logging "dns_init: bind: Could not
    // bind to TCP port" (or the failed step).
    bool listen(int port);
    // The descriptor to wait on: readable when the listening socket or a session is.
    int wait_fd() const noexcept { return epoll_.get(); }
    // True when sessions exist or the listening socket waits to be watched again, so that
    // sweep has work.
    bool busy() const noexcept { return !sessions_.empty() || accept_paused_; }

    // Handles what is ready now without waiting: new connections, queries, room to write.
    void serve(const query_handler& handler);
    // Closes the sessions past their deadline, reads the queries held by sessions that
    // were unpaused, closes the ones marked for it and watches the listening socket again
    // after a refused accept.
    void sweep(std::int64_t now, const query_handler& handler);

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
    void accept_all(std::int64_t now);
    void read_from(tcp_session& s, std::int64_t now, const query_handler& handler);
    void handle_held(tcp_session& s, std::int64_t now, const query_handler& handler);
    void write_out(tcp_session& s);
    void settle(tcp_session& s, std::int64_t now);
    void watch(tcp_session& s);
    void close(std::uint64_t id);
    void close_idle_longest();

    unique_fd epoll_;
    unique_fd listen_;
    bool accept_paused_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<tcp_session>> sessions_;
};
