// DNS over UDP sockets: datagrams received together (recvmmsg) or one at a time, and
// replies queued and sent together (sendmmsg). The socket is always the caller's; nothing
// here decodes a message.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/net_address.h"
#include "dns/dns_message.h"

// Largest UDP payload: a received datagram is kept whole, so forwards and relays travel
// whole.
inline constexpr std::size_t UDP_DATAGRAM_MAX = 65536;

// One received datagram: its bytes (valid until the next receive into the same place),
// its sender and the local address it was sent to. The sender of an IPv6 datagram is
// scoped by the interface it arrived on when it has no zone of its own.
struct udp_datagram {
    std::span<const std::uint8_t> bytes;
    net_address src;        // sender's address and UDP port
    net_address dst = {};   // local address it was sent to, port 0 (IP_PKTINFO, IPV6_PKTINFO;
                            // unset: unknown; IPv6: scoped by the arrival interface)
    unsigned ifindex = 0;   // the interface it arrived on (IP_PKTINFO, IPV6_PKTINFO; 0: unknown)
};

// Datagrams taken from a socket together, in arrival order. Owns their buffers (only the
// pages a datagram fills are ever touched).
class udp_receiver {
public:
    static constexpr unsigned BATCH = 32;
    udp_receiver();
    ~udp_receiver();
    udp_receiver(const udp_receiver&) = delete;
    udp_receiver& operator=(const udp_receiver&) = delete;

    // Takes, without waiting, up to BATCH datagrams queued on sock, with the local address
    // of each when sock reports it (IP_PKTINFO, IPV6_PKTINFO). Returns their count (0: none queued), or
    // -1 after logging "dns_read_packet: recvfrom" with the system's error. A count of
    // BATCH means more may be queued.
    int receive(int sock);
    // The i-th datagram of the last receive (i below its count).
    udp_datagram operator[](unsigned i) const noexcept;

private:
    struct slots;
    std::unique_ptr<slots> slots_;
    unsigned count_ = 0;
};

// Receives one datagram from sock without waiting into buffer. Returns 1 with *out set,
// 0 when none is queued, -1 after logging a failed receive like udp_receiver.
int udp_receive_one(int sock, std::span<std::uint8_t> buffer, udp_datagram* out);

// Datagrams for one socket, queued (copied, at most 512 bytes each) and sent together in
// their order with sendmmsg. A larger datagram first sends what is queued and then goes at
// once, so the order of sending never changes. A queued datagram counts as sent for the
// caller; a failure is logged at the flush as "dns_write_packet: sendto" with the system's
// error, and the datagrams behind it still go out.
class udp_send_queue {
public:
    static constexpr unsigned SLOTS = 32;
    explicit udp_send_queue(int sock);
    ~udp_send_queue();
    udp_send_queue(const udp_send_queue&) = delete;
    udp_send_queue& operator=(const udp_send_queue&) = delete;

    // Queues bytes for to (an address of the socket's family), to leave from the local
    // address from (on from's interface for IPv6; unset, or the IPv4 address 0, lets the
    // kernel pick). A full queue is sent first.
    void send(const net_address& to, std::span<const std::uint8_t> bytes, const net_address& from = {});
    // Sends what is queued, in order.
    void flush();
    // Datagrams queued now.
    unsigned queued() const noexcept { return count_; }

private:
    struct slots;
    int sock_;
    std::unique_ptr<slots> slots_;
    unsigned count_ = 0;
};

// Sends bytes as one datagram on a connected socket; logs a failure as
// "dns_write_packet: sendto". Returns the byte count sent or a negative value.
int udp_send_connected(int sock, std::span<const std::uint8_t> bytes);
// The local port sock is bound to (host order), 0 when it cannot be told.
int udp_local_port(int sock);
