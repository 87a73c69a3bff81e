#include "daemon/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/debug_log.h"

bool forwarder::start() {
    unique_fd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    if (epoll.get() < 0) {
        debug_perror_fatal("Could not create socket");
        return false;
    }
    epoll_ = std::move(epoll);
    return true;
}

unique_fd forwarder::open(std::uint32_t addr, int port, int* error) {
    unique_fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) {
        if (error != nullptr) *error = errno;
        debug_perror("Could not create forwarding socket");
        return unique_fd{};
    }
    // No bind of its own: connecting an unbound socket binds it to port 0 of every
    // address, for which the kernel picks a free ephemeral port at random, so that a
    // forger off the path has to guess the port as well as the message ID.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = addr;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0) {
        if (error != nullptr) *error = errno;
        debug_perror("Could not connect forwarding socket");
        return unique_fd{};
    }
    return sock;
}

unique_fd forwarder::open(const dns_ip6& addr, int port, int* error) {
    unique_fd sock{::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) {
        if (error != nullptr) *error = errno;
        debug_perror("Could not create forwarding socket");
        return unique_fd{};
    }
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(static_cast<std::uint16_t>(port));
    peer.sin6_addr = addr.addr;
    peer.sin6_scope_id = addr.scope;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0) {
        if (error != nullptr) *error = errno;
        debug_perror("Could not connect forwarding socket");
        return unique_fd{};
    }
    return sock;
}

bool forwarder::watch(const unique_fd& sock) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = sock.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock.get(), &event) < 0) {
        debug_perror("Could not wait on forwarding socket");
        return false;
    }
    return true;
}

void forwarder::send(const unique_fd& sock, std::span<const std::uint8_t> bytes) {
    udp_send_connected(sock.get(), bytes);
}

// Closing the last descriptor of a socket also takes it out of the epoll instance.
void forwarder::close(unique_fd sock) noexcept { sock.reset(); }

int forwarder::ready(std::span<int> ready) {
    constexpr int MAX_EVENTS = 64;
    epoll_event events[MAX_EVENTS];
    const int room = static_cast<int>(std::min<std::size_t>(ready.size(), MAX_EVENTS));
    const int got = ::epoll_wait(epoll_.get(), events, room, 0);
    for (int i = 0; i < got; ++i) ready[static_cast<std::size_t>(i)] = events[i].data.fd;
    return got < 0 ? 0 : got;
}

int forwarder::receive(int sock, udp_datagram* out) { return udp_receive_one(sock, buffer_, out); }
