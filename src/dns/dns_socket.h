// DNS over UDP sockets: receiving datagrams into a dns_request (one at a time or a queued
// batch together), sending replies and whole datagrams (batched with sendmmsg where the
// order allows), and the per-request sockets that forwarded queries leave from.
//
// A receive keeps the first 512 bytes in the record and hands the whole datagram to the
// caller as a span (valid until the next receive), so forwards and relays travel whole.
#pragma once

#include <cstdint>
#include <span>

#include "dns/dns_request.h"

// Empties the decoded state, receives one datagram from sock (waiting for it) and decodes
// it; req->dst_addr gets the local address it was sent to when sock reports it (IP_PKTINFO). Returns 0 when a usable datagram is in req, -1 (after logging why) when the receive
// failed, the datagram is shorter than 12 bytes, its question section is malformed or its
// first question's name holds a NUL or a dot inside a label. When datagram is given, it
// receives the whole datagram (also when it is longer than the 512 bytes kept in req).
int dns_read_packet(int sock, dns_request* req, std::span<const std::uint8_t>* datagram = nullptr);
// Like dns_read_packet, but never waits: it takes the datagrams queued on sock together
// (recvmmsg) and hands them out one per call in arrival order. Returns 1, logging nothing
// and leaving req as it was, when nothing is queued or when the datagrams taken together
// are used up and did not fill the batch (the socket was empty then: wait for it before
// the next call). Only one socket is batched at a time: call it for one socket until it
// returns 1 before turning to another. dns_read_packet on the same socket hands out
// datagrams still in the batch first.
int dns_read_packet_nowait(int sock, dns_request* req, std::span<const std::uint8_t>* datagram = nullptr);
// Receives one datagram from sock without waiting and without batching (for the
// per-request sockets). Returns 1 when none is queued; otherwise as dns_read_packet,
// except that a datagram too short or malformed to be read is logged as
// "Dropping answer from <address> port <port>: malformed".
int dns_read_answer(int sock, dns_request* req, std::span<const std::uint8_t>* datagram);

// Logs "Dropping answer from <address> port <port>: <reason>" for a datagram received on a
// forwarding socket that is not taken as the answer (req holds its sender).
void dns_log_dropped_answer(const dns_request* req, const char* reason);

// Sends the first packet_len bytes of req->packet to addr (network order) and port (host
// order), from the local address req was sent to (req->dst_addr, when known). Returns the
// byte count sent, or a negative value after logging the failure.
int dns_write_packet(int sock, std::uint32_t addr, int port, const dns_request* req);
// Sends bytes as one datagram to addr (network order) and port (host order), from the
// local address from (network order; 0 lets the kernel pick), logging a failure like
// dns_write_packet. Used to relay datagrams whole.
int dns_write_datagram(int sock, std::uint32_t addr, int port, std::span<const std::uint8_t> bytes,
                       std::uint32_t from = 0);
// From here until dns_send_batch_end, datagrams of at most 512 bytes for sock are queued
// (copied) instead of sent while the debug log has no destination, and go out together
// in their order (sendmmsg) when the queue is full, before any datagram for sock that is
// sent at once, at dns_send_batch_flush and at dns_send_batch_end. A queued datagram
// counts as sent for the caller; its failure is logged at the flush like a failed send.
void dns_send_batch_begin(int sock);
// Sends what is queued, in order, logging each failure as dns_write_packet does.
void dns_send_batch_flush();
// Sends what is queued and sends every later datagram at once again.
void dns_send_batch_end();

// Opens the socket one forwarded query leaves from: UDP, non-blocking, connected to addr
// (network order) and port, so that the kernel delivers datagrams from that peer only. The
// connect binds it to port 0 of every address, for which the kernel picks a free
// ephemeral port at random. Returns the
// descriptor, or -1 after logging the failure.
int dns_open_forward_socket(std::uint32_t addr, int port);
// Sends bytes as one datagram on a connected socket; logs a failure like
// dns_write_packet. Returns the byte count sent or a negative value.
int dns_send_connected(int sock, std::span<const std::uint8_t> bytes);
// The local port sock is bound to (host order), 0 when it cannot be told.
int dns_local_port(int sock);
