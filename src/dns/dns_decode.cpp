// Decoding a received datagram into a dns_request. The decoder faces whatever
// the network sends: every read goes through wire_reader, confined to packet_len, and
// every loop is bounded (five entries per section, a cap on compression jumps, and the
// 255-octet wire limit on names).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "base/debug_log.h"
#include "dns/dns_name.h"
#include "dns/dns_request.h"
#include "dns/wire.h"

namespace {

// An entry as dns_read_packet leaves it: empty name, every number zero. The bytes behind
// the name's terminator and the RDATA are never read past what a decode wrote.
void empty_entry(dns_rr* entry) {
    entry->name[0] = '\0';
    entry->type = 0;
    entry->rclass = 0;
    entry->ttl = 0;
    entry->rdlength = 0;
}

// Everything a decoding derives from the packet: name, ip, header, all entries.
void empty_decoded_state(dns_request* req) {
    req->name[0] = '\0';
    req->ip[0] = '\0';
    req->header = {};
    for (dns_rr& entry : req->question) empty_entry(&entry);
    for (dns_rr& entry : req->answers) empty_entry(&entry);
}

std::span<const std::uint8_t> message_of(const dns_request* req) {
    const auto len = static_cast<std::size_t>(std::clamp(req->packet_len, 0, DNS_PACKET_SIZE));
    return {req->packet, len};
}

}  // namespace

void dns_empty_decoded(dns_request* req) { empty_decoded_state(req); }

int dns_decode_name(std::span<const std::uint8_t> message, int pos, std::span<char> out) {
    if (out.empty()) return -1;
    out[0] = '\0';
    const std::size_t max_text = out.size() - 1;
    std::size_t len = 0;  // characters written, trailing dot included
    const int end = dns_walk_name(message, pos, [&](std::span<const std::uint8_t> label) {
        // The label and (if more follow) its dot must leave the text within max_text; the
        // dot after the last label is taken back at the end, so it may use the last slot.
        if (len > max_text || label.size() > max_text - len) return false;
        std::memcpy(out.data() + len, label.data(), label.size());
        len += label.size();
        out[len++] = '.';
        return true;
    });
    if (end < 0) {
        out[0] = '\0';
        return -1;
    }
    // The last label's dot goes: ftp.example.com, and the root gives "".
    out[len > 0 ? len - 1 : 0] = '\0';
    return end;
}

void dns_reverse_ptr_name(std::span<char> text) {
    const char* end = static_cast<const char*>(std::memchr(text.data(), '\0', text.size()));
    if (end == nullptr) return;
    const std::string_view whole{text.data(), static_cast<std::size_t>(end - text.data())};
    std::string_view labels[4];
    std::size_t start = 0;
    for (std::string_view& label : labels) {
        const std::size_t dot = whole.find('.', start);
        if (dot == std::string_view::npos) return;  // fewer than four dots: keep the text
        label = whole.substr(start, dot - start);
        start = dot + 1;
    }
    // The result is never longer than the text it replaces: at most whole.size() - 1.
    char reversed[DNS_RR_NAME_SIZE];
    if (whole.size() > sizeof reversed) return;
    std::size_t len = 0;
    for (int i = 3; i >= 0; --i) {
        std::memcpy(reversed + len, labels[i].data(), labels[i].size());
        len += labels[i].size();
        if (i > 0) reversed[len++] = '.';
    }
    std::memcpy(text.data(), reversed, len);
    text[len] = '\0';
}

