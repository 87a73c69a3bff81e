// Feeds arbitrary bytes to the question decoder as a whole received datagram, then builds
// both replies from whatever decoded, and checks what every consumer of a dns_question
// and of the replies relies on: texts terminated within their widths, only the first 512
// bytes decoded, replies that never run past 512 bytes and decode again to the same
// question, AD never set in a reply, the error reply mirroring the query, and the answer
// record carrying exactly the address or name it was built from.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "dns/dns_message.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool terminated(std::span<const char> text) { return std::memchr(text.data(), '\0', text.size()) != nullptr; }

std::uint16_t word_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// A question as a long-lived one would be after many datagrams: full of old bytes.
void fill_stale(dns_question* q) { std::memset(static_cast<void*>(q), 0xA5, sizeof *q); }

bool same_question(const dns_question& a, const dns_question& b) {
    return std::memcmp(&a.header, &b.header, sizeof a.header) == 0 && a.type == b.type && a.qclass == b.qclass &&
           std::strcmp(a.name, b.name) == 0 && std::strcmp(a.address, b.address) == 0;
}

// A reply built into the first 512 bytes of a larger buffer, whose tail must stay as it was.
struct reply_buffer {
    static constexpr std::size_t CANARY = 64;
    std::uint8_t bytes[DNS_PACKET_SIZE + CANARY];
    reply_buffer() { std::memset(bytes, 0xEE, sizeof bytes); }
    dns_reply_buffer out() { return std::span{bytes}.first<DNS_PACKET_SIZE>(); }
    std::span<const std::uint8_t> first(std::size_t len) const {
        check(len <= static_cast<std::size_t>(DNS_PACKET_SIZE));
        for (std::size_t i = DNS_PACKET_SIZE; i < sizeof bytes; ++i) check(bytes[i] == 0xEE);
        return {bytes, len};
    }
};

// The error reply to the whole datagram. To a query of at most 512 bytes without an OPT
// record: the query with QR and RA set, RCODE 2 and AD clear, whatever it holds. To any other:
// header and question (or the header alone), no answer or authority records, and nubrik's
// OPT record when the query had one and there is room.
std::vector<std::uint8_t> check_error_reply(std::span<const std::uint8_t> message, std::span<const std::uint8_t> kept,
                                            const dns_question& q) {
    reply_buffer buffer;
    const std::span<const std::uint8_t> reply = buffer.first(dns_build_error_reply(message, buffer.out()));
    check(word_at(reply, 0) == q.header.id);
    // The builder given the whole query reads its OPT record from all of it: a question
    // that runs past byte 512 does not decode from the first 512, but its OPT record counts.
    const bool has_opt = dns_read_edns(message).present != 0;
    check(has_opt == (q.edns.present != 0) || message.size() > static_cast<std::size_t>(DNS_PACKET_SIZE));
    const bool mirrored = !has_opt && message.size() <= static_cast<std::size_t>(DNS_PACKET_SIZE);
    if (!mirrored) {
        check(word_at(reply, 2) == ((((q.header.flags | DNS_FLAG_QR | DNS_FLAG_RA) & ~DNS_RCODE_MASK) | DNS_RCODE_SERVFAIL) &
                                    ~DNS_FLAG_AD));
        check(word_at(reply, 4) == q.header.qdcount || word_at(reply, 4) == 0);
        check(word_at(reply, 6) == 0 && word_at(reply, 8) == 0);
        check(word_at(reply, 10) <= (has_opt ? 1 : 0));
        check(dns_read_edns(reply).present == (word_at(reply, 10) == 1 ? 1 : 0));
        if (word_at(reply, 4) != 0) check(dns_question_matches(kept, reply) == dns_question_matches(kept, kept));
        return {reply.begin(), reply.end()};
    }
    check(reply.size() == kept.size());
    check(std::memcmp(reply.data() + DNS_HEADER_SIZE, kept.data() + DNS_HEADER_SIZE,
                      kept.size() - DNS_HEADER_SIZE) == 0);
    check(word_at(reply, 2) ==
          ((((q.header.flags | DNS_FLAG_QR | DNS_FLAG_RA) & ~DNS_RCODE_MASK) | DNS_RCODE_SERVFAIL) & ~DNS_FLAG_AD));
    check(std::memcmp(reply.data() + 4, kept.data() + 4, DNS_HEADER_SIZE - 4) == 0);
    // It still asks the question it answers.
    check(dns_question_matches(kept, reply) == dns_question_matches(kept, kept));
    return {reply.begin(), reply.end()};
}

