// The forwarder: the one owner of the sockets that forwarded queries leave from. Each is
// UDP, non-blocking and connected to the upstream's port 53, so that the kernel delivers
// datagrams from that peer only, and every connect binds it to a fresh ephemeral port
// that the kernel draws at random. The daemon's wait watches each from its creation on.
//
// A socket a request is done with is not closed but disconnected: that closes its port
// (the kernel forgets it, and a late or forged datagram to it gets the same ICMP error as
// a closed socket's) and leaves the descriptor, and its place in the wait, for the next
// query, whose connect draws a new random port. A query so costs a connect and a
// disconnect instead of socket, connect, a change to the wait and close, and no two
// queries share a port: whoever learned an earlier port knows nothing of the next one.
//
// It knows nothing of the pending table or the server: it returns what arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/resource.h"
#include "base/wait_set.h"
#include "dns/dns_socket.h"

// Disconnected sockets the forwarder keeps for reuse, per address family.
inline constexpr std::size_t FORWARD_IDLE_MAX = 256;
// Datagrams a socket may still hold when its request ends (read and dropped); one that
// holds more (a spray of forgeries) is closed instead of kept.
inline constexpr int FORWARD_DRAIN_MAX = 8;

// What the forwarder did with its sockets so far.
struct forwarder_counters {
    std::uint64_t created = 0;  // sockets made afresh
    std::uint64_t reused = 0;   // queries sent from a kept socket
    std::uint64_t closed = 0;   // sockets closed (not kept)
};

class forwarder {
public:
    forwarder() = default;
    forwarder(const forwarder&) = delete;
    forwarder& operator=(const forwarder&) = delete;

    // Watches the forwarding sockets through waits (which must outlive the forwarder).
    void attach(wait_set& waits) noexcept { waits_ = &waits; }

    // A forwarding socket connected to to (its address and port; an IPv6 link-local
    // address on its interface) from a fresh random port, which the wait reports as
    // wait_kind::forwarding with its descriptor as the id: a kept one of to's family, else
    // a new one. Holds nothing after logging the failure ("Could not create forwarding
    // socket", "Could not connect forwarding socket" or "Could not wait on forwarding
    // socket"), with the errno of the failure in *error when given. When the descriptors
    // run out, the kept sockets are closed and it is tried once more.
    unique_fd open(const net_address& to, int* error = nullptr);
    // Sends bytes as one datagram on sock; a failure is logged ("dns_write_packet: sendto").
    void send(const unique_fd& sock, std::span<const std::uint8_t> bytes);
    // Ends sock's use: its port is closed at once and what it still holds is dropped; the
    // socket is kept for a next query, or closed when FORWARD_IDLE_MAX are kept, when it
    // held more than FORWARD_DRAIN_MAX datagrams or cannot be disconnected.
    void close(unique_fd sock) noexcept;
    // Closes the kept sockets that no query took since the last trim (about a second).
    void trim() noexcept;
    // Closes every kept socket.
    void drop_idle() noexcept;
    // Kept sockets now, both families.
    std::size_t idle() const noexcept { return idle_[0].size() + idle_[1].size(); }
    const forwarder_counters& counters() const noexcept { return counters_; }

    // Receives one datagram from sock without waiting, into the forwarder's buffer (valid
    // until the next receive). 1 with *out set, 0 when none is queued, -1 after logging a
    // failed receive (errno tells why: ECONNREFUSED for a port the peer closed).
    int receive(int sock, udp_datagram* out);
    // The local port sock is bound to (host order), 0 when it cannot be told.
    static int local_port(const unique_fd& sock) { return udp_local_port(sock.get()); }

private:
    // A new socket of family, watched by the wait; none after logging, errno set.
    unique_fd create(int family, int* error);
    // Disconnects sock and empties it; false when it cannot be kept.
    static bool disconnect(int sock) noexcept;
    // The family sock was made with (AF_UNSPEC when it is none of the forwarder's).
    int family_of(int sock) const noexcept;
    // Counts sock, about to be closed for good, as closed and forgets its family.
    void forget(int sock) noexcept;

    wait_set* waits_ = nullptr;
    std::vector<unique_fd> idle_[2];   // kept sockets, IPv4 and IPv6, the last kept last
    std::size_t untouched_[2] = {};    // of idle_, how many at the front no query took since the last trim
    std::vector<std::uint8_t> family_by_fd_;  // by descriptor, of the sockets it made
    forwarder_counters counters_;
    std::uint8_t buffer_[UDP_DATAGRAM_MAX];
};
