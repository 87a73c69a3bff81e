#include "daemon/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/debug_log.h"
#include "dns/dns_socket.h"

namespace {

constexpr std::size_t READ_CHUNK = 16384;

}  // namespace

void tcp_forwarder::attach(wait_set& waits) {
    waits_ = &waits;
    forwards_.clear();
}

tcp_forward* tcp_forwarder::open(const net_address& to, std::span<const std::uint8_t> query, const dns_question& q,
                                 std::uint64_t session, std::uint16_t forwarded_id, std::int64_t now) {
    unique_fd sock{::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (sock.get() < 0) {
        debug_perror("Could not create TCP forwarding socket");
        return nullptr;
    }
    sockaddr_storage peer{};
    const socklen_t len = to.to_sockaddr(&peer);
    // Unbound: the kernel binds it to an ephemeral port of its choosing at the connect.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), len) < 0 && errno != EINPROGRESS) {
        debug_perror("Could not connect TCP forwarding socket");
        return nullptr;
    }
    auto f = std::make_unique<tcp_forward>();
    f->id = next_id_++;
    f->session = session;
    f->question = q;
    // The only copy the forward keeps: framed as it goes out, with the forwarded ID.
    f->outgoing.reserve(query.size() + 2);
    if (query.size() < 2 || !dns_stream_frame(query, f->outgoing)) return nullptr;
    f->outgoing[2] = static_cast<std::uint8_t>(forwarded_id >> 8);
    f->outgoing[3] = static_cast<std::uint8_t>(forwarded_id);
    f->forwarded_id = forwarded_id;
    f->upstream = to;
    f->deadline = now + TCP_FORWARD_MS;
    f->local_port = udp_local_port(sock.get());
    if (waits_ == nullptr || !waits_->add(sock.get(), EPOLLOUT | EPOLLIN, wait_kind::tcp_forward, f->id)) {
        debug_perror("Could not wait on TCP forwarding socket");
        return nullptr;
    }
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
    waits_->modify(f.sock.get(), EPOLLIN, wait_kind::tcp_forward, f.id);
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

void tcp_forwarder::on_ready(std::uint64_t id, std::uint32_t events, const answer_handler& handler) {
    const auto it = forwards_.find(id);
    if (it == forwards_.end()) return;
    tcp_forward& f = *it->second;
    if ((events & EPOLLERR) != 0) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(f.sock.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        errno = error;
        debug_perror("Could not connect TCP forwarding socket");
        end(f, {}, "connection failed", handler);
        return;
    }
    if ((events & EPOLLOUT) != 0) write_out(f, handler);
    if (forwards_.count(id) == 0) return;
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) read_in(f, handler);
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
