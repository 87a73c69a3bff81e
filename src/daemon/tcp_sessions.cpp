#include "daemon/tcp_sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/debug_log.h"
#include "daemon/local_net.h"

namespace {

// The ids of the two listening sockets in the wait.
constexpr std::uint64_t LISTEN_TAG = AF_INET;
constexpr std::uint64_t LISTEN6_TAG = AF_INET6;

constexpr int ACCEPTS_PER_WAKE = 32;
constexpr std::size_t READ_CHUNK = 16384;

// The interface an accepted connection arrived on, 0 when it cannot be told. The
// listening socket asks for the packet information (IP_PKTINFO, IPV6_RECVPKTINFO), which
// the accepted socket inherits; the kernel keeps that of the handshake for a connected
// stream, read back through IP_PKTOPTIONS / IPV6_2292PKTOPTIONS.
unsigned arrival_interface(int sock, bool ipv6) {
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + 64];
    socklen_t len = sizeof control;
    if (::getsockopt(sock, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_2292PKTOPTIONS : IP_PKTOPTIONS, control,
                     &len) < 0)
        return 0;
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (!ipv6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi_ifindex > 0 ? static_cast<unsigned>(info.ipi_ifindex) : 0;
        }
        if (ipv6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi6_ifindex;
        }
    }
    return 0;
}

}  // namespace

// Wall clock changes do not move this clock, so deadlines hold. For example, 5 s and 250000000 ns
// give 5250.
std::int64_t tcp_now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void tcp_sessions::attach(wait_set& waits) {
    waits_ = &waits;
    sessions_.clear();
}

namespace {

// What a failed step of listening says: on the IPv4 socket the daemon cannot serve
// without (fatal), on the IPv6 one it serves IPv4 alone.
struct listen_texts {
    const char* create;
    const char* v6only;
    const char* bind;
    const char* listen;
    const char* wait;
};
constexpr listen_texts LISTEN4_TEXTS = {"Could not create TCP socket", "",
                                        "dns_init: bind: Could not bind to TCP port",
                                        "dns_init: listen: Could not listen on TCP port", "Could not wait on TCP socket"};
constexpr listen_texts LISTEN6_TEXTS = {"Not serving IPv6 over TCP: Could not create TCP socket",
                                        "Not serving IPv6 over TCP: setsockopt IPV6_V6ONLY",
                                        "Not serving IPv6 over TCP: Could not bind to TCP port",
                                        "Not serving IPv6 over TCP: Could not listen on TCP port",
                                        "Not serving IPv6 over TCP: Could not wait on TCP socket"};

}  // namespace

bool tcp_sessions::listen(int family, int port) {
    const bool ipv6 = family == AF_INET6;
    const listen_texts& says = ipv6 ? LISTEN6_TEXTS : LISTEN4_TEXTS;
    const auto failed = [ipv6](const char* text) {
        if (ipv6)
            debug_perror(text);
        else
            debug_perror_fatal(text);
        return false;
    };
    unique_fd sock{::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (sock.get() < 0) return failed(says.create);
    const int on = 1;
    // A restart must not wait for the connections of the last run to time out.
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6 && ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) return failed(says.v6only);
    // The accepted connections tell the interface they arrived on (arrival_interface).
    if (::setsockopt(sock.get(), ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &on,
                     sizeof on) < 0)
        debug_perror(ipv6 ? "setsockopt IPV6_RECVPKTINFO on the TCP socket" : "setsockopt IP_PKTINFO on the TCP socket");
    sockaddr_storage addr{};
    const socklen_t len = net_address::any(family, port).to_sockaddr(&addr);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) < 0) return failed(says.bind);
    if (::listen(sock.get(), SOMAXCONN) < 0) return failed(says.listen);
    if (waits_ == nullptr ||
        !waits_->add(sock.get(), EPOLLIN, wait_kind::tcp_listen, ipv6 ? LISTEN6_TAG : LISTEN_TAG))
        return failed(says.wait);
    (ipv6 ? listen6_ : listen_) = std::move(sock);
    return true;
}

tcp_session* tcp_sessions::find(std::uint64_t id) {
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.get();
}

