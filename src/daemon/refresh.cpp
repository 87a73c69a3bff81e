/*
 * Starts upstream queries that renew cached records, holding back duplicates and bursts. A refresh
 * passes the link, in-flight, rate and pending checks in turn, and only then is a query built,
 * counted and forwarded. A refresh stopped by a check takes no slot in the ring of starts.
 */
#include "daemon/refresh.h"

#include "base/debug_log.h"
#include "base/text.h"
#include "daemon/server.h"
#include "dns/wire.h"

namespace {

// The key of a name and type in the set of refreshes in flight.
std::string refresh_key(std::string_view name, std::uint16_t type) {
    // The space keeps type and name apart: type 1 with "2.example" gives "1 2.example", not
    // "12.example".
    std::string out = std::to_string(type);
    out += ' ';
    out += name;
    for (char& c : out) c = ascii_fold(c);
    return out;
}

}  // namespace

bool refresh_scheduler::in_flight(std::string_view name, std::uint16_t type) const {
    return in_flight_.contains(refresh_key(name, type));
}

bool refresh_scheduler::too_many(std::int64_t now_ms) const noexcept {
    // The slot written next holds the oldest of the last ten starts, 0 if unused. With the oldest
    // at 5000, 5900 is refused and 6000 passes.
    const std::int64_t oldest = starts_[next_];
    return oldest != 0 && now_ms - oldest < 1000;
}

void refresh_scheduler::started(std::int64_t now_ms) noexcept {
    // A start at 0 is stored as 1, since 0 marks an unused slot.
    starts_[next_] = now_ms != 0 ? now_ms : 1;
    next_ = (next_ + 1) % DNS_REFRESHES_PER_SECOND;
}

void refresh_scheduler::begin(std::string_view name, std::uint16_t type) { in_flight_.insert(refresh_key(name, type)); }

void refresh_scheduler::end(std::string_view name, std::uint16_t type) { in_flight_.erase(refresh_key(name, type)); }

void dns_server::refresh(dns_batch& batch, const char* name, std::uint16_t type) {
    if (!link_up(batch)) return;
    if (refreshing_.in_flight(name, type)) return;
    const std::int64_t now_ms = clock_->monotonic_ms();
    if (refreshing_.too_many(now_ms)) {
        if (debug_log_active())
            debug_log("Refresh of %s put off: %d started within a second\n", escaped_name(name).c_str(),
                      DNS_REFRESHES_PER_SECOND);
        return;
    }
    if (forwards_in_flight() >= pending_bound_) return;
    std::uint8_t query[DNS_PACKET_SIZE];
    const std::size_t len = dns_build_query(query, dns_random_id(), name, type);
    // Read back from the built query, so q carries the same id and question as the bytes
    // forwarded.
    dns_question q;
    if (len == 0 || dns_decode_question({query, len}, &q) != 0) return;
    if (debug_log_active()) debug_log("Refreshing %s\n", escaped_name(name).c_str());
    // Counted when it starts, whether or not it could be sent.
    refreshing_.started(now_ms);
    forward(batch, {query, len}, q, {{}, q.header.id, {}}, true);
}
