// The server: the listening socket on UDP port 53, the wait, the pending table, the
// forwarder and the purge countdown, with the three things that can happen to them:
//
//   on_query   a datagram arrived on port 53: dropped, answered from the cache (a stale
//              entry's hit may start a refresh), refused, or forwarded (a new pending
//              request);
//   on_answer  a datagram arrived on a forwarding socket: dropped, or relayed to the
//              pending request's client (none for a refresh), cached, and the request ended;
//   idle_pass  seconds passed: requests age (and time out), the purge countdown moves.
//
// Time is the clock's (base/clock.h): every wake-up first makes one idle pass per whole
// second of the monotonic clock elapsed since the last (tick), whether or not datagrams
// arrived, and checks the wall clock against it for a step, which the cache's times are
// then moved by (cache_purge.h).
//
// The loop (run) makes one batch per wake-up and hands it to every entry point it calls;
// what a batch collects (the replies, the cache appends) goes out at its end, replies
// first. Every function here returns; only main ends the process.
//
// The class is written in one file per path, each the one place of the state it changes:
//   server.cpp     the loop: the wait, the wake-up, the batch, the clock, the time-outs;
//   udp_path.cpp   the UDP path: queries on port 53, the pending table, the forwarding
//                  sockets and their answers;
//   tcp_path.cpp   the TCP path: the sessions' queries and the TCP forwards;
//   refresh.cpp    the refresh scheduler (refresh.h) and the start of a refresh;
//   lifecycle.cpp  opening the sockets, adopting them, checking and reloading the
//                  configuration;
//   tls_path.cpp   the queries asked of a TLS upstream and their answers;
// with the resolution step (resolution.h: a question in, a decision out) and the
// statistics (statistics.h) apart from it.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <span>
#include <unordered_set>

#include "base/clock.h"
#include "base/resource.h"
#include "base/system_log.h"
#include "cache/cache_store.h"
#include "daemon/forwarder.h"
#include "daemon/refresh.h"
#include "daemon/resolution.h"
#include "daemon/statistics.h"
#include "daemon/tcp_forwarder.h"
#include "daemon/tcp_sessions.h"
#include "base/wait_set.h"
#include "dns/dns_message.h"
#include "dns/dns_socket.h"
#include "local/local_names.h"
#include "pending/pending_table.h"
#include "daemon/upstream_router.h"
#include "upstream/warm_up.h"
#include "tls/dot_client.h"

