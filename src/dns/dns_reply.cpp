// The two replies the daemon builds itself, from the client's query into a buffer of
// 512 bytes. All writes go through wire_writer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "dns/dns_edns.h"
#include "dns/dns_message.h"
#include "dns/dns_name.h"
#include "dns/wire.h"

namespace {

constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t MAX_ENCODED_NAME = 255;
constexpr std::uint16_t POINTER_TO_FIRST_QUESTION = 0xC00C;
constexpr std::size_t RECORD_FIXED_SIZE = 12;  // pointer, type, class, TTL, RDLENGTH

// The part of a query the replies are built from: its first 512 bytes.
std::span<const std::uint8_t> kept_of(std::span<const std::uint8_t> query) {
    return query.first(std::min<std::size_t>(query.size(), DNS_PACKET_SIZE));
}

// Offset just past the question section (all qdcount entries) of message, or -1 when it
// does not lie inside the message. Each entry takes at least five bytes, so this ends
// quickly. When bytes follow the questions, the cut must not strand a question name: one
// whose pointer leads into the dropped bytes makes the section unusable as well.
int question_section_end(std::span<const std::uint8_t> message, std::uint16_t qdcount) {
    const auto section_end = [&](std::span<const std::uint8_t> bytes) {
        int at = DNS_HEADER_SIZE;
        for (int i = 0; i < qdcount && at >= 0; ++i) {
            at = dns_name_end(bytes, at);
            if (at < 0) break;
            wire_reader in{bytes, static_cast<std::size_t>(at)};
            in.skip(4);  // type, class
            at = in.ok() ? static_cast<int>(in.position()) : -1;
        }
        return at;
    };
    const int end = section_end(message);
    if (end < 0 || static_cast<std::size_t>(end) == message.size()) return end;
    return section_end(message.first(static_cast<std::size_t>(end))) == end ? end : -1;
}

// The one answer record either reply can carry, owned by the first question's name:
// C0 0C, type, class IN, TTL ttl, RDLENGTH and the data already written at
// out + RECORD_FIXED_SIZE (rdlength bytes of it).
void put_record_head(wire_writer& out, std::uint16_t type, std::uint16_t rdlength, std::uint32_t ttl) {
    out.u16(POINTER_TO_FIRST_QUESTION);
    out.u16(type);
    out.u16(DNS_CLASS_IN);
    out.u32(ttl);
    out.u16(rdlength);
}

// The error reply mirroring the query: the query (its first 512 bytes) with QR and RA set,
// RCODE 2 and AD clear.
std::size_t mirrored_error_reply(std::span<const std::uint8_t> query, dns_reply_buffer out) {
    const std::span<const std::uint8_t> kept = kept_of(query);
    wire_writer w{out};
    w.put_bytes(kept);
    if (kept.size() < static_cast<std::size_t>(DNS_HEADER_SIZE)) return kept.size();
    wire_reader in{kept, 2};
    const std::uint16_t flags = in.u16();
    const auto error = static_cast<std::uint16_t>((((flags | DNS_FLAG_QR | DNS_FLAG_RA) & ~DNS_RCODE_MASK) | DNS_RCODE_SERVFAIL) &
                                                  ~DNS_FLAG_AD);
    wire_writer header{out.subspan(2, 2)};
    header.u16(error);
    return kept.size();
}

}  // namespace

int dns_encode_name(const char* text, std::span<std::uint8_t> out) {
    if (text == nullptr) return -1;
    // A name is at most 255 bytes on the wire: never write more than that.
    wire_writer w{out.first(std::min(out.size(), MAX_ENCODED_NAME))};
    const std::string_view name{text};
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        // An empty label would put a zero length byte inside the name, ending it early.
        if (label.empty() || label.size() > MAX_LABEL) return -1;
        w.u8(static_cast<std::uint8_t>(label.size()));
        w.put_chars(label);
        if (!w.ok() || dot == std::string_view::npos) break;
        start = dot + 1;  // a dot that ends the text adds no empty label
    }
    w.u8(0);
    return w.ok() ? static_cast<int>(w.position()) : -1;
}

void dns_encode_header(const dns_header& h, std::span<std::uint8_t> out) {
    wire_writer w{out};
    w.u16(h.id);
    w.u16(h.flags);
    w.u16(h.qdcount);
    w.u16(h.ancount);
    w.u16(h.nscount);
    w.u16(h.arcount);
}