int dns_decode_rr(dns_request* req, dns_rr* entry, bool question) {
    const std::span<const std::uint8_t> message = message_of(req);
    const int after_name = dns_decode_name(message, req->here, entry->name);
    if (after_name < 0) {
        empty_entry(entry);
        return -1;
    }
    wire_reader in{message, static_cast<std::size_t>(after_name)};
    entry->type = in.u16();
    entry->rclass = in.u16();
    if (!question) {
        entry->ttl = in.u32();
        entry->rdlength = in.u16();
    }
    const std::size_t fixed_end = in.position();
    if (!question) {
        // RDATA must lie inside the datagram; only its first 256 bytes are kept.
        const std::span<const std::uint8_t> rdata = in.take_bytes(entry->rdlength);
        const std::size_t kept = std::min<std::size_t>(rdata.size(), DNS_RDATA_SIZE);
        if (kept > 0) std::memcpy(entry->rdata, rdata.data(), kept);
        // Behind a short RDATA the first four bytes read as zeros, as in an emptied entry.
        if (kept < 4) std::memset(entry->rdata + kept, 0, 4 - kept);
    }
    if (!in.ok()) {
        empty_entry(entry);
        return -1;
    }
    req->here = static_cast<std::int32_t>(in.position());
    if (entry->type == DNS_TYPE_PTR) dns_reverse_ptr_name(entry->name);
    return static_cast<int>(fixed_end);
}

int dns_decode_sections(dns_request* req, std::span<std::int32_t, DNS_MAX_ENTRIES> rdata_at) {
    std::fill(rdata_at.begin(), rdata_at.end(), -1);
    wire_reader in{message_of(req), static_cast<std::size_t>(std::max(req->here, 0))};
    dns_header& h = req->header;
    h.id = in.u16();
    h.flags = in.u16();
    h.qdcount = in.u16();
    h.ancount = in.u16();
    h.nscount = in.u16();
    h.arcount = in.u16();
    if (!in.ok()) {
        h = {};
        return -1;
    }
    req->here = static_cast<std::int32_t>(in.position());
    if (h.ancount > 1) std::printf("Lotsa answers\n");

    const int questions = std::min<int>(h.qdcount, DNS_MAX_ENTRIES);
    for (int i = 0; i < questions; ++i)
        if (dns_decode_rr(req, &req->question[i], true) < 0) return -1;
    const int answers = std::min<int>(h.ancount, DNS_MAX_ENTRIES);
    for (int i = 0; i < answers; ++i) {
        const int at = dns_decode_rr(req, &req->answers[i], false);
        if (at < 0) break;  // what decoded before the faulty record stays usable
        rdata_at[i] = at;
    }
    return 0;
}

int dns_decode_request(dns_request* req) {
    // Nothing from an earlier datagram may survive into this one (the walk below only
    // fills name and ip on a match).
    empty_decoded_state(req);
    req->here = 0;
    std::int32_t rdata_at[DNS_MAX_ENTRIES];
    if (dns_decode_sections(req, rdata_at) < 0) return -1;
    // The question's name is only ever used as text (cache key, log lines): one whose
    // labels hold a zero byte or a dot would stand for another name there.
    if (req->header.qdcount > 0 &&
        dns_walk_name(message_of(req), DNS_HEADER_SIZE, dns_label_has_text_form) < 0)
        return -2;

    const dns_rr& asked = req->question[0];
    const std::uint16_t t = asked.type;
    if (t == DNS_TYPE_PTR) copy_text_cut(req->ip, asked.name);
    else if (t == DNS_TYPE_A || t == DNS_TYPE_AAAA) copy_text_cut(req->name, asked.name);
    else return 0;

    const int answers = std::min<int>(req->header.ancount, DNS_MAX_ENTRIES);
    for (int i = 0; i < answers; ++i) {
        const dns_rr& rr = req->answers[i];
        if (rr.type != t || rdata_at[i] < 0) continue;
        if (t == DNS_TYPE_A) {
            // An address record is four bytes; any other length is a broken record, and
            // an address padded or cut from it must never reach the cache.
            if (rr.rdlength != 4) break;
            in_addr a{};
            std::memcpy(&a.s_addr, rr.rdata, 4);
            copy_text_cut(req->ip, inet_ntoa(a));
        } else if (t == DNS_TYPE_PTR) {
            char target[DNS_RR_NAME_SIZE];
            if (dns_decode_name(message_of(req), rdata_at[i], target) >= 0) {
                copy_text_cut(req->name, target);
                copy_text_cut(req->ip, rr.name);
            }
        }
        // A AAAA record carries an IPv6 address; the cache keeps IPv4 text only, so ip
        // stays empty and nothing is cached from it.
        break;
    }
    return 0;
}