// The reply dns_build_answer_reply gives for q and found, decoded back from its own bytes.
void check_answer_reply(std::span<const std::uint8_t> message, std::span<const std::uint8_t> kept,
                        const dns_question& q, std::string_view found, const std::vector<std::uint8_t>& refused) {
    reply_buffer buffer;
    // The whole datagram is handed in, as the server does: the builder cuts it itself.
    std::span<const std::uint8_t> reply = buffer.first(dns_build_answer_reply(message, q, found, buffer.out()));
    check(reply.size() >= static_cast<std::size_t>(DNS_HEADER_SIZE));
    check(word_at(reply, 0) == q.header.id);
    check((word_at(reply, 2) & DNS_FLAG_QR) != 0);
    check((word_at(reply, 2) & DNS_FLAG_AD) == 0);
    check((word_at(reply, 2) & DNS_FLAG_RA) != 0);
    // Fell back to the error reply (no room, a name that cannot be encoded, a question
    // section the cut would break); in its header form it may hold no question.
    if (reply.size() == refused.size() && std::memcmp(reply.data(), refused.data(), reply.size()) == 0) return;
    check(word_at(reply, 4) == q.header.qdcount);
    check((word_at(reply, 2) & ~(DNS_FLAG_QR | DNS_FLAG_AD | DNS_FLAG_RA)) ==
          (q.header.flags & ~(DNS_FLAG_QR | DNS_FLAG_AD | DNS_FLAG_RA)));
    check(word_at(reply, 8) == 0 && word_at(reply, 10) == (q.edns.present ? 1 : 0));
    if (q.edns.present) {
        // nubrik's own OPT record ends the reply: size 1232, version 0, the DO bit, no options.
        check(reply.size() >= DNS_HEADER_SIZE + DNS_OPT_RECORD_SIZE);
        const std::uint8_t opt[] = {0, 0, 41, 0x04, 0xD0, 0, 0, static_cast<std::uint8_t>(q.edns.dnssec_ok ? 0x80 : 0),
                                    0, 0, 0};
        check(std::memcmp(reply.data() + reply.size() - DNS_OPT_RECORD_SIZE, opt, sizeof opt) == 0);
        check(dns_read_edns(reply).present == 1);
        reply = reply.first(reply.size() - DNS_OPT_RECORD_SIZE);
    }
    const std::uint16_t ancount = word_at(reply, 6);
    check(ancount <= 1);
    check(dns_question_matches(kept, reply) == 1);

    dns_question again;
    fill_stale(&again);
    check(dns_decode_question(reply, &again) == 0);
    check(terminated(again.name) && terminated(again.address));
    check(again.type == q.type && again.qclass == q.qclass);
    check(std::strcmp(again.name, q.name) == 0);
    check(std::strcmp(again.address, q.address) == 0);

    // The reply is the query up to the end of its questions, as received, then the one
    // record (if any): C0 0C, type, class 1, TTL 10000, RDLENGTH and the data.
    int end = DNS_HEADER_SIZE;
    for (unsigned i = 0; i < q.header.qdcount; ++i) {
        char text[DNS_RR_NAME_SIZE];
        end = dns_decode_name(reply, end, text);
        check(end > 0);
        end += 4;
        check(static_cast<std::size_t>(end) <= reply.size());
    }
    const auto section_end = static_cast<std::size_t>(end);
    check(std::memcmp(reply.data() + DNS_HEADER_SIZE, kept.data() + DNS_HEADER_SIZE,
                      section_end - DNS_HEADER_SIZE) == 0);
    char text[INET6_ADDRSTRLEN];
    const bool fits = found.size() < sizeof text;
    if (fits) {
        std::memcpy(text, found.data(), found.size());
        text[found.size()] = '\0';
    }
    in_addr expected{};
    const bool is_address = fits && found.size() < DNS_IP_SIZE && inet_pton(AF_INET, text, &expected) == 1;
    in6_addr expected6{};
    const bool is_address6 = fits && inet_pton(AF_INET6, text, &expected6) == 1;
    if (ancount == 0) {
        // No record: another type, or text that is no address of the question's family.
        check(q.type != DNS_TYPE_PTR && (q.type != DNS_TYPE_A || !is_address) &&
              (q.type != DNS_TYPE_AAAA || !is_address6));
        check(reply.size() == section_end);
        return;
    }
    check(q.type == DNS_TYPE_A || q.type == DNS_TYPE_AAAA || q.type == DNS_TYPE_PTR);
    check(reply.size() >= section_end + 12);
    const std::uint8_t head[] = {0xC0, 0x0C, static_cast<std::uint8_t>(q.type >> 8), static_cast<std::uint8_t>(q.type),
                                 0, 1, 0, 0, 0x27, 0x10};
    check(std::memcmp(reply.data() + section_end, head, sizeof head) == 0);
    const std::size_t rdlength = word_at(reply, section_end + 10);
    check(section_end + 12 + rdlength == reply.size());
    if (q.type == DNS_TYPE_A) {
        check(is_address && rdlength == 4);
        check(std::memcmp(reply.data() + section_end + 12, &expected.s_addr, 4) == 0);
        // The reader of upstream answers finds the same address in it.
        char ip[DNS_IP_SIZE];
        char expected_text[INET_ADDRSTRLEN];
        check(inet_ntop(AF_INET, &expected, expected_text, sizeof expected_text) != nullptr);
        check(dns_answer_address(reply, ip) == 1 && std::strcmp(ip, expected_text) == 0);
    } else if (q.type == DNS_TYPE_AAAA) {
        check(is_address6 && rdlength == 16);
        check(std::memcmp(reply.data() + section_end + 12, expected6.s6_addr, 16) == 0);
        char ip[INET6_ADDRSTRLEN];
        char expected_text[INET6_ADDRSTRLEN];
        check(inet_ntop(AF_INET6, &expected6, expected_text, sizeof expected_text) != nullptr);
        check(dns_answer_address6(reply, ip) == 1 && std::strcmp(ip, expected_text) == 0);
    } else {
        // The host name, whole and uncompressed, as the cache gave it (a trailing dot aside).
        char name[DNS_RR_NAME_SIZE];
        check(dns_decode_name(reply, static_cast<int>(section_end + 12), name) == static_cast<int>(reply.size()));
        std::string_view wanted = found;
        if (!wanted.empty() && wanted.back() == '.') wanted.remove_suffix(1);
        check(wanted == name);
        for (std::size_t i = section_end + 12; i < reply.size(); i += 1u + reply[i]) check(reply[i] < 64);
    }
}