// Port the daemon listens on, and the upstream port queries go to and answers must come from.
inline constexpr int DNS_PORT = 53;
// A pending request times out in the idle pass that takes its age past this.
inline constexpr std::int32_t DNS_TIMEOUT_PASSES = 240;
// purge_time / DNS_PURGE_DIVISOR idle passes between two periodic purges.
inline constexpr std::int32_t DNS_PURGE_DIVISOR = 60;
// Descriptors the daemon asks for (the soft limit is raised to this, within the hard
// limit): one per pending request (over UDP or TCP, PENDING_MAX together), one per TCP
// client connection (TCP_MAX_SESSIONS), plus the listening sockets and the files it opens.
inline constexpr int DNS_DESCRIPTOR_LIMIT = 4096;
// Descriptors kept out of the pending bound besides one per TCP client connection: the
// standard streams, the listening sockets, the waits, and the files the daemon opens
// (debug log, cache file and its rewrite, hosts file, link file).
inline constexpr int DNS_DESCRIPTOR_RESERVE = 32;
// Sockets one wait reports at most (the listening sockets, the forwarding sockets, the TCP
// connections, the TLS connections' wait); the rest stay ready for the next.
inline constexpr int DNS_MAX_READY = 256;
// Datagrams one wake-up takes from the listening sockets together (at most a receive's
// batch more) before the answers and TCP get their turn.
inline constexpr std::size_t DNS_LISTEN_BUDGET = 256;
// Datagrams one wake-up takes from one forwarding socket at most.
inline constexpr int DNS_FORWARD_BUDGET = 4;
// Seconds by which the wall clock must disagree with the monotonic one to count as stepped.
inline constexpr std::int64_t DNS_CLOCK_STEP = 10;
// Near misses (answers from the upstream's address and port 53 with a wrong ID or
// question: someone sprays forgeries at the forwarding ports) that, within
// DNS_NEAR_MISS_WINDOW_MS, move the upstream's new misses to TCP for DNS_MISSES_OVER_TCP_MS
// (each further near miss starts the time again).
inline constexpr int DNS_NEAR_MISSES_FOR_TCP = 3;
inline constexpr std::int64_t DNS_NEAR_MISS_WINDOW_MS = 10'000;
inline constexpr std::int64_t DNS_MISSES_OVER_TCP_MS = 60'000;
// How long a request joined by a client of another address waits for its answer before a
// probe asks whether its question goes round a ring of servers (most are answered by then,
// and cost no second query).
inline constexpr std::int64_t DNS_PROBE_DELAY_MS = 1000;
// A request is given up to make room only once it is this many times the upstream's
// smoothed round-trip time old (and PENDING_EVICT_FLOOR_MS at least): its answer is
// likely on its way until then.
inline constexpr std::int64_t DNS_EVICT_RTT_FACTOR = 2;
// A forwarding port is the kernel's again once its request ends, and a later query may
// draw it while an answer to the ended one is still on its way. Such an answer, with the
// ID the ended query left with, is no forgery: within this time after the end it is
// dropped without counting as a near miss.
inline constexpr std::int64_t DNS_LATE_ANSWER_MS = 2'000;
// The longest a reload's purge waits for the one before: hosts edits take effect within it.
inline constexpr std::int64_t DNS_RELOAD_PURGE_GAP_MAX_MS = 60'000;

// Set by the hang-up handler; the server reloads the configuration before it handles
// anything else.
extern volatile std::sig_atomic_t dns_hup_pending;
// Set by the SIGUSR1 handler; the server writes its statistics line at the next check.
extern volatile std::sig_atomic_t dns_stats_pending;

// A fresh message ID from the system's cryptographic generator; every ID is used once.
std::uint16_t dns_random_id();

// The upstream server as the configuration in force names it; with tls, asked over TLS
// only, as peer says.
struct dns_upstream {
    net_address address;  // port 53, or the TLS port
    bool tls = false;
    dot_peer peer;        // address, port, name and pin (tls only)
};

// The address, and for a TLS one the peer, of one server of an upstream list.
dns_upstream dns_upstream_of(const upstream_server& server);

// Where a reply goes: a UDP client, or a TCP session.
struct dns_reply_target {
    pending_client udp;         // who asked over UDP (when session is 0)
    std::uint64_t session = 0;  // the TCP session that asked; 0: UDP
};

// What one wake-up of the loop shares between the handlers it calls.
struct dns_batch {
    int link_state = -1;        // the link test's result within this batch; -1: not made yet
    udp_send_queue& replies;    // replies to clients, sent at the end of the batch
    cache_batch& cache;         // the cache's check of its file and its appends, written
                                // at the end of the batch, after the replies
    udp_send_queue* replies6 = nullptr;  // replies to IPv6 clients (null: no IPv6 socket)
};

class dns_server {
public:
    dns_server() = default;
    dns_server(const dns_server&) = delete;
    dns_server& operator=(const dns_server&) = delete;

