// The pending table: the forwarded queries that wait for their upstream answer, newest
// first, at most PENDING_MAX of them. Each entry holds what the answer and the error reply
// need of the client's query (who asked, from where, with which ID; the decoded question;
// the query's first 512 bytes), the socket the query was forwarded from, which the entry
// owns, and the ID it was forwarded with. Two indexes find an entry: by client (address,
// port and ID: a repeated query) and by forwarding socket (the answer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/resource.h"
#include "dns/dns_message.h"

// Requests pending at most; the server evicts the oldest to make room.
inline constexpr std::size_t PENDING_MAX = 1024;
// Buckets of each index (a power of two, above PENDING_MAX so chains stay short).
inline constexpr std::size_t PENDING_BUCKETS = 2048;

// Who asked: the key of a repeated query, and where its reply goes.
struct pending_client {
    std::uint32_t addr;   // the client's IPv4 address, network order
    int port;             // its UDP port, host order
    std::uint16_t id;     // the ID it asked with
    std::uint32_t local;  // the local address it asked, network order (0: unknown)
};

struct pending_request {
    pending_client client;
    dns_question question;                 // the client's question, for log lines and the cache
    std::uint8_t query[DNS_PACKET_SIZE];   // the client's query as received (first 512 bytes):
    std::size_t query_len;                 // the question the answer must carry, and the error reply
    unique_fd sock;                        // the forwarding socket
    std::uint16_t forwarded_id;            // the message ID the query left with
    std::uint32_t upstream;                // the address it was sent to, network order
    std::int32_t age;                      // idle passes spent waiting
    bool refresh;                          // the daemon's own query: no client waits for it

    std::span<const std::uint8_t> query_bytes() const noexcept { return {query, query_len}; }

    // Table links, kept by pending_table only.
    pending_request* newer;                // towards the newest entry, null at the newest
    pending_request* older;                // towards the oldest entry, null at the oldest
    pending_request* client_next;          // the next entry in the same client bucket
    pending_request* sock_next;            // the next entry in the same socket bucket
};

// The text the debug log gives a question's name: the reversed address of a PTR question,
// the name as asked for every other type.
const char* pending_log_name(const dns_question& q) noexcept;

class pending_table {
public:
    pending_table();
    ~pending_table();
    pending_table(const pending_table&) = delete;
    pending_table& operator=(const pending_table&) = delete;

    // Puts a new entry at the newest end (age 0), taking sock, and returns it; returns null
    // (nothing changed, sock left with the caller) when it cannot be allocated. query is
    // cut to its first 512 bytes. Logs "Addr: %lx".
    pending_request* add(const pending_client& client, const dns_question& question,
                         std::span<const std::uint8_t> query, unique_fd& sock, std::uint16_t forwarded_id,
                         std::uint32_t upstream);
    // The entry for the same client address, port and ID, or null. Logs the dump and one
    // line for each entry of the client's bucket it compares.
    pending_request* find_by_client(const pending_client& client);
    // The entry whose forwarding socket is sock, or null.
    pending_request* find_by_socket(int sock) const;
    // Unlinks entry (on this table) and hands it over; null gives null.
    std::unique_ptr<pending_request> take(pending_request* entry);
    // Removes every entry (closing their sockets) and picks a new bucket seed.
    void clear();
    // Logs "Dumping list:\n" and one line per entry, newest first.
    void print() const;

    std::size_t size() const noexcept { return size_; }
    pending_request* newest() const noexcept { return newest_; }
    pending_request* oldest() const noexcept { return oldest_; }

private:
    std::size_t client_bucket(const pending_client& client) const noexcept;

    pending_request* newest_ = nullptr;
    pending_request* oldest_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t seed_ = 0;  // mixes the client key, so that no sender can pick a bucket
    pending_request* by_client_[PENDING_BUCKETS] = {};
    pending_request* by_sock_[PENDING_BUCKETS] = {};
};
