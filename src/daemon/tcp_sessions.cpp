/*
 * Moves framed DNS queries from TCP clients to a handler and the replies back, without blocking.
 * start must come before listen, which registers its socket with the epoll instance. serve looks
 * up each event's session by id, writes queued output, then passes what it reads through
 * handle_held to the handler; send queues and writes replies from outside that path. settle
 * derives the state from the counters and buffers, and watch turns it into an epoll mask. Failing
 * sessions are marked closing and erased by the sweep that ends serve, so references held during a
 * handler call stay valid.
 */
#include "daemon/tcp_sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "base/debug_log.h"
#include "daemon/local_net.h"

namespace {

// Session ids start at 1, so 0 cannot name a session.
constexpr std::uint64_t LISTEN_TAG = 0;
// Bounds the time one wake spends on new connections. Epoll is level-triggered here, so those left
// in the backlog are reported by the next wait.
constexpr int ACCEPTS_PER_WAKE = 32;
constexpr std::size_t READ_CHUNK = 16384;
constexpr int MAX_EVENTS = 64;

}  // namespace

// Wall clock changes do not move this clock, so deadlines hold. For example, 5 s and 250000000 ns
// give 5250.
std::int64_t tcp_now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool tcp_sessions::start() {
    unique_fd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    if (epoll.get() < 0) {
        debug_perror_fatal("Could not create socket");
        return false;
    }
    epoll_ = std::move(epoll);
    // Sessions of an earlier start were registered with the replaced epoll instance and would get
    // no more events.
    sessions_.clear();
    return true;
}

bool tcp_sessions::listen(int port) {
    unique_fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (sock.get() < 0) {
        debug_perror_fatal("Could not create TCP socket");
        return false;
    }
    const int on = 1;
    // A restart must not wait for the connections of the last run to time out.
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        debug_perror_fatal("dns_init: bind: Could not bind to TCP port");
        return false;
    }
    if (::listen(sock.get(), SOMAXCONN) < 0) {
        debug_perror_fatal("dns_init: listen: Could not listen on TCP port");
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = LISTEN_TAG;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock.get(), &event) < 0) {
        debug_perror_fatal("Could not wait on TCP socket");
        return false;
    }
    // Stored as the last step, so a failure above leaves listen_ as it was.
    listen_ = std::move(sock);
    return true;
}

tcp_session* tcp_sessions::find(std::uint64_t id) {
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.get();
}

// Must follow each change of writing or peer_closed and each move into or out of paused. Epoll is
// level-triggered: a paused session's unread bytes, or an end of stream, would otherwise wake
// every wait. Even an empty mask still reports EPOLLHUP and EPOLLERR.
void tcp_sessions::watch(tcp_session& s) {
    epoll_event event{};
    const bool read = s.state != tcp_state::paused && s.state != tcp_state::closing && !s.peer_closed;
    event.events = (read ? EPOLLIN : 0u) | (s.writing ? EPOLLOUT : 0u);
    event.data.u64 = s.id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s.sock.get(), &event) < 0) debug_perror("Could not wait on TCP connection");
}

void tcp_sessions::close(std::uint64_t id) {
    // Closing the last descriptor of a socket also takes it out of the epoll instance.
    sessions_.erase(id);
}

// Prefers sessions with nothing in flight, then the smallest last_active. With A idle since 900, B
// busy since 100 and C idle since 500, A is taken first, B is passed over because it is busy, and
// C replaces A.
void tcp_sessions::close_idle_longest() {
    tcp_session* chosen = nullptr;
    for (auto& [id, s] : sessions_) {
        const bool idle = s->in_flight == 0;
        const bool chosen_idle = chosen != nullptr && chosen->in_flight == 0;
        if (chosen == nullptr || (idle && !chosen_idle) ||
            (idle == chosen_idle && s->last_active < chosen->last_active))
            chosen = s.get();
    }
    if (chosen == nullptr) return;
    debug_log_address("TCP connections at their limit: closing the one idle longest, from %s\n", chosen->addr);
    // Erased at once instead of marked, so that there is room before the new session is added. An
    // event still pending for it in serve's batch finds no session and is skipped.
    close(chosen->id);
}

