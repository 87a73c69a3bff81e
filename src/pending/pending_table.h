// The pending table: the forwarded queries that wait for their upstream answer, newest
// first, at most PENDING_MAX of them. Each entry holds what the answer and the error reply
// need of the query (the decoded question; the query's first 512 bytes), the clients that
// wait for it (up to PENDING_WAITERS_MAX, each with its address, port, ID and the local
// address it asked), the socket the query was forwarded from, which the entry owns, and
// the ID it was forwarded with. Four indexes find an entry: by client (address, port and
// ID: a repeated query), by forwarding socket (the answer), by the local port and ID it was
// forwarded with (this daemon's own query come back to it) and by the query's bytes after
// the ID (the same question asked again, which joins the entry). The table also counts the
// places each client address holds, so that one address cannot fill it.
//
// Making room. The table holds at most bound requests (the server's). Once it is full, an
// address holding a quarter of the bound in places gives up its own oldest place before it
// takes one more; a join takes no request, so the quarter holds for it whether or not the
// table is full. A new request of an address within its quarter makes the address holding
// the most give up its oldest request. A request younger than the least age given (the
// upstream's round-trip time, at least a floor) is never given up, unless it is that of
// an address beyond its quarter for another address: then the new query is refused
// instead, for its answer is likely on its way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "base/resource.h"
#include "base/net_address.h"
#include "dns/dns_message.h"
#include "upstream/upstream_health.h"

// Requests pending at most (fewer when the descriptors do not allow as many); to make
// room the server evicts the oldest request of the address that holds the most (make_room).
inline constexpr std::size_t PENDING_MAX = 1024;
// Buckets of each index (a power of two, above PENDING_MAX so chains stay short).
inline constexpr std::size_t PENDING_BUCKETS = 2048;
// Clients that wait for one request at most: the one it was forwarded for and those that
// joined it.
inline constexpr std::size_t PENDING_WAITERS_MAX = 64;
// Once the table is full, a client address that holds 1 / PENDING_SHARE of its bound
// makes room from its own places.
inline constexpr std::size_t PENDING_SHARE = 4;
// The least age of a request that may be given up to make room, in milliseconds, however
// fast the upstream answers.
inline constexpr std::int64_t PENDING_EVICT_FLOOR_MS = 200;

// A forward that repeats one this server has pending for the same question carries the ID
// that one went out with, marked so: a server like this one that holds the first for its
// client knows the second for a repeat (a probe) and sends its own on. A probe that comes
// back to a server that sent one for that question went round a ring of servers.
inline constexpr std::uint16_t PENDING_PROBE_MARK = 0x4b1d;
// The ID a probe of a query forwarded with forwarded_id carries; also the other way round.
constexpr std::uint16_t pending_probe_id(std::uint16_t forwarded_id) noexcept {
    return static_cast<std::uint16_t>(forwarded_id ^ PENDING_PROBE_MARK);
}

// How a query came and its answer goes back: only queries of one transport join each
// other (an answer over UDP may be truncated, which a TCP client must not get).
enum class pending_transport : std::uint8_t { udp, tcp };

// Who asked: the key of a repeated query, and where its reply goes.
struct pending_client {
    net_address addr;     // the client's address and UDP port (IPv6: scoped by its interface)
    std::uint16_t id;     // the ID it asked with
    net_address local;    // the local address it asked, on the interface it arrived on (unset: unknown)
};

struct pending_request;
struct pending_source;

// The key the places of a client's address are counted by: the IPv4 address (network
// order), or for an IPv6 client its 128 bits folded to 32 (two IPv6 hosts may share a key).
inline std::uint32_t pending_source_key(const pending_client& client) noexcept {
    if (!client.addr.is_ipv6()) return client.addr.ipv4_addr();
    std::uint32_t words[4];
    std::memcpy(words, &client.addr.ipv6_addr(), sizeof words);
    return words[0] ^ (words[1] * 0x9E3779B1u) ^ (words[2] * 0x85EBCA77u) ^ (words[3] * 0xC2B2AE3Du);
}