void tcp_sessions::watch(tcp_session& s) {
    const bool read = s.state != tcp_state::paused && s.state != tcp_state::closing && !s.peer_closed;
    const std::uint32_t events = (read ? EPOLLIN : 0u) | (s.writing ? EPOLLOUT : 0u);
    if (!waits_->modify(s.sock.get(), events, wait_kind::tcp_session, s.id)) debug_perror("Could not wait on TCP connection");
}

void tcp_sessions::close(std::uint64_t id) {
    // Closing the last descriptor of a socket also takes it out of the epoll instance.
    sessions_.erase(id);
}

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
    debug_log_address("TCP connections at their limit: closing the one idle longest, from %s\n", chosen->peer);
    close(chosen->id);
}

void tcp_sessions::pause_accept(bool ipv6, std::int64_t now) {
    const int listening = ipv6 ? listen6_.get() : listen_.get();
    // Watched for nothing: the connection waits in the backlog, and the wait does not
    // report it again and again while no descriptor is free.
    waits_->modify(listening, 0, wait_kind::tcp_listen, ipv6 ? LISTEN6_TAG : LISTEN_TAG);
    (ipv6 ? accept6_paused_ : accept_paused_) = true;
    paused_closed_ = unique_fd::closed();
    paused_at_ = now;
}

void tcp_sessions::resume_accept(bool ipv6) {
    const int listening = ipv6 ? listen6_.get() : listen_.get();
    if (waits_->modify(listening, EPOLLIN, wait_kind::tcp_listen, ipv6 ? LISTEN6_TAG : LISTEN_TAG))
        (ipv6 ? accept6_paused_ : accept_paused_) = false;
}

void tcp_sessions::accept_all(std::int64_t now, bool ipv6) {
    const int listening = ipv6 ? listen6_.get() : listen_.get();
    for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        unique_fd sock{::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC)};
        if (sock.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) accept_starved_ = false;  // caught up
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
            const bool starved = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            if (!starved) {
                debug_perror("Could not accept TCP connection");
            } else if (!accept_starved_) {
                // Said once, when a descriptor is free again (the log opens its file for
                // every line), until the backlog was found empty again.
                accept_starved_ = true;
                starved_errno_ = errno;
                starved_unsaid_ = true;
            }
            if (starved) pause_accept(ipv6, now);
            return;
        }
        const net_address from = net_address::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), len);
        // Local only on the link it arrived by: a LAN source coming in by the uplink is not.
        const unsigned ifindex = arrival_interface(sock.get(), ipv6);
        const bool local = dns_is_local_client(from, ifindex);
        if (!local) {
            debug_log_address("Closing TCP connection from %s: not a local network\n", from);
            continue;
        }
        adopt(std::move(sock), from, now);
    }
}

std::uint64_t tcp_sessions::adopt(unique_fd sock, const net_address& peer, std::int64_t now) {
    if (sessions_.size() >= TCP_MAX_SESSIONS) close_idle_longest();
    auto s = std::make_unique<tcp_session>();
    s->id = next_id_++;
    s->peer = peer;
    s->deadline = now + TCP_IDLE_MS;
    s->last_active = now;
    if (!waits_->add(sock.get(), EPOLLIN, wait_kind::tcp_session, s->id)) {
        debug_perror("Could not wait on TCP connection");
        return 0;
    }
    s->sock = std::move(sock);
    if (debug_log_active())
        debug_log("TCP connection from %s port %d\n", s->peer.log_text().c_str(), s->peer.port());
    const std::uint64_t id = s->id;
    sessions_.emplace(id, std::move(s));
    return id;
}

