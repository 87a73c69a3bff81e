#include "daemon/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/debug_log.h"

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
    if (waits_ == nullptr || !waits_->add(sock.get(), EPOLLIN, wait_kind::forwarding,
                                          static_cast<std::uint64_t>(sock.get()))) {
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

int forwarder::receive(int sock, udp_datagram* out) { return udp_receive_one(sock, buffer_, out); }
