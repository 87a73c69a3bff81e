// Feeds arbitrary bytes to the datagram decoder as a received message (the first 512 of
// them, as the receive keeps), then builds both replies from whatever decoded, and checks
// what every consumer of a dns_request relies on: texts terminated within their widths,
// packet_len within the packet, replies that decode again to the same question, AD never
// set in a reply, and the answer record carrying exactly the address or name it was built
// from.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "conf/config.h"
#include "dns/dns_message.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool terminated(std::span<const char> text) { return std::memchr(text.data(), '\0', text.size()) != nullptr; }

void check_texts(const dns_request& req) {
    check(terminated(req.name));
    check(terminated(req.ip));
    for (const dns_rr& rr : req.question) check(terminated(rr.name));
    for (const dns_rr& rr : req.answers) check(terminated(rr.name));
}

std::uint16_t word_at(const dns_request& req, int at) {
    return static_cast<std::uint16_t>(req.packet[at] << 8 | req.packet[at + 1]);
}

// A record as the request loop's own would be after many datagrams: full of old bytes.
void fill_stale(dns_request* req) { std::memset(static_cast<void*>(req), 0xA5, sizeof *req); }

void check_error_reply(const dns_request& query) {
    dns_request reply = query;
    dns_construct_error_reply(&reply);
    check(reply.packet_len == query.packet_len);
    check(std::memcmp(reply.packet + DNS_HEADER_SIZE, query.packet + DNS_HEADER_SIZE,
                      static_cast<std::size_t>(query.packet_len - DNS_HEADER_SIZE)) == 0);
    check(word_at(reply, 0) == query.header.id);
    const std::uint16_t flags = word_at(reply, 2);
    check(flags == ((((query.header.flags | DNS_FLAG_QR) & ~DNS_RCODE_MASK) | DNS_RCODE_SERVFAIL) & ~DNS_FLAG_AD));
    check(word_at(reply, 6) == query.header.ancount);
}

// The record dns_construct_reply was given, decoded back from its own reply bytes.
void check_answer_reply(const dns_request& query) {
    dns_request reply = query;
    dns_construct_reply(&reply);
    check(reply.packet_len >= DNS_HEADER_SIZE && reply.packet_len <= DNS_PACKET_SIZE);
    check(word_at(reply, 0) == query.header.id);
    check(word_at(reply, 4) == query.header.qdcount);
    check((word_at(reply, 2) & DNS_FLAG_QR) != 0);
    check((word_at(reply, 2) & DNS_FLAG_AD) == 0);
    dns_request refused = query;
    dns_construct_error_reply(&refused);
    if (reply.packet_len == refused.packet_len &&
        std::memcmp(reply.packet, refused.packet, static_cast<std::size_t>(reply.packet_len)) == 0)
        return;  // fell back to the error reply (no room, or a name that cannot be encoded)
    check((word_at(reply, 2) & DNS_RCODE_MASK) == (query.header.flags & DNS_RCODE_MASK));
    check(word_at(reply, 8) == 0 && word_at(reply, 10) == 0);
    const std::uint16_t ancount = word_at(reply, 6);
    check(ancount <= 1);

    dns_request again{};
    fill_stale(&again);
    std::memcpy(again.packet, reply.packet, static_cast<std::size_t>(reply.packet_len));
    again.packet_len = reply.packet_len;
    check(dns_decode_request(&again) == 0);
    check_texts(again);
    check(again.question[0].type == query.question[0].type);
    check(std::strcmp(again.question[0].name, query.question[0].name) == 0);
    if (ancount == 0 || query.header.qdcount > DNS_MAX_ENTRIES) return;
    // Only then does the answer section start where the decoder looks for it.
    const dns_rr& rr = again.answers[0];
    check(rr.type == query.question[0].type && rr.rclass == 1 && rr.ttl == REPLY_TTL);
    if (rr.type == DNS_TYPE_A) {
        in_addr expected{};
        check(inet_pton(AF_INET, query.ip, &expected) == 1);
        check(rr.rdlength == 4 && std::memcmp(rr.rdata, &expected.s_addr, 4) == 0);
    } else {
        check(rr.type == DNS_TYPE_PTR);
        char expected[DNS_NAME_SIZE];
        std::strcpy(expected, query.name);
        const std::size_t len = std::strlen(expected);
        if (len > 0 && expected[len - 1] == '.') expected[len - 1] = '\0';
        check(std::strcmp(again.name, expected) == 0);
        // The owner is the pointer to the question: ip is the reversed question name, cut.
        check(std::strncmp(again.ip, query.question[0].name, DNS_IP_SIZE - 1) == 0);
    }
}

// What a cache hit would put in the record: a text chosen by the input, so that the
// answer paths see good and bad addresses and names alike.
void fill_from_cache(dns_request* req, std::span<const std::uint8_t> data) {
    static constexpr const char* addresses[] = {"10.0.0.1", "255.255.255.255", "", "::1", "1.2.3", "01.2.3.4", "1.2.3.4 "};
    const std::uint8_t pick = data.empty() ? 0 : data.back();
    if (req->question[0].type != DNS_TYPE_PTR) {
        std::strcpy(req->ip, addresses[pick % std::size(addresses)]);
    } else {
        // The host name: the tail of the input as text, cut to the field's width.
        const std::size_t len = std::min<std::size_t>(data.size() / 2, DNS_NAME_SIZE - 1);
        std::memcpy(req->name, data.data() + data.size() - len, len);
        req->name[len] = '\0';
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    config.daemon = 1;  // no debug log destination: decoding is not about log lines
    // "Lotsa answers" goes to stdout; keep it out of the fuzzer's output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < static_cast<std::size_t>(DNS_HEADER_SIZE)) return 0;  // the receive drops these
    static dns_request req;
    fill_stale(&req);
    const std::size_t kept = std::min<std::size_t>(size, DNS_PACKET_SIZE);
    std::memcpy(req.packet, data, kept);
    req.packet_len = static_cast<std::int32_t>(kept);

    const int rc = dns_decode_request(&req);
    check_texts(req);
    check(req.packet_len == static_cast<std::int32_t>(kept));
    check(std::memcmp(req.packet, data, kept) == 0);  // decoding never writes the packet
    if (rc != 0) return 0;

    // Every name that decodes also encodes back to a name that decodes to itself, unless
    // its labels cannot carry it (dots or nothing inside a label, over 63 or 255 bytes).
    std::uint8_t encoded[DNS_PACKET_SIZE];
    const dns_rr& first = req.question[0];
    const int n = dns_encode_name(first.name, encoded);
    if (n > 0) {
        check(n <= 255);
        char round[DNS_RR_NAME_SIZE];
        check(dns_decode_name({encoded, static_cast<std::size_t>(n)}, 0, round) == n);
        check(std::strcmp(round, first.name) == 0 || (std::strlen(first.name) > 0 && first.name[std::strlen(first.name) - 1] == '.'));
    }

    check_error_reply(req);
    fill_from_cache(&req, {data, size});
    check_answer_reply(req);
    return 0;
}