void tcp_sessions::accept_all(std::int64_t now) {
    for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        unique_fd sock{::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC)};
        if (sock.get() < 0) {
            // EAGAIN means the backlog is empty, and ECONNABORTED that the client left before it
            // was accepted. Neither needs a log line.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
            // No descriptor (or no memory) for it: the connection waits in the backlog,
            // and the listening socket is left alone until the next sweep.
            debug_perror("Could not accept TCP connection");
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The event mask stays empty: a level-triggered listening socket would otherwise
                // wake every wait while no descriptor is to be had.
                epoll_event event{};
                event.data.u64 = LISTEN_TAG;
                ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &event);
                // Also keeps busy() true, so a sweep is due even when there are no sessions.
                accept_paused_ = true;
            }
            return;
        }
        if (!dns_is_local_client(peer.sin_addr.s_addr)) {
            debug_log_address("Closing TCP connection from %s: not a local network\n", peer.sin_addr.s_addr);
            continue;
        }
        if (sessions_.size() >= TCP_MAX_SESSIONS) close_idle_longest();
        auto s = std::make_unique<tcp_session>();
        s->id = next_id_++;
        s->addr = peer.sin_addr.s_addr;
        s->port = ntohs(peer.sin_port);
        s->deadline = now + TCP_IDLE_MS;
        s->last_active = now;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = s->id;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock.get(), &event) < 0) {
            debug_perror("Could not wait on TCP connection");
            continue;
        }
        s->sock = std::move(sock);
        if (debug_log_active()) {
            in_addr a{};
            a.s_addr = s->addr;
            debug_log("TCP connection from %s port %d\n", inet_ntoa(a), s->port);
        }
        // std::move is just a cast here: the pointer is taken inside emplace, after s->id has been
        // read.
        sessions_.emplace(s->id, std::move(s));
    }
}

// Works out the state afresh, the in-flight limit first, then a partial message, then queries in
// flight. A deadline starts on entering reading or idle and not on each call, so a client that
// sends one byte at a time gains no time. Waiting and paused have no deadline, and closing is
// final.
void tcp_sessions::settle(tcp_session& s, std::int64_t now) {
    if (s.state == tcp_state::closing) return;
    const tcp_state before = s.state;
    if (s.in_flight >= TCP_MAX_IN_FLIGHT) {
        s.state = tcp_state::paused;
        if (before != tcp_state::paused)
            debug_log_address("TCP connection from %s has 16 queries in flight: reading paused\n", s.addr);
    } else if (s.in.partial()) {
        s.state = tcp_state::reading;
        if (before != tcp_state::reading) s.deadline = now + TCP_MESSAGE_MS;
    } else if (s.in_flight > 0) {
        s.state = tcp_state::waiting;
    } else {
        s.state = tcp_state::idle;
        if (before != tcp_state::idle) s.deadline = now + TCP_IDLE_MS;
    }
    // A client that ended its stream is closed once everything it asked is written.
    if (s.peer_closed && s.in_flight == 0 && s.out.size() == s.out_sent) s.state = tcp_state::closing;
    // Idle, reading and waiting share one epoll mask, so moves between them need no system call.
    if ((before == tcp_state::paused) != (s.state == tcp_state::paused) || s.state == tcp_state::closing) watch(s);
}

// Hands over complete messages until none is left or the in-flight limit is reached; the rest stay
// in the buffer until query_ended sets resume and a sweep comes back here. State and count are
// tested each round because the handler may change both through send and query_started.
void tcp_sessions::handle_held(tcp_session& s, std::int64_t now, const query_handler& handler) {
    std::size_t handed = 0;
    while (s.state != tcp_state::closing && s.in_flight < TCP_MAX_IN_FLIGHT) {
        std::span<const std::uint8_t> message;
        const auto got = s.in.next(&message);
        if (got == dns_stream_reader::result::none) break;
        if (got == dns_stream_reader::result::too_short) {
            debug_log_address("TCP message shorter than a header from %s: closing\n", s.addr);
            s.state = tcp_state::closing;
            return;
        }
        // settle does not renew the deadline of a session that was reading and still is. If a
        // message begun at 0 completes at 9000 along with the start of the next, the count lets
        // the deadline move from 10000 to 19000.
        ++handed;
        s.last_active = now;
        handler(s, message);
    }
    s.in.compact();
    // The next message's first byte arrived with this read: its time starts now.
    if (handed > 0 && s.state == tcp_state::reading) s.deadline = now + TCP_MESSAGE_MS;
    settle(s, now);
}

// Does one recv per event, so a busy client cannot hold up the others; epoll reports again what is
// left.
void tcp_sessions::read_from(tcp_session& s, std::int64_t now, const query_handler& handler) {
    const std::span<std::uint8_t> room = s.in.space(READ_CHUNK);
    const ssize_t got = ::recv(s.sock.get(), room.data(), room.size(), MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        debug_perror("TCP connection: recv");
        s.state = tcp_state::closing;
        return;
    }
    if (got == 0) {
        // The client may have closed just its sending side, so queries already received are still
        // handled and answered before settle closes the session.
        s.peer_closed = true;
        watch(s);
    } else {
        s.in.filled(static_cast<std::size_t>(got));
    }
    handle_held(s, now, handler);
}