std::size_t dns_build_answer_reply(std::span<const std::uint8_t> query, const dns_question& q,
                                   std::string_view found, dns_reply_buffer out, std::uint32_t ttl) {
    const std::span<const std::uint8_t> kept = kept_of(query);
    const int end = kept.size() >= static_cast<std::size_t>(DNS_HEADER_SIZE)
                        ? question_section_end(kept, q.header.qdcount)
                        : -1;
    if (end < 0) return dns_build_error_reply(query, q, out);

    // The answer record is composed aside first: if it cannot be built or does not fit,
    // the error reply is built from the query instead.
    std::uint8_t record[RECORD_FIXED_SIZE + MAX_ENCODED_NAME];
    wire_writer rec{record};
    if (q.type == DNS_TYPE_A) {
        char text[DNS_IP_SIZE];
        in_addr addr{};
        // Text that is no IPv4 address is answered like a AAAA hit: no record at all.
        if (copy_text_exact(text, found) && inet_pton(AF_INET, text, &addr) == 1) {
            put_record_head(rec, DNS_TYPE_A, 4, ttl);
            rec.put_bytes({reinterpret_cast<const std::uint8_t*>(&addr.s_addr), 4});
        }
    } else if (q.type == DNS_TYPE_AAAA) {
        char text[INET6_ADDRSTRLEN];
        in6_addr addr{};
        if (copy_text_exact(text, found) && inet_pton(AF_INET6, text, &addr) == 1) {
            put_record_head(rec, DNS_TYPE_AAAA, 16, ttl);
            rec.put_bytes({addr.s6_addr, 16});
        }
    } else if (q.type == DNS_TYPE_PTR) {
        char text[DNS_NAME_SIZE];
        const int n = copy_text_exact(text, found) ? dns_encode_name(text, std::span{record}.subspan(RECORD_FIXED_SIZE))
                                                   : -1;
        if (n < 0) return dns_build_error_reply(query, q, out);  // a name the labels cannot carry
        put_record_head(rec, DNS_TYPE_PTR, static_cast<std::uint16_t>(n), ttl);
        rec.skip(static_cast<std::size_t>(n));  // the name is already in place
    }
    const std::size_t record_len = rec.position();
    const std::size_t opt_len = q.edns.present ? DNS_OPT_RECORD_SIZE : 0;
    if (record_len + opt_len > static_cast<std::size_t>(DNS_PACKET_SIZE - end))
        return dns_build_error_reply(query, q, out);

    // The reply is the query cut right after its questions: records a client added (an
    // EDNS OPT record, typically) go, so that the one answer is where ANCOUNT says.
    dns_header h = q.header;
    // nubrik never validates DNSSEC: its own answers claim no authenticated data. RA: it
    // recurses (through its upstream) for every client, and resolvers distrust a reply without it.
    h.flags = static_cast<std::uint16_t>((h.flags | DNS_FLAG_QR | DNS_FLAG_RA) & ~DNS_FLAG_AD);
    h.ancount = record_len > 0 ? 1 : 0;
    h.nscount = 0;
    h.arcount = q.edns.present ? 1 : 0;
    wire_writer w{out};
    w.put_bytes(kept.first(static_cast<std::size_t>(end)));
    dns_encode_header(h, out);
    w.put_bytes({record, record_len});
    if (q.edns.present) dns_put_opt(w, q.edns, 0);
    return w.position();
}

