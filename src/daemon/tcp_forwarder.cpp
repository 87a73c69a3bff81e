/*
 * Carries each query on its own TCP connection, driven by one epoll instance that reports a
 * forward by its ID. A forward starts in open, which connects and prepares the framed query; serve
 * then writes it out and reads until the first whole message, while sweep ends what is past its
 * deadline. Those endings reach the caller's handler once, through end, which then destroys the
 * forward; close destroys one silently. start must succeed before open, or there is no instance to
 * register a socket with.
 */
#include "daemon/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/debug_log.h"
#include "dns/dns_socket.h"

namespace {

constexpr int MAX_EVENTS = 64;
constexpr std::size_t READ_CHUNK = 16384;

}  // namespace

bool tcp_forwarder::start() {
    unique_fd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    if (epoll.get() < 0) {
        debug_perror_fatal("Could not create socket");
        return false;
    }
    // Replaced only once the new instance exists, so a failure leaves the old one in place.
    // next_id_ is not reset here, which keeps IDs unique across a restart.
    epoll_ = std::move(epoll);
    forwards_.clear();
    return true;
}

// query must hold at least two bytes, as its ID is overwritten in place. now must come from the
// same millisecond clock later given to sweep: opened at 5000, the forward expires at 15000.
tcp_forward* tcp_forwarder::open(std::uint32_t addr, int port, std::span<const std::uint8_t> query,
                                 const dns_question& q, std::uint64_t session, std::uint16_t forwarded_id,
                                 std::int64_t now) {
    // Non-blocking, so connect normally returns EINPROGRESS; serve learns the outcome later, as
    // EPOLLOUT or EPOLLERR.
    unique_fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (sock.get() < 0) {
        debug_perror("Could not create TCP forwarding socket");
        return nullptr;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = addr;
    // Unbound: the kernel binds it to an ephemeral port of its choosing at the connect.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0 && errno != EINPROGRESS) {
        debug_perror("Could not connect TCP forwarding socket");
        return nullptr;
    }
    auto f = std::make_unique<tcp_forward>();
    f->id = next_id_++;
    f->session = session;
    f->question = q;
    f->query.assign(query.begin(), query.end());
    std::vector<std::uint8_t> copy = f->query;
    // The ID goes in high byte first: 0x1234 becomes 0x12, 0x34. f->query keeps the client's own
    // ID.
    copy[0] = static_cast<std::uint8_t>(forwarded_id >> 8);
    copy[1] = static_cast<std::uint8_t>(forwarded_id);
    if (!dns_stream_frame(copy, f->outgoing)) return nullptr;
    f->forwarded_id = forwarded_id;
    f->upstream = addr;
    f->deadline = now + TCP_FORWARD_MS;
    // Read after the connect, since the socket has no port before it.
    f->local_port = udp_local_port(sock.get());
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u64 = f->id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock.get(), &event) < 0) {
        debug_perror("Could not wait on TCP forwarding socket");
        return nullptr;
    }
    // Until here sock owns the descriptor, so every early return closes it.
    f->sock = std::move(sock);
    tcp_forward* const raw = f.get();
    forwards_.emplace(f->id, std::move(f));
    return raw;
}

void tcp_forwarder::close(tcp_forward* fwd) {
    if (fwd != nullptr) forwards_.erase(fwd->id);
}

// The handler must not close f itself, because f is still read after it returns.
void tcp_forwarder::end(tcp_forward& f, std::span<const std::uint8_t> answer, const char* why,
                        const answer_handler& handler) {
    handler(f, answer, why);
    close(&f);
}

// Resumes at f.sent after a partial write: with 42 bytes to send and 30 taken, the next send
// starts at offset 30 with 12 left.
void tcp_forwarder::write_out(tcp_forward& f, const answer_handler& handler) {
    while (f.sent < f.outgoing.size()) {
        const ssize_t sent = ::send(f.sock.get(), f.outgoing.data() + f.sent, f.outgoing.size() - f.sent,
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (sent < 0) {
            debug_perror("TCP forwarding socket: send");
            end(f, {}, "connection failed", handler);
            return;
        }
        f.sent += static_cast<std::size_t>(sent);
    }
    // Stops waiting for EPOLLOUT: a connected socket with buffer room is nearly always writable,
    // and each wait would return at once.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = f.id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, f.sock.get(), &event);
}

// Makes one recv per call; epoll is level-triggered, so bytes left in the socket are reported
// again. A partial message stays in f.in for the next call.
void tcp_forwarder::read_in(tcp_forward& f, const answer_handler& handler) {
    const std::span<std::uint8_t> room = f.in.space(READ_CHUNK);
    const ssize_t got = ::recv(f.sock.get(), room.data(), room.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        if (got < 0) debug_perror("TCP forwarding socket: recv");
        end(f, {}, got == 0 ? "closed before the answer" : "connection failed", handler);
        return;
    }
    f.in.filled(static_cast<std::size_t>(got));
    std::span<const std::uint8_t> answer;
    switch (f.in.next(&answer)) {
        case dns_stream_reader::result::none: return;
        case dns_stream_reader::result::too_short: end(f, {}, "malformed", handler); return;
        case dns_stream_reader::result::message: end(f, answer, "", handler); return;
    }
}

void tcp_forwarder::serve(const answer_handler& handler) {
    epoll_event events[MAX_EVENTS];
    const int got = ::epoll_wait(epoll_.get(), events, MAX_EVENTS, 0);
    for (int i = 0; i < got; ++i) {
        // Looked up by ID, not pointer, because a handler run for an earlier event may have closed
        // this forward.
        const auto it = forwards_.find(events[i].data.u64);
        if (it == forwards_.end()) continue;
        tcp_forward& f = *it->second;
        const std::uint64_t id = f.id;
        if ((events[i].events & EPOLLERR) != 0) {
            // Fetches the connection's pending error into errno, so that the log line gives its
            // cause.
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(f.sock.get(), SOL_SOCKET, SO_ERROR, &error, &len);
            errno = error;
            debug_perror("Could not connect TCP forwarding socket");
            end(f, {}, "connection failed", handler);
            continue;
        }
        if ((events[i].events & EPOLLOUT) != 0) write_out(f, handler);
        // write_out may have ended the forward, leaving f dangling.
        if (forwards_.count(id) == 0) continue;
        if ((events[i].events & (EPOLLIN | EPOLLHUP)) != 0) read_in(f, handler);
    }
}

void tcp_forwarder::sweep(std::int64_t now, const answer_handler& handler) {
    for (auto it = forwards_.begin(); it != forwards_.end();) {
        tcp_forward& f = *it->second;
        ++it;  // f may end here
        // A deadline equal to now counts as passed. The handler must not close the next forward,
        // which the iterator already points to.
        if (now >= f.deadline) end(f, {}, "timed out", handler);
    }
}
