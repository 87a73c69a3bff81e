#include "list/dns_list.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "daemon/debug_log.h"

namespace {

// Widths of the texts printed from a record; the records are terminated within them, and
// the precision keeps a damaged one from being read past its field.
constexpr int rr_name_width = DNS_RR_NAME_SIZE - 1;
constexpr int name_width = DNS_NAME_SIZE - 1;
constexpr int ip_width = DNS_IP_SIZE - 1;

// Bookkeeping kept in the same allocation as each entry, in front of it: the back link
// that makes a removal constant-time, and the links of the ID index, a table of buckets
// (by the low bits of the ID) each holding its entries newest first. Every entry also
// carries the list it was added to and its order of addition, so that a lookup through
// the index finds exactly what a walk from the given head would find first: the newest
// entry with the ID among those of that list that are not newer than the head.
struct pending_node {
    pending_node* bucket_newer;
    pending_node* bucket_older;
    dns_request* newer;       // the neighbour towards the head, null at the head
    std::uint64_t list;       // the list the entry belongs to
    std::uint64_t sequence;   // increasing with every addition
    std::uint32_t bucket;
    dns_request entry;
};

constexpr std::uint32_t bucket_count = 4096;
pending_node* buckets[bucket_count];
std::uint64_t lists_made = 0;
std::uint64_t entries_made = 0;

constexpr std::uint32_t bucket_of(std::uint16_t id) { return id & (bucket_count - 1); }

// The bookkeeping of an entry that dns_list_add made (the only entries on any list).
pending_node* node_of(dns_request* entry) {
    return reinterpret_cast<pending_node*>(reinterpret_cast<char*>(entry) - offsetof(pending_node, entry));
}

}  // namespace

dns_request* dns_list_add(dns_request* head, const dns_request* req) {
    auto* node = static_cast<pending_node*>(std::malloc(sizeof(pending_node)));
    if (node == nullptr) return head;
    dns_request* const entry = &node->entry;
    // The whole address, in hexadecimal, through an integer type as wide as a pointer.
    debug_log("Addr: %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry)));
    std::memcpy(entry, req, sizeof(dns_request));
    entry->next = head;
    node->newer = nullptr;
    if (head != nullptr) {
        pending_node* const older = node_of(head);
        older->newer = entry;
        node->list = older->list;
    } else {
        node->list = ++lists_made;
    }
    node->sequence = ++entries_made;
    node->bucket = bucket_of(entry->header.id);
    node->bucket_newer = nullptr;
    node->bucket_older = buckets[node->bucket];
    if (node->bucket_older != nullptr) node->bucket_older->bucket_newer = node;
    buckets[node->bucket] = node;
    return entry;
}

dns_request* dns_list_find_by_id(dns_request* head, const dns_request* req) {
    // The dump and the per-entry lines only feed the log: with nowhere to go, the walk
    // stops at the first match and formats nothing.
    const bool logging = debug_log_active();
    const unsigned wanted = req->header.id;
    if (!logging) {
        // Through the ID index: the newest entry with the ID on head's list, no newer
        // than head, is the first one the walk would meet.
        if (head == nullptr) return nullptr;
        const pending_node* const first = node_of(head);
        for (pending_node* n = buckets[bucket_of(req->header.id)]; n != nullptr; n = n->bucket_older)
            if (n->list == first->list && n->sequence <= first->sequence && n->entry.header.id == wanted)
                return &n->entry;
        return nullptr;
    }
    dns_list_print(head);
    for (dns_request* entry = head; entry != nullptr; entry = entry->next) {
        const unsigned id = entry->header.id;
        if (logging)
            debug_log("1. Name: %.*s  ....  %u  --- 2. %u\n", rr_name_width, entry->question[0].name, id,
                      wanted);
        if (id == wanted) return entry;
    }
    return nullptr;
}

dns_request* dns_list_remove(dns_request* head, dns_request* entry) {
    if (entry == nullptr) return head;
    pending_node* const node = node_of(entry);
    // The back link names the predecessor a walk from the head would find.
    dns_request* const newer = node->newer;
    if (newer != nullptr) newer->next = entry->next;
    if (entry == head) head = entry->next;  // no predecessor on this list: the entry is the head
    if (entry->next != nullptr) node_of(entry->next)->newer = newer;
    if (node->bucket_newer != nullptr)
        node->bucket_newer->bucket_older = node->bucket_older;
    else
        buckets[node->bucket] = node->bucket_older;
    if (node->bucket_older != nullptr) node->bucket_older->bucket_newer = node->bucket_newer;
    std::free(node);
    return head;
}

void dns_list_print(const dns_request* head) {
    if (!debug_log_active()) return;
    debug_log("Dumping list:\n");
    for (const dns_request* entry = head; entry != nullptr; entry = entry->next)
        debug_log("    ID: %u ... Name: %.*s ---- IP: %.*s\n", static_cast<unsigned>(entry->header.id), name_width,
                  entry->name, ip_width, entry->ip);
}
