/*
 * Tracks requests that wait for an answer, each in a heap entry linked three ways: by age, in a
 * hash chain by client address, port and id, and in one by socket. Adding links all three, a
 * lookup walks one chain, and removing undoes all three, closes the socket and frees the entry.
 * Removal recomputes the buckets from the entry, so its client fields, its socket and the list's
 * seed must not change while it is linked.
 */
#include "list/dns_list.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"

namespace {

constexpr std::size_t bucket_mask = DNS_LIST_BUCKETS - 1;
static_assert((DNS_LIST_BUCKETS & bucket_mask) == 0, "bucket count must be a power of two");

std::size_t client_bucket(const dns_pending_list* list, std::uint32_t addr, std::int32_t port, std::uint16_t id) {
    // Address, port and id take separate bits (32 to 63, 16 to 31, 0 to 15). The cast to 16 bits
    // keeps a negative port from spreading ones over the address.
    std::uint64_t key = (std::uint64_t{addr} << 32) | (std::uint64_t(static_cast<std::uint16_t>(port)) << 16) | id;
    key ^= list->seed;
    key *= 0x9E3779B97F4A7C15ULL;
    // Multiplying carries low bits upwards, so the bucket comes from bit 40 on, where id and port
    // have mixed in.
    return static_cast<std::size_t>(key >> 40) & bucket_mask;
}

// The mask keeps even a negative socket in range: -1 lands in the last bucket.
std::size_t sock_bucket(int sock) { return static_cast<std::size_t>(sock) & bucket_mask; }

std::size_t client_bucket_of(const dns_pending_list* list, const dns_request* req) {
    return client_bucket(list, req->src_addr, req->src_port, req->header.id);
}

// Takes entry out of the chain that starts at *head, following the link member.
void unchain(dns_pending** head, dns_pending* entry, dns_pending* dns_pending::*link) {
    // at points to the link that leads to an entry, so the head needs no special case. An entry
    // not in the chain changes nothing.
    for (dns_pending** at = head; *at != nullptr; at = &((*at)->*link)) {
        if (*at == entry) {
            *at = entry->*link;
            return;
        }
    }
}

}  // namespace

dns_pending* dns_list_add(dns_pending_list* list, const dns_request* req, int sock, std::uint16_t forwarded_id,
                          std::uint32_t upstream) {
    auto* entry = static_cast<dns_pending*>(std::malloc(sizeof(dns_pending)));
    // Nothing is linked yet, and sock is still the caller's to close.
    if (entry == nullptr) return nullptr;
    // The whole address, in hexadecimal, through an integer type as wide as a pointer.
    debug_log("Addr: %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry)));
    std::memcpy(&entry->request, req, sizeof(dns_request));
    entry->sock = sock;
    entry->forwarded_id = forwarded_id;
    entry->upstream = upstream;
    entry->newer = nullptr;
    entry->older = list->newest;
    // Mirrors older for code that walks the requests themselves. It must follow the memcpy, which
    // brings in the caller's own next.
    entry->request.next = list->newest != nullptr ? &list->newest->request : nullptr;
    if (list->newest != nullptr) list->newest->newer = entry;
    list->newest = entry;
    if (list->oldest == nullptr) list->oldest = entry;
    ++list->size;

    dns_pending*& client_head = list->by_client[client_bucket_of(list, req)];
    // New entries go to the head of both chains, so among duplicates a lookup finds the newest.
    entry->client_next = client_head;
    client_head = entry;
    dns_pending*& sock_head = list->by_sock[sock_bucket(sock)];
    entry->sock_next = sock_head;
    sock_head = entry;
    return entry;
}

dns_pending* dns_list_find_by_client(dns_pending_list* list, const dns_request* req) {
    const bool logging = debug_log_active();
    if (logging) dns_list_print(list);
    const unsigned wanted = req->header.id;
    for (dns_pending* entry = list->by_client[client_bucket_of(list, req)]; entry != nullptr;
         entry = entry->client_next) {
        const unsigned id = entry->request.header.id;
        if (logging)
            debug_log("1. Name: %s  ....  %u  --- 2. %u\n", escaped_name(entry->request.question[0].name).c_str(), id,
                      wanted);
        // Different clients can share a bucket, so all three fields are compared.
        if (id == wanted && entry->request.src_addr == req->src_addr && entry->request.src_port == req->src_port)
            return entry;
    }
    return nullptr;
}

dns_pending* dns_list_find_by_socket(dns_pending_list* list, int sock) {
    // Entries may be stored with a negative socket, but must not match a lookup for one.
    if (sock < 0) return nullptr;
    for (dns_pending* entry = list->by_sock[sock_bucket(sock)]; entry != nullptr; entry = entry->sock_next)
        if (entry->sock == sock) return entry;
    return nullptr;
}

void dns_list_remove(dns_pending_list* list, dns_pending* entry) {
    if (entry == nullptr) return;
    if (entry->newer != nullptr) {
        entry->newer->older = entry->older;
        // request.next has to follow older, or a walk over the requests would reach the freed
        // entry.
        entry->newer->request.next = entry->older != nullptr ? &entry->older->request : nullptr;
    } else {
        list->newest = entry->older;
    }
    if (entry->older != nullptr)
        entry->older->newer = entry->newer;
    else
        list->oldest = entry->newer;
    --list->size;
    // Both chains need the entry's own fields to find their bucket, so this comes before the free.
    unchain(&list->by_client[client_bucket_of(list, &entry->request)], entry, &dns_pending::client_next);
    unchain(&list->by_sock[sock_bucket(entry->sock)], entry, &dns_pending::sock_next);
    // The list owns the socket once the entry is added; callers must not close it again.
    if (entry->sock >= 0) ::close(entry->sock);
    std::free(entry);
}

void dns_list_clear(dns_pending_list* list) {
    while (list->newest != nullptr) dns_list_remove(list, list->newest);
    // The removals above read the list, so it must be zeroed or valid on entry. The memset also
    // clears the seed, and a new one can be set only now, with no entry left in a bucket chosen by
    // the old one.
    std::memset(list, 0, sizeof *list);
    list->seed = arc4random();
}

void dns_list_print(const dns_pending_list* list) {
    // Saves walking the list and escaping names when nothing would be logged.
    if (!debug_log_active()) return;
    debug_log("Dumping list:\n");
    for (const dns_pending* entry = list->newest; entry != nullptr; entry = entry->older)
        debug_log("    ID: %u ... Name: %s ---- IP: %s\n", static_cast<unsigned>(entry->request.header.id),
                  escaped_name(entry->request.name).c_str(), escaped_name(entry->request.ip).c_str());
}
