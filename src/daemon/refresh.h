// The refresh scheduler: which stale entries are being refreshed (one refresh at most per
// name and type) and how many refreshes started within the last second (at most
// DNS_REFRESHES_PER_SECOND). The server asks it before it forwards a refresh and tells it
// when one starts and ends; it sends nothing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "dns/dns_message.h"

// Refreshes that start at most within any 1000 ms.
inline constexpr int DNS_REFRESHES_PER_SECOND = 10;

class refresh_scheduler {
public:
    // True when a refresh of name (any case) and type is in flight.
    bool in_flight(std::string_view name, std::uint16_t type) const;
    // True when DNS_REFRESHES_PER_SECOND refreshes started within the 1000 ms before now_ms.
    bool too_many(std::int64_t now_ms) const noexcept;
    // Counts a start at now_ms.
    void started(std::int64_t now_ms) noexcept;
    // A refresh of name and type is in flight from now on.
    void begin(std::string_view name, std::uint16_t type);
    // The refresh of name and type ended.
    void end(std::string_view name, std::uint16_t type);
    // Forgets every refresh in flight.
    void clear() noexcept { in_flight_.clear(); }
    // Refreshes in flight.
    std::size_t size() const noexcept { return in_flight_.size(); }

private:
    std::unordered_set<std::string> in_flight_;            // type and name (folded) of each
    std::int64_t starts_[DNS_REFRESHES_PER_SECOND] = {};  // the last starts, a ring
    int next_ = 0;                                         // the oldest start in the ring
};