void tcp_sessions::settle(tcp_session& s, std::int64_t now) {
    if (s.state == tcp_state::closing) return;
    const tcp_state before = s.state;
    if (s.in_flight >= TCP_MAX_IN_FLIGHT) {
        s.state = tcp_state::paused;
        if (before != tcp_state::paused)
            debug_log_address("TCP connection from %s has 16 queries in flight: reading paused\n", s.peer);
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
    if ((before == tcp_state::paused) != (s.state == tcp_state::paused) || s.state == tcp_state::closing) watch(s);
}

void tcp_sessions::handle_held(tcp_session& s, std::int64_t now, const query_handler& handler) {
    std::size_t handed = 0;
    while (s.state != tcp_state::closing && s.in_flight < TCP_MAX_IN_FLIGHT) {
        // Known from its length bytes, before the rest is read and held.
        if (const std::size_t length = s.in.next_length(); length > TCP_QUERY_MAX) {
            if (debug_log_active()) {
                char line[160];
                std::snprintf(line, sizeof line, "TCP query of %zu bytes from %%s, over %zu: closing\n", length,
                              TCP_QUERY_MAX);
                debug_log_address(line, s.peer);
            }
            s.state = tcp_state::closing;
            return;
        }
        std::span<const std::uint8_t> message;
        const auto got = s.in.next(&message);
        if (got == dns_stream_reader::result::none) break;
        if (got == dns_stream_reader::result::too_short) {
            debug_log_address("TCP message shorter than a header from %s: closing\n", s.peer);
            s.state = tcp_state::closing;
            return;
        }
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

void tcp_sessions::send(std::uint64_t id, std::span<const std::uint8_t> reply) {
    tcp_session* const s = find(id);
    if (s == nullptr || s->state == tcp_state::closing) return;
    if (s->out.size() - s->out_sent + 2 + reply.size() > TCP_OUTPUT_MAX) {
        debug_log_address("TCP client %s does not read its replies: closing\n", s->peer);
        s->state = tcp_state::closing;
        return;
    }
    if (s->out_sent > 0 && s->out_sent == s->out.size()) {
        s->out.clear();
        s->out_sent = 0;
    }
    dns_stream_frame(reply, s->out);
    s->last_active = tcp_now_ms();
    if (!s->writing) write_out(*s);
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

void tcp_sessions::on_ready(const wait_event& event, std::int64_t now, const query_handler& handler) {
    if (event.kind == wait_kind::tcp_listen) {
        accept_all(now, event.id == LISTEN6_TAG);
        return;
    }
    tcp_session* const s = find(event.id);
    if (s == nullptr || s->state == tcp_state::closing) return;
    // Reset, or shut in both directions: nothing more can be written to it.
    if ((event.events & (EPOLLHUP | EPOLLERR)) != 0) {
        s->state = tcp_state::closing;
        return;
    }
    if ((event.events & EPOLLOUT) != 0) write_out(*s);
    if ((event.events & EPOLLIN) != 0 && s->state != tcp_state::closing && s->state != tcp_state::paused &&
        !s->peer_closed)
        read_from(*s, now, handler);
    else if (s->state != tcp_state::closing)
        settle(*s, now);
}

void tcp_sessions::sweep(std::int64_t now, const query_handler& handler) {
    // Watched again, and the backlog tried at once, when one of the daemon's descriptors
    // was closed since accepting stopped, or (the system's table may be what is full) after
    // a while. An accept that finds the backlog empty ends the shortage.
    const bool freed = unique_fd::closed() != paused_closed_;
    if ((accept_paused_ || accept6_paused_) && (freed || now - paused_at_ >= TCP_ACCEPT_RETRY_MS)) {
        // Only a descriptor freed lets the log open its file.
        if (freed && starved_unsaid_) {
            starved_unsaid_ = false;
            errno = starved_errno_;
            debug_perror("Could not accept TCP connection");
        }
        for (const bool ipv6 : {false, true}) {
            if (!(ipv6 ? accept6_paused_ : accept_paused_)) continue;
            resume_accept(ipv6);
            if (!(ipv6 ? accept6_paused_ : accept_paused_)) accept_all(now, ipv6);
        }
    }
    std::vector<std::uint64_t> ended;
    for (auto& [id, s] : sessions_) {
        if (s->resume && s->state != tcp_state::closing) {
            s->resume = false;
            handle_held(*s, now, handler);
        }
        if (s->state == tcp_state::idle && now >= s->deadline) {
            debug_log_address("TCP connection from %s idle for 10 s: closing\n", s->peer);
            s->state = tcp_state::closing;
        } else if (s->state == tcp_state::reading && now >= s->deadline) {
            debug_log_address("TCP message from %s not whole within 10 s: closing\n", s->peer);
            s->state = tcp_state::closing;
        }
        if (s->state == tcp_state::closing) ended.push_back(id);
    }
    for (const std::uint64_t id : ended) close(id);
}