// What a cache hit gives: a text chosen by the input, so that the answer paths see good
// and bad addresses and names alike.
std::string_view cache_text(const dns_question& q, std::span<const std::uint8_t> data) {
    static constexpr const char* addresses[] = {"10.0.0.1", "255.255.255.255", "", "::1", "1.2.3", "01.2.3.4",
                                                "1.2.3.4 ", "0.0.0.0", "1.2.3.4.5", "123456789012345678901",
                                                "fd00::1", "2001:db8::1:0:0:1", "::ffff:1.2.3.4", "fe80::1%lo",
                                                "1::2::3", "1234:5678:9abc:def0:1234:5678:192.168.100.200"};
    const std::uint8_t pick = data.empty() ? 0 : data.back();
    if (q.type != DNS_TYPE_PTR) return addresses[pick % std::size(addresses)];
    // The host name: the tail of the input as text, up to a name field's width and, as
    // text from the cache's zero-terminated field, up to its first zero byte.
    const std::size_t len = std::min<std::size_t>(data.size() / 2, DNS_NAME_SIZE);
    const std::string_view tail{reinterpret_cast<const char*>(data.data() + data.size() - len), len};
    return tail.substr(0, tail.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    config.daemon = 1;  // no debug log destination: decoding is not about log lines
    // "Lotsa answers" goes to stdout; keep it out of the fuzzer's output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copied so that a read past the datagram is caught by the sanitizers at its end.
    const std::vector<std::uint8_t> whole(data, data + size);
    const std::span<const std::uint8_t> message{whole};
    const std::span<const std::uint8_t> kept = message.first(std::min<std::size_t>(size, DNS_PACKET_SIZE));

    static dns_question q, cut;
    fill_stale(&q);
    const int rc = dns_decode_question(message, &q);
    check(rc == 0 || rc == -1 || rc == -2);
    check(terminated(q.name) && terminated(q.address));
    check(size == 0 || std::memcmp(whole.data(), data, size) == 0);  // decoding never writes the datagram
    if (rc != 0) {
        check(q.name[0] == '\0' && q.address[0] == '\0');
    }
    if (rc == -2) check(q.header.qdcount > 0);
    if (size < static_cast<std::size_t>(DNS_HEADER_SIZE)) {
        check(rc == -1 && q.header.id == 0 && q.header.qdcount == 0 && q.type == 0);
        return 0;
    }
    check(q.header.id == word_at(message, 0) && q.header.flags == word_at(message, 2) &&
          q.header.qdcount == word_at(message, 4) && q.header.ancount == word_at(message, 6));
    // Only the first 512 bytes count: their decode is the same.
    fill_stale(&cut);
    check(dns_decode_question(kept, &cut) == rc);
    check(same_question(q, cut));
    const std::vector<std::uint8_t> refused = check_error_reply(message, kept, q);
    if (rc != 0) return 0;
    // (A header reply leaves out a question section it cannot keep whole.)
    if (word_at(refused, 4) != 0) check(dns_question_matches(kept, refused) == 1);

    if (q.type == DNS_TYPE_PTR) {
        // The address is the name with its first four labels reversed, and the key its start.
        char reversed[DNS_RR_NAME_SIZE];
        std::memcpy(reversed, q.name, sizeof reversed);
        dns_reverse_ptr_name(reversed);
        check(std::strcmp(reversed, q.address) == 0);
        char key_buffer[DNS_IP_SIZE];
        const std::string_view key = dns_ptr_key(q, key_buffer);
        check(key.size() < DNS_IP_SIZE && std::string_view(q.address).substr(0, key.size()) == key);
        check(key.size() == std::min<std::size_t>(std::strlen(q.address), DNS_IP_SIZE - 1));
        // Under ip6.arpa: an address exactly when the name is 32 labels of one hexadecimal
        // digit each, and then the one whose nibbles they are.
        char key6_buffer[DNS_IP6_TEXT_SIZE];
        const std::string_view key6 = dns_ptr6_key(q, key6_buffer);
        const std::string_view name(q.name);
        bool nibbles = name.size() == 72 && dns_is_ip6_ptr_name(name);
        for (std::size_t i = 0; nibbles && i < 64; i += 2)
            nibbles = std::isxdigit(static_cast<unsigned char>(name[i])) != 0 && name[i + 1] == '.';
        check(nibbles == !key6.empty());
        if (nibbles) {
            in6_addr a{};
            check(inet_pton(AF_INET6, key6_buffer, &a) == 1);
            for (int i = 0; i < 32; ++i) {
                const int nibble = (i % 2 == 0) ? a.s6_addr[15 - i / 2] & 0xF : a.s6_addr[15 - i / 2] >> 4;
                check(std::tolower(static_cast<unsigned char>(name[static_cast<std::size_t>(2 * i)])) ==
                      "0123456789abcdef"[nibble]);
            }
        }
    } else {
        check(q.address[0] == '\0');
    }

    // Every name that decodes also encodes back to a name that decodes to itself, unless
    // its labels cannot carry it (dots or nothing inside a label, over 63 or 255 bytes).
    std::uint8_t encoded[DNS_PACKET_SIZE];
    const int n = dns_encode_name(q.name, encoded);
    if (n > 0) {
        check(n <= 255);
        char round[DNS_RR_NAME_SIZE];
        check(dns_decode_name({encoded, static_cast<std::size_t>(n)}, 0, round) == n);
        check(std::strcmp(round, q.name) == 0);
    }

    check_answer_reply(message, kept, q, cache_text(q, message), refused);
    return 0;
}
