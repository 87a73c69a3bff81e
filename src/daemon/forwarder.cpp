#include "daemon/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/debug_log.h"

namespace {

// Which of the kept lists a socket of family goes to.
std::size_t family_slot(int family) noexcept { return family == AF_INET6 ? 1 : 0; }

// The address family sock was made for, AF_UNSPEC when it cannot be told.
int family_asked(int sock) noexcept {
    int family = AF_UNSPEC;
    socklen_t len = sizeof family;
    if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &family, &len) < 0) return AF_UNSPEC;
    return family;
}

}  // namespace

unique_fd forwarder::create(int family, int* error) {
    unique_fd sock{::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) {
        if (error != nullptr) *error = errno;
        debug_perror("Could not create forwarding socket");
        return unique_fd{};
    }
    // Watched once, for its whole life: a kept socket needs no change to the wait.
    if (waits_ == nullptr ||
        !waits_->add(sock.get(), EPOLLIN, wait_kind::forwarding, static_cast<std::uint64_t>(sock.get()))) {
        if (error != nullptr) *error = waits_ == nullptr ? EBADF : errno;
        debug_perror("Could not wait on forwarding socket");
        return unique_fd{};
    }
    const auto fd = static_cast<std::size_t>(sock.get());
    if (fd >= family_by_fd_.size()) family_by_fd_.resize(fd + 1, AF_UNSPEC);
    family_by_fd_[fd] = static_cast<std::uint8_t>(family);
    ++counters_.created;
    return sock;
}

int forwarder::family_of(int sock) const noexcept {
    const auto fd = static_cast<std::size_t>(sock);
    if (fd < family_by_fd_.size() && family_by_fd_[fd] != AF_UNSPEC) return family_by_fd_[fd];
    return family_asked(sock);
}

void forwarder::forget(int sock) noexcept {
    const auto fd = static_cast<std::size_t>(sock);
    if (fd < family_by_fd_.size()) family_by_fd_[fd] = AF_UNSPEC;
    ++counters_.closed;
}

unique_fd forwarder::open(const net_address& to, int* error) {
    const std::size_t slot = family_slot(to.family());
    std::vector<unique_fd>& kept = idle_[slot];
    unique_fd sock;
    if (!kept.empty()) {
        sock = std::move(kept.back());
        kept.pop_back();
        untouched_[slot] = std::min(untouched_[slot], kept.size());
        ++counters_.reused;
    } else {
        int failure = 0;
        sock = create(to.family(), &failure);
        if (sock.get() < 0 && (failure == EMFILE || failure == ENFILE) && idle() > 0) {
            // The other family's kept sockets hold descriptors a query needs now.
            drop_idle();
            sock = create(to.family(), &failure);
        }
        if (sock.get() < 0) {
            if (error != nullptr) *error = failure;
            errno = failure;
            return unique_fd{};
        }
    }
    // No bind of its own: connecting a socket without a port binds it to port 0 of every
    // address, for which the kernel picks a free ephemeral port at random, so that a forger
    // off the path has to guess the port as well as the message ID. A kept socket lost its
    // port when it was disconnected, so it gets a new one here the same way.
    sockaddr_storage peer{};
    const socklen_t len = to.to_sockaddr(&peer);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), len) < 0) {
        const int failure = errno;
        if (error != nullptr) *error = failure;
        debug_perror("Could not connect forwarding socket");
        forget(sock.get());
        sock.reset();
        errno = failure;
        return unique_fd{};
    }
    return sock;
}

bool forwarder::disconnect(int sock) noexcept {
    // Connecting to AF_UNSPEC dissolves the association, and a port the kernel picked
    // (not one bound by hand) goes with it: nothing reaches the socket any more.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    if (::connect(sock, &none, sizeof none) < 0) return false;
    // What came before, a late answer or forgeries, must not be read as the next query's
    // answer. Nothing new can arrive now, so the queue only empties.
    std::uint8_t scrap[1];
    for (int i = 0; i <= FORWARD_DRAIN_MAX; ++i) {
        const ssize_t got = ::recv(sock, scrap, sizeof scrap, MSG_DONTWAIT | MSG_TRUNC);
        if (got >= 0) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // Else a pending error (an ICMP message to the last query) was read, which clears it.
    }
    return false;
}

void forwarder::close(unique_fd sock) noexcept {
    if (sock.get() < 0) return;
    const int family = family_of(sock.get());
    if (family != AF_INET && family != AF_INET6) {
        forget(sock.get());
        return;  // closed by sock's end
    }
    std::vector<unique_fd>& kept = idle_[family_slot(family)];
    const int saved = errno;
    if (kept.size() < FORWARD_IDLE_MAX && disconnect(sock.get())) {
        try {
            kept.push_back(std::move(sock));
        } catch (...) {
            forget(sock.get());  // no room to keep it: closed by sock's end
        }
    } else {
        // Closing the last descriptor of a socket also takes it out of the epoll instance.
        forget(sock.get());
    }
    errno = saved;
}

void forwarder::trim() noexcept {
    for (std::size_t slot = 0; slot < 2; ++slot) {
        std::vector<unique_fd>& kept = idle_[slot];
        const std::size_t unused = std::min(untouched_[slot], kept.size());
        for (std::size_t i = 0; i < unused; ++i) forget(kept[i].get());
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(unused));
        untouched_[slot] = kept.size();
    }
}

void forwarder::drop_idle() noexcept {
    for (std::size_t slot = 0; slot < 2; ++slot) {
        for (const unique_fd& sock : idle_[slot]) forget(sock.get());
        idle_[slot].clear();
        untouched_[slot] = 0;
    }
}

void forwarder::send(const unique_fd& sock, std::span<const std::uint8_t> bytes) {
    udp_send_connected(sock.get(), bytes);
}

int forwarder::receive(int sock, udp_datagram* out) { return udp_receive_one(sock, buffer_, out); }