    // Creates and binds the socket on port 53 of every address, then as adopt. False after
    // logging why ("Could not create socket", "dns_init: bind: Could not bind to port"; on
    // stderr too): the process cannot serve.
    bool open();
    // Serves IPv6 clients on the given bound IPv6 UDP socket as well (before adopt): port 53
    // of every IPv6 address (IPv6 only), which open makes when it can, else it logs
    // "Not serving IPv6: <reason> : <error>" and serves IPv4 alone.
    void adopt_ipv6(unique_fd listening);
    // Serves on the given bound UDP socket: creates the wait for the forwarding sockets,
    // raises the descriptor limit and bounds the pending forwards by what it leaves, empties
    // the pending table, forgets the local networks read so far and purges the cache once.
    // False after logging a failure.
    bool adopt(unique_fd listening);
    // Serves for the rest of the process's life: waits up to a second, then handles what
    // arrived as one batch, or makes an idle pass.
    [[noreturn]] void run();

    // Entry point: a datagram arrived on the listening socket.
    void on_query(dns_batch& batch, const udp_datagram& datagram);
    // Entry point: a datagram arrived on entry's forwarding socket. The answer goes to every
    // waiting client; a near miss (from the upstream's port 53, but a wrong ID or another
    // question) makes the request ask again over TCP (ask_again).
    void on_answer(dns_batch& batch, pending_request* entry, const udp_datagram& datagram);
    // Entry point: a complete query arrived on TCP session.
    void on_tcp_query(dns_batch& batch, tcp_session& session, std::span<const std::uint8_t> query);
    // Entry point: the answer to a query forwarded over TCP arrived (or, when answer is
    // empty, none will: why says what happened).
    void on_tcp_answer(dns_batch& batch, tcp_forward& fwd, std::span<const std::uint8_t> answer, const char* why);
    // Entry point: seconds idle passes at once (one by default). Ages every pending
    // request by seconds (error reply, none for a refresh, and removal once its age is
    // past 240) and advances the purge countdown by seconds, purging and restarting it when
    // it reaches 0 from above.
    void idle_pass(dns_batch& batch, std::int32_t seconds = 1);
    // Entry point: reads the clock. Makes the idle passes of the whole seconds elapsed
    // since the last tick, and purges with the cache's times moved when the wall clock
    // stepped by more than DNS_CLOCK_STEP (logged "Wall clock stepped by N seconds").
    void advance(dns_batch& batch);
    // Uses clock (which must outlive the server) from now on, for the server and its cache;
    // the next tick is a second from now.
    void set_clock(const clock_source& clock);
    // Milliseconds from now to the next tick (0 to 1000).
    int until_tick() const;

    // Waits up to timeout_ms and puts the ready sockets into ready. Returns their count, 0
    // when the time passed, -1 when the wait failed (a signal).
    int wait(int timeout_ms, std::span<wait_event, DNS_MAX_READY> ready);
    // Closes TCP sessions and forwards past their deadlines (and reads what unpaused
    // sessions hold), within batch.
    void tcp_sweep(dns_batch& batch);
    // One wake-up, in this order, as one batch: the clock (its step correction, the ages
    // of the requests), the signals, the ready sockets (the listening ones first, up to
    // DNS_LISTEN_BUDGET datagrams; then the forwarding sockets, DNS_FORWARD_BUDGET each;
    // then TCP), the time-outs and sweeps, the end of the batch. A listening socket that
    // still holds datagrams after its budget leaves the wait and is served at the next
    // wake-up without being reported, until a receive empties it.
    void serve(std::span<const wait_event> ready);
    // A new batch: the link untested, the reply queue empty, the cache's batch begun.
    dns_batch begin_batch();
    // Ends batch: the replies go out, then the cache appends in one write.
    void end_batch(dns_batch& batch);