// One client waiting for a request.
struct pending_waiter {
    pending_client client;
    pending_request* request;         // the request it waits for
    // Table links, kept by pending_table only.
    pending_waiter* client_next;      // the next waiter in the same client bucket
    pending_waiter* addr_newer;       // the same address's waiters, in arrival order
    pending_waiter* addr_older;
};

struct pending_request {
    pending_client client;                 // the client it was forwarded for (log lines)
    dns_question question;                 // the client's question, for log lines and the cache
    std::uint8_t query[DNS_PACKET_SIZE];   // the client's query as received (first 512 bytes):
    std::size_t query_len;                 // the question the answer must carry, and the error reply
    unique_fd sock;                        // the forwarding socket
    std::uint16_t forwarded_id;            // the message ID the query left with
    int local_port;                        // the port it left from (host order; 0: unknown)
    std::int64_t started_ms = 0;           // monotonic time it was forwarded (the server's clock)
    net_address upstream;                  // the server it was sent to
    std::int32_t age;                      // idle passes spent waiting
    pending_transport transport;           // how its clients asked
    bool joinable;                         // the query is held whole: others may join it
    int forged;                            // near misses seen (forged answers on its port)
    std::uint64_t over_tcp;                // the TCP forward now carrying it (its id), 0: UDP
    std::uint64_t used;                    // bit i: waiters[i] waits
    pending_waiter waiters[PENDING_WAITERS_MAX];
    bool refresh;                          // the daemon's own query: no client waits for it
    bool probe;                            // sent with a marked ID (pending_probe_id): asks whether its
                                           // question comes round a ring of servers
    bool probed;                           // a probe of it was sent
    std::int64_t probe_due_ms;             // when a probe of it is due (0: none)
    pending_request* probe_sent;           // the probe it sent, with no client, while it has that
    int probe_sock;                        // socket (-1: none): it ends with this request
    upstream_attempt attempt;              // its list, server, the servers asked, time-out

    std::span<const std::uint8_t> query_bytes() const noexcept { return {query, query_len}; }
    // The clients waiting for it now.
    std::size_t waiting() const noexcept { return static_cast<std::size_t>(__builtin_popcountll(used)); }
    // Calls f(waiter) for every waiting client, the first first.
    template <class F>
    void each_waiter(F&& f) {
        for (std::uint64_t left = used; left != 0; left &= left - 1) f(waiters[__builtin_ctzll(left)]);
    }

    // Table links, kept by pending_table only.
    pending_request* newer;                // towards the newest entry, null at the newest
    pending_request* older;                // towards the oldest entry, null at the oldest
    pending_request* sock_next;            // the next entry in the same socket bucket
    pending_request* port_next;            // the next entry in the same local-port bucket
    pending_request* question_next;        // the next entry in the same question bucket
};

// What must go before a client may take one more place: nothing, one of its own places
// (the client holds its share) or a whole request (the table holds its bound); or nothing
// may go, and the query is refused.
struct pending_room {
    pending_waiter* waiter = nullptr;    // the place to give up, or null
    pending_request* request = nullptr;  // else the request to give up, with every waiter
    bool refuse = false;                 // else true: nothing is old enough to give up
    bool needed() const noexcept { return waiter != nullptr || request != nullptr || refuse; }
};

// When make_room may give a request up: the time now and the least age it must have (both
// in milliseconds of the clock started_ms is read from). The default gives up any.
struct pending_age {
    std::int64_t now_ms = 0;
    std::int64_t min_age_ms = 0;
    // True when entry has waited at least min_age_ms.
    bool old_enough(const pending_request& entry) const noexcept { return now_ms - entry.started_ms >= min_age_ms; }
};

// The text the debug log gives a question's name: the reversed address of a PTR question,
// the name as asked for every other type.
const char* pending_log_name(const dns_question& q) noexcept;

// True when entry's query came over transport and equals query after the ID.
bool pending_asks_same(const pending_request& entry, pending_transport transport,
                       std::span<const std::uint8_t> query) noexcept;

class pending_table {
public:
    pending_table();
    ~pending_table();
    pending_table(const pending_table&) = delete;
    pending_table& operator=(const pending_table&) = delete;

