// The two replies the daemon builds itself, rewritten in place in the query's packet.
// All writes go through wire_writer over the record's own 512-byte packet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/debug_log.h"
#include "dns/dns_name.h"
#include "dns/dns_request.h"
#include "dns/wire.h"

namespace {

constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t MAX_ENCODED_NAME = 255;
constexpr std::uint16_t POINTER_TO_FIRST_QUESTION = 0xC00C;
constexpr std::uint16_t CLASS_IN = 1;
constexpr std::size_t RECORD_FIXED_SIZE = 12;  // pointer, type, class, TTL, RDLENGTH
constexpr std::uint16_t A_RDLENGTH = 4;

// Offset just past the question section (all QDCOUNT entries), or -1 when it does not lie
// inside the datagram. Each entry takes at least five bytes, so this ends quickly. When
// bytes follow the questions, the cut must not strand a question name: one whose pointer
// leads into the dropped bytes makes the section unusable as well.
int question_section_end(const dns_request* req) {
    const auto len = static_cast<std::size_t>(std::clamp(req->packet_len, 0, DNS_PACKET_SIZE));
    const std::span<const std::uint8_t> message{req->packet, len};
    const auto section_end = [&](std::span<const std::uint8_t> bytes) {
        int at = DNS_HEADER_SIZE;
        for (int i = 0; i < req->header.qdcount && at >= 0; ++i) {
            at = dns_name_end(bytes, at);
            if (at < 0) break;
            wire_reader in{bytes, static_cast<std::size_t>(at)};
            in.skip(4);  // type, class
            at = in.ok() ? static_cast<int>(in.position()) : -1;
        }
        return at;
    };
    const int end = section_end(message);
    if (end < 0 || static_cast<std::size_t>(end) == len) return end;
    return section_end(message.first(static_cast<std::size_t>(end))) == end ? end : -1;
}

// True when ip holds dotted-quad IPv4 text (four decimal numbers 0-255) within its width;
// the address goes to out in network byte order.
bool parse_dotted_quad(const char (&ip)[DNS_IP_SIZE], in_addr* out) {
    if (std::memchr(ip, '\0', sizeof ip) == nullptr) return false;
    return inet_pton(AF_INET, ip, out) == 1;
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

void dns_encode_header(dns_request* req) {
    wire_writer w{req->packet};
    const dns_header& h = req->header;
    w.u16(h.id);
    w.u16(h.flags);
    w.u16(h.qdcount);
    w.u16(h.ancount);
    w.u16(h.nscount);
    w.u16(h.arcount);
}

void dns_construct_reply(dns_request* req) {
    const int end = req->packet_len >= DNS_HEADER_SIZE ? question_section_end(req) : -1;
    if (end < 0) {
        dns_construct_error_reply(req);
        return;
    }

    // The answer record is composed aside first: if it cannot be built or does not fit,
    // the packet must still hold the query untouched for the error reply.
    std::uint8_t record[RECORD_FIXED_SIZE + MAX_ENCODED_NAME];
    wire_writer rec{record};
    const dns_rr& asked = req->question[0];
    if (asked.type == DNS_TYPE_A) {
        in_addr addr{};
        // Text that is no IPv4 address is answered like a AAAA hit: no record at all,
        // rather than the all-ones value inet_addr would give.
        if (parse_dotted_quad(req->ip, &addr)) {
            rec.u16(POINTER_TO_FIRST_QUESTION);
            rec.u16(DNS_TYPE_A);
            rec.u16(CLASS_IN);
            rec.u32(REPLY_TTL);
            rec.u16(A_RDLENGTH);
            rec.put_bytes({reinterpret_cast<const std::uint8_t*>(&addr.s_addr), A_RDLENGTH});
        }
    } else if (asked.type == DNS_TYPE_PTR) {
        const int n = std::memchr(req->name, '\0', sizeof req->name) != nullptr
                          ? dns_encode_name(req->name, std::span{record}.subspan(RECORD_FIXED_SIZE))
                          : -1;
        if (n < 0) {  // a name the labels cannot carry cannot be answered
            dns_construct_error_reply(req);
            return;
        }
        rec.u16(POINTER_TO_FIRST_QUESTION);
        rec.u16(DNS_TYPE_PTR);
        rec.u16(CLASS_IN);
        rec.u32(REPLY_TTL);
        rec.u16(static_cast<std::uint16_t>(n));
        rec.skip(static_cast<std::size_t>(n));  // the name is already in place
    }
    const std::size_t record_len = rec.position();
    if (record_len > static_cast<std::size_t>(DNS_PACKET_SIZE - end)) {  // no room in 512 bytes
        dns_construct_error_reply(req);
        return;
    }

    // The reply is the query cut right after its questions: records a client added (an
    // EDNS OPT record, typically) go, so that the one answer is where ANCOUNT says.
    dns_header& h = req->header;
    // nubrik never validates DNSSEC: its own answers claim no authenticated data.
    h.flags = static_cast<std::uint16_t>((h.flags | DNS_FLAG_QR) & ~DNS_FLAG_AD);
    h.ancount = record_len > 0 ? 1 : 0;
    h.nscount = 0;
    h.arcount = 0;
    dns_encode_header(req);
    wire_writer out{req->packet, static_cast<std::size_t>(end)};
    out.put_bytes({record, record_len});
    req->here = static_cast<std::int32_t>(out.position());
    req->packet_len = req->here;
}

void dns_construct_error_reply(dns_request* req) {
    req->here = 0;
    dns_header& h = req->header;
    h.flags = static_cast<std::uint16_t>((((h.flags | DNS_FLAG_QR) & ~DNS_RCODE_MASK) | DNS_RCODE_SERVFAIL) & ~DNS_FLAG_AD);
    dns_encode_header(req);
}