    // Reloads the configuration if a hang-up was recorded (what batch queued goes out
    // first, under the configuration it was handled with), and writes the statistics line
    // if SIGUSR1 came. True when it reloaded.
    bool check_hangup(dns_batch& batch);
    // The reload: the file read whole first; a file that cannot be read, or is empty, leaves
    // the configuration in force. Logs what changed and what cannot be used, reads the hosts
    // file again, and purges the cache (the hosts file imported into it again) when the
    // configuration changed; otherwise the cache file stays as it is. True when the file
    // was applied.
    bool reload(dns_batch& batch);
    // Checks the configuration in force as start-up and every reload do: logs each value it
    // cannot use, and refuses a name_server that is no address or one of this machine's
    // own (every miss then gets a server failure instead of looping). Reads name_server
    // into the address every forward goes to until the next load.
    void check_configuration();
    // The statistics line, to the system log and the debug log.
    void log_statistics();
    const dns_counters& counters() const noexcept { return counters_; }
    // Entries (lines) of the cache file now; 0 when it does not open.
    long cache_entry_count() const;
    bool upstream_refused() const noexcept { return upstream_refused_; }
    // 1 when the link counts as up (ppp_detect off; ppp_dev a file that opens for reading,
    // or an interface that is up and has an address), else 0; a file is tested at most once
    // per batch, an interface's state is what its last event said.
    int link_up(dns_batch& batch);
    // Entry point: the time-outs of the attempts due by now. An attempt past its
    // time-out marks its server down and moves on to the next server (a fresh socket,
    // port and ID); with none left, the request waits on for its last server's answer.
    // Then the probes due (send_due_probes).
    void expire_attempts(dns_batch& batch);
    // Milliseconds from now until the next attempt's time-out or probe, at most limit.
    int until_attempt_deadline(int limit) const;
    // Entry point: once a second: the resolv file looked at, the warm-up refreshes started
    // as the refresh cap allows.
    void every_second(dns_batch& batch);
    // Whether the link counts as up now (the file tested afresh), outside a batch.
    bool link_counts_up() const;
    // Entry point: the link watch's socket is readable.
    void on_link_event(dns_batch& batch);
    upstream_router& router() noexcept { return router_; }

    int listening_socket() const noexcept { return listen_.get(); }
    pending_table& pending() noexcept { return pending_; }
    // Forwards (UDP and TCP together) pending at most: PENDING_MAX, or fewer when the
    // descriptor limit is low.
    std::size_t pending_bound() const noexcept { return pending_bound_; }
    // Lowers the bound to bound (never above what the descriptors allow).
    void limit_pending(std::size_t bound) noexcept { pending_bound_ = std::min(pending_bound_, bound); }
    std::int32_t purge_countdown() const noexcept { return purge_countdown_; }
    void set_purge_countdown(std::int32_t passes) noexcept { purge_countdown_ = passes; }