    // Puts a new entry at the newest end (age 0) with client as its one waiter, taking
    // sock (its local port read from it), and returns it; returns null (nothing changed,
    // sock left with the caller) when it cannot be allocated. query is cut to its first 512
    // bytes; a query held whole can be joined. Logs "Addr: %lx".
    pending_request* add(const pending_client& client, const dns_question& question,
                         std::span<const std::uint8_t> query, unique_fd& sock, std::uint16_t forwarded_id,
                         const net_address& upstream, pending_transport transport = pending_transport::udp);
    // Adds client to entry's waiters. False (nothing changed) when entry has
    // PENDING_WAITERS_MAX already or memory is short.
    bool join(pending_request* entry, const pending_client& client);
    // Takes waiter off its request and the indexes; the request stays, perhaps with none.
    void leave(pending_waiter* waiter);
    // The entry with the same client address, port and ID waiting, or null. Logs the dump
    // and one line for each waiter of the client's bucket it compares.
    pending_request* find_by_client(const pending_client& client);
    // The entry whose forwarding socket is sock, or null.
    pending_request* find_by_socket(int sock) const;
    // The entry forwarded from local port port (host order) with message ID id, or null:
    // a query that carries both and comes from this machine is this daemon's own.
    pending_request* find_by_forward(int port, std::uint16_t id) const;
    // The newest entry of transport whose query equals query after the ID, or null; then
    // the next older such entry after entry.
    pending_request* find_by_question(pending_transport transport, std::span<const std::uint8_t> query) const;
    pending_request* next_by_question(const pending_request* entry) const;
    // Gives entry the forwarding socket sock (taking it, its local port read from it) and
    // forwarded_id; returns the one it had.
    unique_fd replace_socket(pending_request* entry, unique_fd& sock, std::uint16_t forwarded_id);
    // Unlinks entry (on this table) and hands it over, waiters and all; null gives null.
    std::unique_ptr<pending_request> take(pending_request* entry);
    // The places client address addr (network order; pending_source_key) holds: its
    // waiters on every entry.
    std::size_t held_by(std::uint32_t addr) const noexcept;
    // addr's oldest waiter, or null.
    pending_waiter* oldest_of(std::uint32_t addr) const noexcept;
    // What must go before addr takes one more place (a new request when new_request) with
    // at most bound requests. addr's oldest waiter when it holds bound / PENDING_SHARE
    // places (at least 1) and either joins or finds the table full; else nothing for a
    // join or while the table holds fewer; else the request of the oldest waiter of the
    // address that holds the most places (the oldest request when none waits). A request
    // that age says is too young is never given up (refuse instead), but for one of an
    // address beyond its quarter when another address asks.
    pending_room make_room(std::uint32_t addr, std::size_t bound, bool new_request,
                           const pending_age& age = {}) const noexcept;
    // Removes every entry (closing their sockets) and picks a new bucket seed.
    void clear();
    // Logs "Dumping list:\n" and one line per entry, newest first.
    void print() const;

    std::size_t size() const noexcept { return size_; }
    pending_request* newest() const noexcept { return newest_; }
    pending_request* oldest() const noexcept { return oldest_; }

private:
    std::size_t client_bucket(const pending_client& client) const noexcept;
    std::size_t question_bucket(pending_transport transport, std::span<const std::uint8_t> query) const noexcept;
    std::size_t source_bucket(std::uint32_t addr) const noexcept;
    std::size_t port_bucket(int port) const noexcept;
    void link_socket(pending_request* entry);
    void unlink_socket(pending_request* entry);
    pending_source* source_of(std::uint32_t addr) const noexcept;
    // Puts waiter slot i of entry in use for client; false when memory is short.
    bool link_waiter(pending_request* entry, unsigned i, const pending_client& client);

    pending_request* newest_ = nullptr;
    pending_request* oldest_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t seed_ = 0;  // mixes the client key, so that no sender can pick a bucket
    pending_waiter* by_client_[PENDING_BUCKETS] = {};
    pending_request* by_sock_[PENDING_BUCKETS] = {};
    pending_request* by_port_[PENDING_BUCKETS] = {};
    pending_request* by_question_[PENDING_BUCKETS] = {};
    pending_source* by_source_[PENDING_BUCKETS] = {};
};
