// Decoding the question of a received datagram. The decoder faces whatever the network
// sends: every read goes through wire_reader, confined to the first 512 bytes, and every
// loop is bounded (five questions, a cap on compression jumps, and the 255-octet wire
// limit on names).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "dns/dns_message.h"
#include "dns/dns_name.h"
#include "dns/wire.h"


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

std::string_view dns_ptr_key(const dns_question& q, std::span<char, DNS_IP_SIZE> buffer) noexcept {
    const std::size_t n = copy_text_cut(buffer, {q.address, strnlen(q.address, sizeof q.address)});
    return {buffer.data(), n};
}

int dns_decode_question(std::span<const std::uint8_t> message, dns_question* q) {
    // Nothing from an earlier datagram may survive into this one.
    q->header = {};
    q->type = q->qclass = 0;
    q->name[0] = q->address[0] = '\0';
    q->edns = {};
    q->message_size = static_cast<std::uint32_t>(std::min<std::size_t>(message.size(), UINT32_MAX));
    const std::span<const std::uint8_t> kept = message.first(std::min<std::size_t>(message.size(), DNS_PACKET_SIZE));
    wire_reader in{kept};
    dns_header h{};
    h.id = in.u16();
    h.flags = in.u16();
    h.qdcount = in.u16();
    h.ancount = in.u16();
    h.nscount = in.u16();
    h.arcount = in.u16();
    if (!in.ok()) return -1;
    q->header = h;
    if (h.ancount > 1) std::printf("Lotsa answers\n");

    // Every question checked must lie whole inside the message; only the first is kept.
    std::size_t at = in.position();
    const int questions = std::min<int>(h.qdcount, DNS_MAX_QUESTIONS);
    char text[DNS_RR_NAME_SIZE];
    for (int i = 0; i < questions; ++i) {
        const int after_name = dns_decode_name(kept, static_cast<int>(at), text);
        if (after_name < 0) return -1;
        wire_reader fixed{kept, static_cast<std::size_t>(after_name)};
        const std::uint16_t type = fixed.u16();
        const std::uint16_t qclass = fixed.u16();
        if (!fixed.ok()) return -1;
        at = fixed.position();
        if (i == 0) {
            q->type = type;
            q->qclass = qclass;
        }
    }
    q->edns = dns_read_edns(message);
    if (h.qdcount == 0) return 0;
    // The question's name is only ever used as text (cache key, log lines): one whose
    // labels hold a zero byte or a dot would stand for another name there.
    if (dns_walk_name(kept, DNS_HEADER_SIZE, dns_label_has_text_form) < 0) return -2;
    dns_decode_name(kept, DNS_HEADER_SIZE, q->name);
    if (q->type == DNS_TYPE_PTR) {
        std::memcpy(q->address, q->name, sizeof q->address);
        dns_reverse_ptr_name(q->address);
    }
    return 0;
}
