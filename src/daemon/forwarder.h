// The forwarder: the one owner of the sockets that forwarded queries leave from. It opens
// each (UDP, non-blocking, connected to the upstream's port 53, so that the kernel
// delivers datagrams from that peer only and picks a random ephemeral port), has the
// daemon's wait watch each, sends on them, receives from them and closes them.
// It knows nothing of the pending table or the server: it returns what arrived.
#pragma once

#include <cstdint>
#include <span>

#include "base/resource.h"
#include "base/wait_set.h"
#include "dns/dns_socket.h"

class forwarder {
public:
    forwarder() = default;
    forwarder(const forwarder&) = delete;
    forwarder& operator=(const forwarder&) = delete;

    // Watches the forwarding sockets through waits (which must outlive the forwarder).
    void attach(wait_set& waits) noexcept { waits_ = &waits; }

    // A new forwarding socket connected to to (its address and port; an IPv6 link-local
    // address on its interface). Holds nothing after logging the failure ("Could not
    // create forwarding socket" or "Could not connect forwarding socket"), with the errno
    // of the failure in *error when given.
    unique_fd open(const net_address& to, int* error = nullptr);
    // Makes the wait report sock (as wait_kind::forwarding, its descriptor the id). False
    // after logging "Could not wait on forwarding socket".
    bool watch(const unique_fd& sock);
    // Sends bytes as one datagram on sock; a failure is logged ("dns_write_packet: sendto").
    void send(const unique_fd& sock, std::span<const std::uint8_t> bytes);
    // Closes sock (which stops its reports).
    void close(unique_fd sock) noexcept;

    // Receives one datagram from sock without waiting, into the forwarder's buffer (valid
    // until the next receive). 1 with *out set, 0 when none is queued, -1 after logging a
    // failed receive (errno tells why: ECONNREFUSED for a port the peer closed).
    int receive(int sock, udp_datagram* out);
    // The local port sock is bound to (host order), 0 when it cannot be told.
    static int local_port(const unique_fd& sock) { return udp_local_port(sock.get()); }

private:
    wait_set* waits_ = nullptr;
    std::uint8_t buffer_[UDP_DATAGRAM_MAX];
};
