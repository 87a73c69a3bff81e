// The request loop: the UDP socket on port 53 and one socket per forwarded query (those
// through an epoll instance), waited on together with poll and a one-second timeout, dispatch of every received datagram, and
// the idle passes that age pending requests and count down to the periodic cache purge. Also the start-up pieces main() is made of: the command line, the
// usage text and the hang-up handler.
#pragma once

#include <csignal>
#include <cstdint>

#include <span>

#include "dns/dns_request.h"
#include "list/dns_list.h"

// Port the daemon listens on, and the upstream port queries go to and answers must come from.
inline constexpr int DNS_PORT = 53;
// A pending request times out in the idle pass that takes its age past this.
inline constexpr std::int32_t DNS_TIMEOUT_PASSES = 240;
// purge_time / DNS_PURGE_DIVISOR idle passes between two periodic purges.
inline constexpr std::int32_t DNS_PURGE_DIVISOR = 60;
// Descriptors the daemon asks for (the soft limit is raised to this, within the hard
// limit): one per pending request, plus the listening socket and the files it opens.
inline constexpr int DNS_DESCRIPTOR_LIMIT = 4096;

// The listening socket, -1 until dns_init.
extern int dns_sock;
// The epoll instance that waits on every forwarding socket, -1 until dns_init.
extern int dns_epoll;
// The pending list.
extern dns_pending_list dns_list;
// Set by the hang-up handler; the loop reloads the configuration before anything else.
extern volatile std::sig_atomic_t dns_hup_pending;

// 1 when the link counts as up (ppp_detect off, or ppp_dev opens for reading), else 0.
// Within one drained batch of datagrams the file is tested once (dns_batch_begin).
int is_connected();
// Creates and binds the socket on port 53 of every address, creates the epoll instance,
// empties the pending list and purges the cache once. Returns 1; exits with status 1 when
// the socket cannot be made or bound.
int dns_init();
// Handles a decoded query from a local client that matches no pending request: cache hit
// (A, AAAA, PTR), else forward while the link is up or the error reply while it is down.
// datagram is the whole query as received.
void dns_handle_new_request(dns_request* req, std::span<const std::uint8_t> datagram);
// Dispatches a decoded datagram received on port 53: dropped when its source is not
// local or it is an answer (QR set), dropped when it repeats a pending query of the same
// client, else a new query.
void dns_handle_request(dns_request* req, std::span<const std::uint8_t> datagram);
// Forwards the query from a fresh socket with a fresh random ID and records it on the
// pending list, evicting the oldest request when the list is full. A query that cannot be
// sent on its way gets the error reply at once.
void dns_forward(dns_request* req, std::span<const std::uint8_t> datagram);
// Handles a decoded datagram received on entry's forwarding socket: accepted only from the
// address it was sent to and port 53, as an answer (QR) with the forwarded ID and the
// forwarded question; then relayed to the client with the client's ID, cached (the A
// question's name with the address the answer gives for it) and the request removed.
// Anything else is dropped with a log line and the request keeps waiting.
void dns_handle_answer(dns_pending* entry, dns_request* req, std::span<const std::uint8_t> datagram);
// One idle pass: ages every pending request (error reply and removal after the 241st) and
// advances *purge_countdown, purging and reloading it when it reaches exactly 0.
void dns_idle_pass(std::int32_t* purge_countdown);
// Sockets one wait reports at most.
inline constexpr int DNS_MAX_READY = 65;
// Waits up to timeout_ms for a datagram on the listening socket or a forwarding socket and
// puts the ready ones into ready (the listening socket first). Returns their count, 0
// when the time passed, or -1 when the wait failed (a signal).
int dns_wait(int timeout_ms, std::span<int, DNS_MAX_READY> ready);
// Handles everything queued on the given ready sockets, as one batch.
void dns_serve_ready(std::span<const int> ready);
// Starts and ends one batch of datagrams handled together: the link test is made at most
// once within it, the cache index is checked against the file once, replies go out
// together at its end and the cache appends in one write after them.
void dns_batch_begin();
void dns_batch_end();
// Reloads the configuration if a hang-up was recorded; returns true when it did.
bool dns_check_hangup();
// The loop; never returns.
[[noreturn]] void dns_main_loop();

// Writes the six-line usage text to stderr: message, synopsis with prog, one line per option.
void usage(const char* prog, const char* message);
// Resets the configuration and applies the command line ("c:dhP"): each -c is loaded when
// met, then -d sets daemon to 0, then -P prints the configuration and exits with status 0.
// Returns 0 to go on, -1 after the usage text (-h, unknown option, missing argument).
int get_options(int argc, char** argv);
// The hang-up handler: only records the hang-up in dns_hup_pending (async-signal-safe).
void sig_hup(int signo);
// Installs sig_hup for SIGHUP without SA_RESTART, so that a hang-up interrupts the wait.
// Returns 0, or -1 after logging the failure.
int dns_install_hangup();
