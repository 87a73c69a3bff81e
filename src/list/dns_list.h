// The pending list: copies of forwarded queries waiting for their upstream answer,
// newest first, matched by message ID only. The list owns its entries.
#pragma once

#include "dns/dns_request.h"

// Puts a heap copy of req at the head and returns the new head; on allocation failure
// returns head unchanged (nothing logged).
dns_request* dns_list_add(dns_request* head, const dns_request* req);
// Returns the newest entry whose header.id equals req->header.id, or null. Logs the dump
// and one line per entry visited.
dns_request* dns_list_find_by_id(dns_request* head, const dns_request* req);
// Unlinks and frees entry (which must be on the list, or null) and returns the new head.
dns_request* dns_list_remove(dns_request* head, dns_request* entry);
// Logs "Dumping list:\n" and one line per entry, newest first.
void dns_list_print(const dns_request* head);
