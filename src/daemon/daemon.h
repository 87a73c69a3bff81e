// The request loop: one UDP socket on port 53, a one-second select, dispatch of every
// received datagram, and the idle passes that age pending requests and count down to the
// periodic cache purge. Also the start-up pieces main() is made of: the command line, the
// usage text and the hang-up handler.
#pragma once

#include <csignal>
#include <cstdint>

#include "dns/dns_request.h"

// Port the daemon listens on, and the upstream port queries go to and answers must come from.
inline constexpr int DNS_PORT = 53;
// A pending request times out in the idle pass that takes its age past this.
inline constexpr std::int32_t DNS_TIMEOUT_PASSES = 240;
// purge_time / DNS_PURGE_DIVISOR idle passes between two periodic purges.
inline constexpr std::int32_t DNS_PURGE_DIVISOR = 60;
// First argument of every select.
inline constexpr int DNS_SELECT_BOUND = 256;

// The listening socket, -1 until dns_init.
extern int dns_sock;
// Head of the pending list.
extern dns_request* dns_list;
// Set by the hang-up handler; the loop reloads the configuration before anything else.
extern volatile std::sig_atomic_t dns_hup_pending;

// 1 when the link counts as up (ppp_detect off, or ppp_dev opens for reading), else 0.
int is_connected();
// Creates and binds the socket on port 53 of every address, empties the pending list and
// purges the cache once. Returns 1; exits with status 1 when the socket cannot be made.
int dns_init();
// Handles a decoded datagram that matches no pending request: cache hit, forward, error
// reply or nothing, by question type.
void dns_handle_new_request(dns_request* req);
// Dispatches a freshly received, decoded datagram: new query, duplicate, or upstream
// answer to relay (and cache).
void dns_handle_request(dns_request* req);
// One idle pass: ages every pending request (error reply and removal after the 241st) and
// advances *purge_countdown, purging and reloading it when it reaches exactly 0.
void dns_idle_pass(std::int32_t* purge_countdown);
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