std::size_t dns_build_records_reply(std::span<const std::uint8_t> query, const dns_question& q,
                                    std::span<const dns_reply_record> answers,
                                    std::span<const dns_reply_record> authority, std::uint16_t rcode,
                                    std::span<std::uint8_t> out) {
    const std::span<const std::uint8_t> kept = kept_of(query);
    const int end = kept.size() >= static_cast<std::size_t>(DNS_HEADER_SIZE)
                        ? question_section_end(kept, q.header.qdcount)
                        : -1;
    if (end < 0 || answers.size() > 0xFFFFu || authority.size() > 0xFFFFu) return 0;
    wire_writer w{out};
    w.put_bytes(kept.first(static_cast<std::size_t>(end)));
    const auto put = [&w](const dns_reply_record& r) {
        if (r.owner.empty())
            w.u16(POINTER_TO_FIRST_QUESTION);
        else
            w.put_bytes(r.owner);
        w.u16(r.type);
        w.u16(DNS_CLASS_IN);
        w.u32(r.ttl);
        w.u16(static_cast<std::uint16_t>(r.rdata.size()));
        w.put_bytes(r.rdata);
    };
    for (const dns_reply_record& r : answers) put(r);
    for (const dns_reply_record& r : authority) put(r);
    if (q.edns.present) dns_put_opt(w, q.edns, static_cast<std::uint8_t>(rcode >> 4));
    if (!w.ok()) return 0;
    dns_header h = q.header;
    // As the answer reply: nothing here is authenticated, and nubrik recurses for its clients.
    h.flags = static_cast<std::uint16_t>(((h.flags | DNS_FLAG_QR | DNS_FLAG_RA) & ~DNS_FLAG_AD & ~DNS_RCODE_MASK) |
                                         (rcode & DNS_RCODE_MASK));
    h.ancount = static_cast<std::uint16_t>(answers.size());
    h.nscount = static_cast<std::uint16_t>(authority.size());
    h.arcount = q.edns.present ? 1 : 0;
    dns_encode_header(h, out);
    return w.position();
}

std::size_t dns_build_query(std::span<std::uint8_t, DNS_PACKET_SIZE> out, std::uint16_t id, const char* name,
                            std::uint16_t type) {
    const int n = dns_encode_name(name, out.subspan(DNS_HEADER_SIZE));
    if (n < 0) return 0;
    dns_encode_header({id, 0x0100, 1, 0, 0, 1}, out);
    wire_writer w{out.subspan(DNS_HEADER_SIZE + static_cast<std::size_t>(n))};
    w.u16(type);
    w.u16(DNS_CLASS_IN);
    dns_put_opt(w, dns_edns{}, 0);
    return w.ok() ? DNS_HEADER_SIZE + static_cast<std::size_t>(n) + w.position() : 0;
}

std::size_t dns_build_header_reply(std::span<const std::uint8_t> message, const dns_edns& edns, std::uint16_t rcode,
                                   std::uint16_t extra_flags, std::span<std::uint8_t> out) {
    wire_reader in{message};
    dns_header h{};
    h.id = in.u16();
    h.flags = in.u16();
    h.qdcount = in.u16();
    if (!in.ok() || message.size() < static_cast<std::size_t>(DNS_HEADER_SIZE) ||
        out.size() < static_cast<std::size_t>(DNS_HEADER_SIZE))
        return 0;
    h.flags = static_cast<std::uint16_t>(((h.flags | DNS_FLAG_QR | DNS_FLAG_RA | extra_flags) & ~DNS_FLAG_AD & ~DNS_RCODE_MASK) |
                                         (rcode & DNS_RCODE_MASK));
    // Only the questions are kept: a question section that is broken, that reaches into
    // bytes behind it, or that leaves no room, is not sent at all.
    int end = question_section_end(message, h.qdcount);
    if (end < 0 || static_cast<std::size_t>(end) > out.size()) {
        h.qdcount = 0;
        end = DNS_HEADER_SIZE;
    }
    const bool opt = edns.present && out.size() - static_cast<std::size_t>(end) >= DNS_OPT_RECORD_SIZE;
    h.ancount = h.nscount = 0;
    h.arcount = opt ? 1 : 0;
    wire_writer w{out};
    w.put_bytes(message.first(static_cast<std::size_t>(end)));
    dns_encode_header(h, out);
    if (opt) dns_put_opt(w, edns, static_cast<std::uint8_t>(rcode >> 4));
    return w.position();
}

std::size_t dns_build_error_reply(std::span<const std::uint8_t> query, const dns_question& q, dns_reply_buffer out) {
    // Mirroring the query is only well formed when it is all there and carries no OPT
    // record of the client's (whose options would be echoed).
    if ((q.edns.present || q.message_size > static_cast<std::uint32_t>(DNS_PACKET_SIZE)) &&
        query.size() >= static_cast<std::size_t>(DNS_HEADER_SIZE))
        return dns_build_header_reply(kept_of(query), q.edns, DNS_RCODE_SERVFAIL, 0, out);
    return mirrored_error_reply(query, out);
}

std::size_t dns_build_error_reply(std::span<const std::uint8_t> query, dns_reply_buffer out) {
    dns_question q{};
    q.edns = dns_read_edns(query);
    q.message_size = static_cast<std::uint32_t>(std::min<std::size_t>(query.size(), UINT32_MAX));
    return dns_build_error_reply(query, q, out);
}

