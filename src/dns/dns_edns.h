// EDNS (RFC 6891) as nubrik speaks it: what a query's OPT record says, and the one OPT
// record nubrik puts on the replies it builds itself (UDP size 1232, version 0, the DO bit
// of the query, no options). A relayed answer is never touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class wire_writer;

inline constexpr std::uint16_t DNS_TYPE_OPT = 41;
// The UDP payload size nubrik's own OPT record advertises.
inline constexpr std::uint16_t DNS_EDNS_UDP_SIZE = 1232;
// Largest UDP reply sent to any client, whatever its OPT record asks for.
inline constexpr std::size_t DNS_UDP_CLIENT_MAX = 4096;
// Largest UDP reply to a client without EDNS.
inline constexpr std::size_t DNS_UDP_PLAIN_MAX = 512;
// Bytes of an OPT record without options: root name, type, class, TTL, RDLENGTH.
inline constexpr std::size_t DNS_OPT_RECORD_SIZE = 11;
inline constexpr std::uint16_t DNS_EDNS_DO = 0x8000;  // DNSSEC OK, in the OPT TTL's low word
inline constexpr std::uint16_t DNS_RCODE_FORMERR = 1;
inline constexpr std::uint16_t DNS_RCODE_NOTIMP = 4;
inline constexpr std::uint16_t DNS_RCODE_BADVERS = 16;  // extended: 1 in the OPT, 0 in the header

// What a query's OPT record says. All zero when there is none.
struct dns_edns {
    std::uint8_t present;   // 1 when the message has an OPT record in its additional section
    std::uint8_t version;   // its EDNS version
    std::uint8_t dnssec_ok; // 1 when its DO bit is set
    std::uint16_t udp_size; // the UDP payload size it advertises (its CLASS field)
};

// The first OPT record in the additional section of message, every section walked (names
// by dns_name_end, records by their RDLENGTH, nothing read past the message). {} when
// there is none, or when the message is malformed before it is reached.
dns_edns dns_read_edns(std::span<const std::uint8_t> message) noexcept;
// The largest UDP reply the client that sent edns can take: 512 without EDNS, else its
// advertised size, at least 512 and at most 4096.
std::size_t dns_udp_limit(const dns_edns& edns) noexcept;
// Writes nubrik's OPT record for a reply to a query with edns: root name, type 41, UDP
// size 1232, extended RCODE ext_rcode, version 0, the query's DO bit, no options.
void dns_put_opt(wire_writer& out, const dns_edns& edns, std::uint8_t ext_rcode) noexcept;
