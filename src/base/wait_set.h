// The one wait of the daemon: a single epoll instance that every socket it reads is
// watched by, each under a tag that says what the socket is (its kind) and which one (its
// id), so that one wait reports the listening sockets, the forwarding sockets, the TCP
// sessions, the TCP forwards and the TLS connections together and the loop can serve them
// in its own order.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <span>

#include "base/resource.h"

enum class wait_kind : std::uint8_t {
    listening,   // a UDP socket on port 53 (id: its descriptor)
    forwarding,  // a UDP forwarding socket (id: its descriptor)
    tcp_listen,  // a TCP socket on port 53 (id: its address family)
    tcp_session, // a TCP client connection (id: the session's)
    tcp_forward, // a TCP connection to the upstream (id: the forward's)
    tls,         // a TLS connection to the upstream (id: its socket's, from the TLS client)
    link,        // the link interface's netlink socket (id: its descriptor)
};

// One socket the wait found ready.
struct wait_event {
    wait_kind kind;
    std::uint64_t id;         // below 2^56
    std::uint32_t events = EPOLLIN;  // EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR
};

class wait_set {
public:
    wait_set() = default;
    wait_set(const wait_set&) = delete;
    wait_set& operator=(const wait_set&) = delete;

    // Creates the epoll instance (once). False after logging "Could not create socket".
    bool start();
    bool started() const noexcept { return epoll_.get() >= 0; }
    // Watches fd for events (EPOLLIN, EPOLLOUT; 0: for nothing but errors) under kind and
    // id. False on a failure, with errno set; the caller logs it.
    bool add(int fd, std::uint32_t events, wait_kind kind, std::uint64_t id) noexcept;
    // Stops watching fd (it is not reported, nor woken for, until added again).
    void remove(int fd) noexcept;
    // Changes what fd is watched for. False on a failure, with errno set.
    bool modify(int fd, std::uint32_t events, wait_kind kind, std::uint64_t id) noexcept;
    // Waits up to timeout_ms (0: not at all) and fills ready with what is ready, at most
    // ready.size(). Returns the count, 0 when the time passed, -1 when the wait was
    // interrupted (a signal). A socket closed by its last owner is reported no more.
    int wait(int timeout_ms, std::span<wait_event> ready) noexcept;

private:
    unique_fd epoll_;
};