    tcp_sessions& sessions() noexcept { return tcp_; }
    dot_client& tls() noexcept { return dot_; }
    tcp_forwarder& tcp_forwards() noexcept { return tcp_forwarder_; }
    cache_store& cache() noexcept { return cache_; }
    // The leases, blocked names and domain in force.
    local_names& local() noexcept { return local_; }
    // Refreshes in flight (their pending requests).
    std::size_t refreshes() const noexcept { return refreshing_.size(); }

private:
    // Carries out what the resolution step decided for the query decoded as q: sends the
    // answer or refusal to its target, counts it, starts the refresh a stale hit wants,
    // or forwards the query over the transport it came by.
    void apply(dns_batch& batch, const dns_resolution& r, std::span<const std::uint8_t> query, const dns_question& q,
               const dns_reply_target& to);
    // The resolution step for a query that passed the header checks, then apply.
    void new_query(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                   const dns_reply_target& to);
    // Forwards query (decoded as q) for client, or, when refresh, for no client: a
    // refresh never pushes another request out, and its failures reply to no one. With
    // probe, a forward over UDP goes out with that ID, as a probe (pending_probe_id).
    void forward(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                 const pending_client& client, bool refresh = false, std::optional<std::uint16_t> probe = std::nullopt);
    // Puts a miss on the pending table with the socket it goes out on (none over TLS or TCP)
    // and its first attempt asked of choice; a refresh (and a probe sent with refresh) keeps
    // no client, and only a refresh counts as one. Null when the table
    // refuses it: the socket is closed and the client (none for a refresh) told.
    pending_request* add_forward(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                                 const pending_client& client, bool refresh, unique_fd& sock, std::uint16_t id,
                                 const dns_upstream& upstream, const upstream_attempt& attempt,
                                 const upstream_choice& choice, std::int64_t now_ms, bool probe = false);
    // Starts the refresh of name's entry of the type's family (a query for name and type)
    // unless the link is down, one is in flight for them, DNS_REFRESHES_PER_SECOND started
    // within the last second or the pending table is full.
    void refresh(dns_batch& batch, const char* name, std::uint16_t type);
    void forward_tcp(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                     std::uint64_t session);
    // Counts an eviction and says so in the system log, at most once a minute.
    void note_eviction();
    // Makes room for one more forward: the UDP and TCP forwards together stay within
    // PENDING_MAX (the oldest UDP request, else the oldest TCP forward, is given up). False
    // when the oldest request is younger than evict_age(): nothing goes, and the new query
    // is to be refused.
    bool make_room(dns_batch& batch);
    // Gives up what must go before the client at addr takes one more place on the
    // pending table (for a new request when new_request); false as above.
    bool make_room(dns_batch& batch, std::uint32_t addr, bool new_request);
    // What make_room may give up: requests at least DNS_EVICT_RTT_FACTOR times as old as
    // the upstream's smoothed round-trip time, and never younger than PENDING_EVICT_FLOOR_MS.
    pending_age evict_age() const;
    // Takes one round trip of the upstream into its smoothed one (an eighth of each).
    void note_round_trip(std::int64_t rtt_ms);
    // Remembers that entry's query, forwarded from its local port with its ID, ends now
    // (answered or not): an answer to it may still come to that port.
    void note_forward_ended(const pending_request& entry);
    // True when a query that left from local port port with ID id ended within
    // DNS_LATE_ANSWER_MS: a datagram with that ID is its late answer.
    bool late_answer(int port, std::uint16_t id) const;
    // A miss refused because the pending list is full of requests too young to give up:
    // counted as an eviction, the error reply to it.
    void refuse_full(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                     const dns_reply_target& to);
    // True when query (from the address of client or, for TCP, session) is what a pending
    // forward, over UDP or TCP, sent to that same address: the upstream forwards back here.
    bool is_loop(std::span<const std::uint8_t> query, const pending_client& client) const;
    // Answers the query with the error reply when it is what a pending request forwarded,
    // come back from that request's upstream (a forwarding loop), or a probe that came round
    // a ring of servers (then the waiter it repeats gets the error reply too, which ends the
    // ring's requests); true when it did. A probe of a request that sent none sets *probe
    // to the ID its own probe goes with.
    bool came_back(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                   const pending_client& client, std::optional<std::uint16_t>* probe);
    // The waiter whose query (the same bytes but for the ID) query repeats as a probe:
    // from client's address, with the ID client's probe ID stands for; or null.
    pending_waiter* probed_waiter(std::span<const std::uint8_t> query, const pending_client& client);
    // Sends a probe of base's query (no client waits for it, and it ends with base unless
    // one joins it) and marks base probed.
    void send_probe(dns_batch& batch, pending_request* base);
    // Sends the probes due by now of the requests still waiting without an answer.
    void send_due_probes(dns_batch& batch);
    // The TCP forward of a client at peer whose query query repeats as a probe with ID id,
    // or null.
    tcp_forward* tcp_probed_forward(std::span<const std::uint8_t> query, const net_address& peer, std::uint16_t id);
    // A TCP forward of a client at another address than peer asking what query asks, that
    // is no probe and sent none, or null.
    tcp_forward* tcp_first_asker(std::span<const std::uint8_t> query, const net_address& peer);
    // The pending request the query can join (the same bytes but for the ID, a free
    // place), or null with *handover set to addr's oldest place in one that is full, if any.
    pending_request* join_target(std::span<const std::uint8_t> query, std::uint32_t addr, pending_waiter** handover);
    // Adds client to a pending request for the same query, making room for its place; true
    // when the query is handled so, false (with room made for a new request) when it needs
    // its own.
    bool join(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
              const pending_client& client);
    // A forwarding socket to the upstream; when the descriptors run out, the oldest request
    // (never keep) is given up, and it is tried once more.
    unique_fd open_forwarding_socket(dns_batch& batch, const net_address& upstream, const pending_request* keep);
    // A near miss on entry's socket: the port is known to whoever sent it, so the request
    // asks again over TCP (a fresh connection, which no off-path sender can answer); it
    // counts towards moving the upstream's new misses to TCP for a while.
    void ask_again(dns_batch& batch, pending_request* entry);
    // entry's server failed: asks the next server of its list (a fresh socket, port and
    // ID); false, with nothing changed, when none is left (or the next one needs the link
    // and it is down).
    bool move_on(dns_batch& batch, pending_request* entry);
    // Puts entry's attempt time-out into the order (taking its previous one out).
    void schedule(pending_request* entry, std::int64_t previous_deadline, int previous_sock);
    // Sends entry's query to the server its attempt chose, from a new socket with a new
    // ID; false when that could not be done (the request was not changed).
    bool ask_server(dns_batch& batch, pending_request* entry, const upstream_choice& choice);
    // The same for a TLS item: entry leaves its forwarding socket (if any) and is asked
    // over that item's connection. False when the TLS client refuses it at once.
    bool ask_tls_server(dns_batch& batch, pending_request* entry, const upstream_choice& choice);
    // Sends entry's query to its upstream over TCP (its UDP socket, if any, closed); the
    // answer goes to its waiting clients as a UDP answer would. False (nothing changed but
    // the socket) when the connection cannot be opened.
    bool move_to_tcp(pending_request* entry);
    // The purge a reload makes (the hosts file imported again): now, unless a purge was made
    // within reload_purge_gap_ms(); then one, once that time is over, for every reload since.
    void purge_for_reload(dns_batch& batch);
    // The least time between two purges a reload asks for: purge_time / 60 seconds (the
    // periodic purge's interval), at most DNS_RELOAD_PURGE_GAP_MAX_MS, at least a second.
    static std::int64_t reload_purge_gap_ms();
    // The answer (or why none came) of a UDP request carried by fwd.
    void on_udp_over_tcp_answer(dns_batch& batch, pending_request* entry, std::span<const std::uint8_t> answer,
                                const dns_question& decoded, const char* reason);
    // True while new misses go to the upstream over TCP (near misses keep coming).
    bool misses_over_tcp() const;
    // The error reply to one client waiting for entry (with its own ID).
    void send_waiter_error(dns_batch& batch, const pending_request* entry, const pending_client& client);
    // The error reply to one waiting client, which leaves; the request ends with its last.
    void drop_waiter(dns_batch& batch, pending_waiter* waiter);
    // Sends reply to its target (queued for UDP, framed on the session for TCP).
    void reply(dns_batch& batch, const dns_reply_target& to, std::span<const std::uint8_t> bytes);
    // The server-failure reply to the query decoded as q.
    void send_error_reply(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                          const dns_reply_target& to);
    // The reply of header and question (and OPT) with rcode to the query decoded as q.
    void send_header_reply(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                           std::uint16_t rcode, const dns_reply_target& to);
    // The miss asked of a TLS upstream (name_server with a name or pin), for entry (on the
    // table already): over its one TLS connection only, never in plain text; a failure
    // ends the request with the error reply.
    void forward_tls(dns_batch& batch, std::span<const std::uint8_t> query, pending_request* entry,
                     const dot_peer& peer);
    // The same for a query that came over TCP.
    void forward_tcp_tls(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                         std::uint64_t session, const dot_peer& peer);
    // A query asked over TLS ended: its answer, or none (why says what happened).
    void on_tls_answer(dns_batch& batch, std::uint64_t cookie, std::span<const std::uint8_t> answer, const char* why);
    // The TLS connections' time limits, and their end once the link is down.
    void tls_sweep(dns_batch& batch);
    // (Re)makes the TLS client for the configuration in force (its CA file), which is
    // started at its first query (tls_usable); with batch, every TLS query in flight ends
    // with the error reply first.
    void restart_tls(dns_batch* batch);
    // Starts the TLS client (its context, the CA certificates read) unless it was since
    // the last restart_tls; true when it can ask (a failure was logged).
    bool tls_usable();
    // Relays the upstream answer bytes (decoded as answer; the datagram from, null for one
    // over TLS) to every client waiting for entry, admits it to the cache and ends entry.
    void relay_answer(dns_batch& batch, pending_request* entry, std::span<const std::uint8_t> bytes,
                      const dns_question& answer, const udp_datagram* from, bool over_tcp = false);
    // Ends a TCP forward without an answer: the error reply to its session.
    void tcp_give_up(dns_batch& batch, tcp_forward& fwd);
    // Ends a pending request without an answer: the error reply to every waiting client,
    // then its end.
    void give_up(dns_batch& batch, pending_request* entry);
    // Takes entry off the table and closes its forwarding socket.
    void finish(pending_request* entry);
    // One receive's batch of datagrams from a listening socket, within batch: their count.
    std::size_t serve_listening(dns_batch& batch, int sock);
    // Up to DNS_FORWARD_BUDGET datagrams from one forwarding socket, within batch.
    void serve_forwarding(dns_batch& batch, int sock);
    // Reads the clock: the step correction (a purge with the cache's times moved), and the
    // whole seconds since the last tick, which it returns.
    std::int32_t read_clock(dns_batch& batch);
    // Ages every pending request by seconds and moves the purge countdown.
    void age(std::int32_t seconds);
    // Gives up the requests the last ageing took past DNS_TIMEOUT_PASSES, and purges when
    // the countdown came due.
    void time_out(dns_batch& batch);
    // Sends the replies batch queued so far.
    static void flush_replies(dns_batch& batch);
    // bytes with the message ID replaced by id, in the server's rewrite buffer.
    std::span<const std::uint8_t> with_id(std::span<const std::uint8_t> bytes, std::uint16_t id);

