// The pending list: the forwarded queries that wait for their upstream answer, newest
// first, at most DNS_LIST_MAX of them. Each entry holds a copy of the client's query
// record (its ID, address and port among it), the socket the query was forwarded from and
// the ID it was forwarded with. Two indexes find an entry: by client (address, port and ID:
// a repeated query) and by forwarding socket (the answer). The list owns its entries and
// their sockets: removing an entry closes its socket and frees it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/dns_request.h"

// Requests pending at most; the request loop evicts the oldest to make room.
inline constexpr std::size_t DNS_LIST_MAX = 1024;
// Buckets of each index (a power of two, above DNS_LIST_MAX so chains stay short).
inline constexpr std::size_t DNS_LIST_BUCKETS = 2048;

struct dns_pending {
    dns_request request;          // the client's query as received (first 512 bytes)
    int sock;                     // the forwarding socket, owned by the entry
    std::uint16_t forwarded_id;   // the message ID the query left with
    std::uint32_t upstream;       // the address it was sent to, network order
    dns_pending* newer;           // towards the newest entry, null at the newest
    dns_pending* older;           // towards the oldest entry, null at the oldest
    dns_pending* client_next;     // the next entry in the same client bucket
    dns_pending* sock_next;       // the next entry in the same socket bucket
};

struct dns_pending_list {
    dns_pending* newest;
    dns_pending* oldest;
    std::size_t size;
    std::uint32_t seed;           // mixes the client key, so that no sender can pick a bucket
    dns_pending* by_client[DNS_LIST_BUCKETS];
    dns_pending* by_sock[DNS_LIST_BUCKETS];
};

// Puts a heap copy of req at the newest end, owning sock, and returns it; returns null
// (nothing changed, sock not taken) when the copy cannot be allocated. Logs "Addr: %lx".
dns_pending* dns_list_add(dns_pending_list* list, const dns_request* req, int sock, std::uint16_t forwarded_id,
                          std::uint32_t upstream);
// The entry for the same client address, port and ID as req, or null. Logs the dump and
// one line for each entry of req's bucket it compares.
dns_pending* dns_list_find_by_client(dns_pending_list* list, const dns_request* req);
// The entry whose forwarding socket is sock, or null.
dns_pending* dns_list_find_by_socket(dns_pending_list* list, int sock);
// Unlinks entry (on list, or null: nothing happens), closes its socket and frees it.
void dns_list_remove(dns_pending_list* list, dns_pending* entry);
// Removes every entry; the list is then empty and ready for use.
void dns_list_clear(dns_pending_list* list);
// Logs "Dumping list:\n" and one line per entry, newest first.
void dns_list_print(const dns_pending_list* list);
