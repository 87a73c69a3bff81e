#include "daemon/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/debug_log.h"

unique_fd forwarder::open(const net_address& to, int* error) {
    unique_fd sock{::socket(to.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) {
        if (error != nullptr) *error = errno;
        debug_perror("Could not create forwarding socket");
        return unique_fd{};
    }
    // No bind of its own: connecting an unbound socket binds it to port 0 of every
    // address, for which the kernel picks a free ephemeral port at random, so that a
    // forger off the path has to guess the port as well as the message ID.
    sockaddr_storage peer{};
    const socklen_t len = to.to_sockaddr(&peer);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), len) < 0) {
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
