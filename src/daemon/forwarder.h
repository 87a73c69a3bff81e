// The forwarder: the one owner of the sockets that forwarded queries leave from. It opens
// each (UDP, non-blocking, connected to the upstream's port 53, so that the kernel
// delivers datagrams from that peer only and picks a random ephemeral port), waits on all
// of them through one epoll instance, sends on them, receives from them and closes them.
// It knows nothing of the pending table or the server: it returns what arrived.
#pragma once

#include <cstdint>
#include <span>

#include "base/resource.h"
#include "dns/dns_socket.h"

class forwarder {
public:
    forwarder() = default;
    forwarder(const forwarder&) = delete;
    forwarder& operator=(const forwarder&) = delete;

    // Creates the epoll instance. False after logging the failure.
    bool start();
    // The descriptor to wait on: readable when a forwarding socket is.
    int wait_fd() const noexcept { return epoll_.get(); }

    // A new forwarding socket connected to addr (network order) and port. Holds nothing
    // after logging the failure ("Could not create forwarding socket" or "Could not
    // connect forwarding socket"), with the errno of the failure in *error when given.
    unique_fd open(std::uint32_t addr, int port, int* error = nullptr);
    // The same for an IPv6 upstream (its scope: the interface of a link-local address).
    unique_fd open(const dns_ip6& addr, int port, int* error = nullptr);
    // Makes sock report to wait_fd. False after logging "Could not wait on forwarding socket".
    bool watch(const unique_fd& sock);
    // Sends bytes as one datagram on sock; a failure is logged ("dns_write_packet: sendto").
    void send(const unique_fd& sock, std::span<const std::uint8_t> bytes);
    // Closes sock (which stops its reports).
    void close(unique_fd sock) noexcept;

    // The forwarding sockets that are readable now, at most ready.size(); never waits.
    int ready(std::span<int> ready);
    // Receives one datagram from sock without waiting, into the forwarder's buffer (valid
    // until the next receive). 1 with *out set, 0 when none is queued, -1 after logging a
    // failed receive (errno tells why: ECONNREFUSED for a port the peer closed).
    int receive(int sock, udp_datagram* out);
    // The local port sock is bound to (host order), 0 when it cannot be told.
    static int local_port(const unique_fd& sock) { return udp_local_port(sock.get()); }

private:
    unique_fd epoll_;
    std::uint8_t buffer_[UDP_DATAGRAM_MAX];
};
