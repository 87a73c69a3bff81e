/*
 * Finds a message's OPT record, turns its advertised size into a reply limit, and writes the OPT
 * record for replies. Sections have no offsets on the wire, so the reader must step over each
 * question and record in turn. Broken data met on the way gives the same empty result as no OPT.
 */
#include "dns/dns_edns.h"

#include <algorithm>

#include "dns/dns_message.h"
#include "dns/dns_name.h"
#include "dns/wire.h"

dns_edns dns_read_edns(std::span<const std::uint8_t> message) noexcept {
    wire_reader in{message};
    in.skip(4);
    const std::uint16_t qdcount = in.u16();
    // Summed in 32 bits: two counts of 65535 would wrap in 16.
    const std::uint32_t records = std::uint32_t{in.u16()} + in.u16();  // answer, authority
    const std::uint16_t arcount = in.u16();
    // Without an additional section there is nothing to look for (nor any walk to make).
    if (!in.ok() || arcount == 0) return {};
    int at = DNS_HEADER_SIZE;
    for (std::uint32_t i = 0; i < qdcount; ++i) {
        at = dns_name_end(message, at);
        if (at < 0 || static_cast<std::size_t>(at) + 4 > message.size()) return {};
        at += 4;
    }
    // Every record takes at least 11 bytes, so a forged count ends at the message's end.
    for (std::uint32_t i = 0; i < records + arcount; ++i) {
        at = dns_name_end(message, at);
        if (at < 0) return {};
        wire_reader rec{message, static_cast<std::size_t>(at)};
        const std::uint16_t type = rec.u16();
        const std::uint16_t rclass = rec.u16();
        const std::uint32_t ttl = rec.u32();
        const std::uint16_t rdlength = rec.u16();
        rec.skip(rdlength);
        if (!rec.ok()) return {};
        // An OPT type among the answer or authority records is stepped over like any other.
        if (i >= records && type == DNS_TYPE_OPT) {
            dns_edns e{};
            e.present = 1;
            e.udp_size = rclass;
            // A TTL of 0x00018000 gives version 1 with DO set.
            e.version = static_cast<std::uint8_t>(ttl >> 16);
            e.dnssec_ok = (ttl & DNS_EDNS_DO) != 0 ? 1 : 0;
            return e;
        }
        at = static_cast<int>(rec.position());
    }
    return {};
}

std::size_t dns_udp_limit(const dns_edns& edns) noexcept {
    if (!edns.present) return DNS_UDP_PLAIN_MAX;
    // An advertised 100 becomes 512, 1232 stays, 65535 becomes 4096.
    return std::clamp<std::size_t>(edns.udp_size, DNS_UDP_PLAIN_MAX, DNS_UDP_CLIENT_MAX);
}

void dns_put_opt(wire_writer& out, const dns_edns& edns, std::uint8_t ext_rcode) noexcept {
    out.u8(0);  // the root
    out.u16(DNS_TYPE_OPT);
    out.u16(DNS_EDNS_UDP_SIZE);
    // With ext_rcode 1 and DO set this is 0x01008000; the version byte stays 0.
    out.u32(std::uint32_t{ext_rcode} << 24 | (edns.dnssec_ok ? DNS_EDNS_DO : 0u));
    out.u16(0);
}
