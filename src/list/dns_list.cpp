#include "list/dns_list.h"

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

}  // namespace

dns_request* dns_list_add(dns_request* head, const dns_request* req) {
    auto* entry = static_cast<dns_request*>(std::malloc(sizeof(dns_request)));
    if (entry == nullptr) return head;
    // The whole address, in hexadecimal, through an integer type as wide as a pointer.
    debug_log("Addr: %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry)));
    std::memcpy(entry, req, sizeof(dns_request));
    entry->next = head;
    return entry;
}

dns_request* dns_list_find_by_id(dns_request* head, const dns_request* req) {
    // The dump and the per-entry lines only feed the log: with nowhere to go, the walk
    // stops at the first match and formats nothing.
    const bool logging = debug_log_active();
    if (logging) dns_list_print(head);
    const unsigned wanted = req->header.id;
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
    dns_request* before = head;
    while (before != nullptr && before->next != entry) before = before->next;
    if (before != nullptr)
        before->next = entry->next;
    else
        head = entry->next;  // no predecessor: the entry is the head
    std::free(entry);
    return head;
}

void dns_list_print(const dns_request* head) {
    if (!debug_log_active()) return;
    debug_log("Dumping list:\n");
    for (const dns_request* entry = head; entry != nullptr; entry = entry->next)
        debug_log("    ID: %u ... Name: %.*s ---- IP: %.*s\n", static_cast<unsigned>(entry->header.id), name_width,
                  entry->name, ip_width, entry->ip);
}