void tcp_sessions::write_out(tcp_session& s) {
    while (s.out_sent < s.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // by default end the process.
        const ssize_t sent =
            ::send(s.sock.get(), s.out.data() + s.out_sent, s.out.size() - s.out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent < 0) {
            if (errno != EPIPE && errno != ECONNRESET) debug_perror("TCP connection: send");
            s.state = tcp_state::closing;
            return;
        }
        s.out_sent += static_cast<std::size_t>(sent);
    }
    const bool pending = s.out_sent < s.out.size();
    if (!pending) {
        s.out.clear();
        s.out_sent = 0;
    }
    // EPOLLOUT is asked for just while bytes are left over, since a socket with room is ready all
    // the time and would wake every wait.
    if (pending != s.writing) {
        s.writing = pending;
        watch(s);
    }
}

// Takes an id because the session may be gone by the time its answer arrives.
void tcp_sessions::send(std::uint64_t id, std::span<const std::uint8_t> reply) {
    tcp_session* const s = find(id);
    if (s == nullptr || s->state == tcp_state::closing) return;
    // Counts the unsent bytes, the two-byte length prefix and the reply. With 65000 unsent, a
    // reply of 534 bytes makes exactly 65536 and is queued; one of 535 closes the session.
    if (s->out.size() - s->out_sent + 2 + reply.size() > TCP_OUTPUT_MAX) {
        debug_log_address("TCP client %s does not read its replies: closing\n", s->addr);
        s->state = tcp_state::closing;
        return;
    }
    if (s->out_sent > 0 && s->out_sent == s->out.size()) {
        s->out.clear();
        s->out_sent = 0;
    }
    dns_stream_frame(reply, s->out);
    s->last_active = tcp_now_ms();
    // While earlier bytes wait for EPOLLOUT, the reply just joins the queue behind them.
    if (!s->writing) write_out(*s);
    // A query answered inside the handler can leave the session idle throughout; settle then sees
    // no change and would not renew the deadline.
    if (s->state == tcp_state::idle) s->deadline = s->last_active + TCP_IDLE_MS;
}

void tcp_sessions::query_started(std::uint64_t id) {
    if (tcp_session* const s = find(id)) ++s->in_flight;
}

void tcp_sessions::query_ended(std::uint64_t id) {
    tcp_session* const s = find(id);
    // An end without a counted query is ignored, so in_flight cannot fall below zero.
    if (s == nullptr || s->in_flight == 0) return;
    --s->in_flight;
    // The held queries are read by the next sweep, not from inside the caller's handler.
    s->resume = true;
}

void tcp_sessions::serve(const query_handler& handler) {
    epoll_event events[MAX_EVENTS];
    // The zero timeout returns at once. On an error got is -1: the loop is skipped and the sweep
    // still runs.
    const int got = ::epoll_wait(epoll_.get(), events, MAX_EVENTS, 0);
    const std::int64_t now = got > 0 ? tcp_now_ms() : 0;
    for (int i = 0; i < got; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == LISTEN_TAG) {
            accept_all(now);
            continue;
        }
        tcp_session* const s = find(id);
        if (s == nullptr || s->state == tcp_state::closing) continue;
        // Reset, or shut in both directions: nothing more can be written to it.
        if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
            s->state = tcp_state::closing;
            continue;
        }
        if ((events[i].events & EPOLLOUT) != 0) write_out(*s);
        // A session that is not read is settled instead: the write just done may have been the
        // last thing a client that ended its stream was waiting for.
        if ((events[i].events & EPOLLIN) != 0 && s->state != tcp_state::closing && s->state != tcp_state::paused &&
            !s->peer_closed)
            read_from(*s, now, handler);
        else if (s->state != tcp_state::closing)
            settle(*s, now);
    }
    sweep(got > 0 ? now : tcp_now_ms(), handler);
}

// Deadlines are tested here and nowhere else, so this must run regularly while busy(). Held
// queries go first, so that the deadline test sees the state they leave.
void tcp_sessions::sweep(std::int64_t now, const query_handler& handler) {
    if (accept_paused_) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = LISTEN_TAG;
        // On failure the flag stays set and the next sweep tries again.
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &event) == 0) accept_paused_ = false;
    }
    // Ids are collected first because erasing inside the loop would invalidate its iterator.
    std::vector<std::uint64_t> ended;
    for (auto& [id, s] : sessions_) {
        if (s->resume && s->state != tcp_state::closing) {
            s->resume = false;
            handle_held(*s, now, handler);
        }
        if (s->state == tcp_state::idle && now >= s->deadline) {
            debug_log_address("TCP connection from %s idle for 10 s: closing\n", s->addr);
            s->state = tcp_state::closing;
        } else if (s->state == tcp_state::reading && now >= s->deadline) {
            debug_log_address("TCP message from %s not whole within 10 s: closing\n", s->addr);
            s->state = tcp_state::closing;
        }
        if (s->state == tcp_state::closing) ended.push_back(id);
    }
    for (const std::uint64_t id : ended) close(id);
}