    // True when the datagram comes from one of the machine's own addresses, from the port a
    // request of this server was forwarded from, with that request's forwarded ID: its own
    // query come back.
    bool is_own_forward(const udp_datagram& datagram, std::uint16_t id) const;
    // Counts a query sent upstream (over UDP or TCP) and the most requests pending at once.
    void note_forwarded() { dns_count_forwarded(counters_, forwards_in_flight()); }
    // Forwards in flight, UDP and TCP together (a UDP request carried over TCP once).
    std::size_t forwards_in_flight() const noexcept {
        return pending_.size() + tcp_forwarder_.size() - udp_over_tcp_.size();
    }
    // The server a query for q over TCP goes to: the first of its list that is not down
    // (one attempt only over TCP); false when its list has none.
    bool upstream_for(const dns_question& q, dns_upstream* out) const;
    // Queues bytes for a UDP client, on the socket of its family, from the address it asked.
    static void reply_udp(dns_batch& batch, const pending_client& client, std::span<const std::uint8_t> bytes);

    dns_counters counters_;
    bool upstream_refused_ = false;
    bool upstream_silent_ = false;  // a request timed out since the upstream last answered
    // Near misses: the last DNS_NEAR_MISSES_FOR_TCP of them (monotonic ms, a ring), and until
    // when new misses go to the upstream over TCP.
    std::int64_t near_misses_[DNS_NEAR_MISSES_FOR_TCP] = {};
    int near_miss_next_ = 0;
    std::int64_t misses_over_tcp_until_ms_ = 0;
    // The UDP requests carried over TCP: the TCP forward's id, its forward and request.
    std::map<std::uint64_t, std::pair<tcp_forward*, pending_request*>> udp_over_tcp_;
    std::int64_t upstream_rtt_ms_ = 0;  // the upstream's smoothed round-trip time (0: none yet)
    // The forwards that ended lately, by local port and ID (port << 16 | ID; 0: none) with
    // the time they ended (the clock's milliseconds, modulo 2^32): DNS_ENDED_BUCKETS sets
    // of DNS_ENDED_WAYS, a new one in the place of its set's oldest. Made at the first end.
    struct ended_forward {
        std::uint32_t key = 0;
        std::uint32_t ended_ms = 0;
    };
    static constexpr std::size_t DNS_ENDED_BUCKETS = 16384, DNS_ENDED_WAYS = 4;
    std::unique_ptr<ended_forward[]> ended_;
    system_log_limit eviction_log_{60};
    system_log_limit socket_log_{60};
    unique_fd listen_;
    unique_fd listen6_;                         // the IPv6 socket, when there is one
    std::unique_ptr<udp_send_queue> replies6_;  // for listen6_
    wait_set waits_;  // the one wait for every socket, made before what it watches
    forwarder forwarder_;
    tcp_sessions tcp_;
    tcp_forwarder tcp_forwarder_;
    dot_client dot_;
    bool tls_ready_ = false;                                  // dot_ started with the CA file in force
    bool tls_started_ = false;                                // dot_.start tried since restart_tls
    std::unordered_set<const pending_request*> tls_pending_;  // the requests asked over TLS
    std::map<std::uint64_t, tcp_forward> tls_tcp_;            // TCP queries asked over TLS, by cookie
    std::uint64_t tls_tcp_next_ = 1;
    pending_table pending_;
    udp_receiver receiver_;
    std::unique_ptr<udp_send_queue> replies_;  // for listen_, made by adopt
    cache_store cache_;
    local_names local_;
    cache_batch cache_batch_;
    // Where a hit's reply over 512 bytes is built: one room for the process, used by one
    // question at a time (the reply is sent or copied before the next).
    std::unique_ptr<std::uint8_t[]> reply_room_{new std::uint8_t[DNS_REPLY_ROOM]};
    int listening_busy_[2] = {-1, -1};  // listening sockets out of the wait, datagrams queued
    std::size_t listening_busy_count_ = 0;
    std::int32_t purge_countdown_ = 0;
    bool aged_ = false;              // requests aged since the last time-out check
    bool purge_due_ = false;         // the countdown came due since the last time-out check
    std::int64_t last_purge_ms_ = 0;  // monotonic time of the last reload's or periodic purge (0: none)
    bool reload_purge_waiting_ = false;  // a reload's purge waits for reload_purge_gap_ms()
    std::size_t pending_bound_ = PENDING_MAX;
    const clock_source* clock_ = &system_clock();
    std::int64_t last_tick_ms_ = 0;     // monotonic time of the last tick
    std::int64_t wall_offset_ = 0;      // wall seconds less monotonic seconds at the last tick
    refresh_scheduler refreshing_;
    upstream_router router_;
    warm_up_list warm_up_;
    // The attempts' time-outs in order: (deadline, socket, request). An item is checked
    // against the table before use (the request must still hold that socket and deadline),
    // so one left behind by an ended request is passed over.
    std::set<std::tuple<std::int64_t, int, pending_request*>> deadlines_;
    // The probes due (send_probe), by time, checked the same way (probe_due_ms).
    std::set<std::tuple<std::int64_t, int, pending_request*>> probes_due_;
    bool link_was_up_ = false;           // the link file's state at the last second
    std::uint8_t rewrite_[UDP_DATAGRAM_MAX];
};

