// Feeds arbitrary bytes, as a whole datagram of any length, to the two readers of upstream
// answers and checks what the forwarding path relies on:
//
// - an address that dns_answer_address returns is a dotted quad, and nothing is returned
//   for a question name without a text form (the decoder's -2);
// - a message whose question dns_decode_question accepts matches itself as query and
//   answer;
// - the match is symmetric, and (like the address) blind to the case of A-Z in the
//   question name;
// - a cut of the message reads only what is left (the sanitizers watch) and agrees with
//   the whole on what it already holds.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "conf/config.h"
#include "dns/dns_name.h"
#include "dns/dns_message.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// 1 and a dotted quad that reads back as the same text, or 0 and an empty text.
int checked_address(std::span<const std::uint8_t> message, char (&ip)[DNS_IP_SIZE]) {
    std::memset(ip, 'x', sizeof ip);
    const int rc = dns_answer_address(message, ip);
    check(rc == 0 || rc == 1);
    check(std::memchr(ip, '\0', sizeof ip) != nullptr);
    if (rc == 0) {
        check(ip[0] == '\0');
        return 0;
    }
    in_addr a{};
    check(inet_pton(AF_INET, ip, &a) == 1);
    char back[INET_ADDRSTRLEN];
    check(inet_ntop(AF_INET, &a, back, sizeof back) != nullptr);
    check(std::strcmp(back, ip) == 0);
    return 1;
}

// Swaps the case of every A-Z letter in the first question's name, when that name is
// written out at offset 12 without pointers. Returns whether the address must stay the
// same as well: not when some byte pair of the message could be a pointer into the
// name's label bytes, since a walk that lands there reads them as lengths or pointers.
struct swap_result {
    bool swapped;
    bool address_unchanged;
};
// The same for the AAAA reader: 1 and canonical IPv6 text, or 0 and an empty text.
int checked_address6(std::span<const std::uint8_t> message, char (&ip)[INET6_ADDRSTRLEN]) {
    std::memset(ip, 'x', sizeof ip);
    const int rc = dns_answer_address6(message, ip);
    check(rc == 0 || rc == 1);
    check(std::memchr(ip, '\0', sizeof ip) != nullptr);
    if (rc == 0) {
        check(ip[0] == '\0');
        return 0;
    }
    in6_addr a{};
    check(inet_pton(AF_INET6, ip, &a) == 1);
    char back[INET6_ADDRSTRLEN];
    check(inet_ntop(AF_INET6, &a, back, sizeof back) != nullptr);
    check(std::strcmp(back, ip) == 0);
    return 1;
}

swap_result swap_question_case(std::vector<std::uint8_t>& message) {
    std::vector<std::size_t> letters;
    std::size_t octets = 0;
    const int end = dns_walk_name(message, DNS_HEADER_SIZE, [&](std::span<const std::uint8_t> label) {
        const auto at = static_cast<std::size_t>(label.data() - message.data());
        for (std::size_t i = 0; i < label.size(); ++i) {
            const std::uint8_t c = label[i];
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters.push_back(at + i);
        }
        octets += 1 + label.size();
        return true;
    });
    if (end < 0 || static_cast<std::size_t>(end) != DNS_HEADER_SIZE + octets + 1) return {false, false};

    // Positions of the name that hold a length byte: a walk may land on those.
    std::vector<bool> length_byte(static_cast<std::size_t>(end), false);
    for (std::size_t at = DNS_HEADER_SIZE; at < static_cast<std::size_t>(end); at += 1 + message[at]) length_byte[at] = true;
    bool into_labels = false;
    for (std::size_t i = 0; i + 1 < message.size() && !into_labels; ++i) {
        if (message[i] < 64) continue;
        const std::size_t target = std::size_t{message[i] & 0x3Fu} << 8 | message[i + 1];
        into_labels = target > DNS_HEADER_SIZE && target < static_cast<std::size_t>(end) && !length_byte[target];
    }
    for (const std::size_t i : letters) message[i] ^= 0x20;
    return {true, !into_labels};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    config.daemon = 1;  // no debug log destination
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();  // "Lotsa answers"
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copied so that a read past the input is caught by the sanitizers at its end.
    const std::vector<std::uint8_t> whole(data, data + size);
    const std::span<const std::uint8_t> message{whole};

    char ip[DNS_IP_SIZE];
    const int has_address = checked_address(message, ip);
    char ip6[INET6_ADDRSTRLEN];
    const int has_address6 = checked_address6(message, ip6);
    const int self = dns_question_matches(message, message);
    check(self == 0 || self == 1);

    // The decoder reads the first 512 bytes; the first question, when it decodes, lies
    // inside them, so the whole datagram matches itself.
    int decoded = -1;
    if (size >= static_cast<std::size_t>(DNS_HEADER_SIZE)) {
        static dns_question q;
        std::memset(static_cast<void*>(&q), 0xA5, sizeof q);
        const std::size_t kept = std::min<std::size_t>(size, DNS_PACKET_SIZE);
        decoded = dns_decode_question(message, &q);
        check(decoded == 0 || decoded == -1 || decoded == -2);
        if (decoded == 0) {
            check(self == 1);
            check(dns_question_matches(message.first(kept), message) == 1);
        }
        if (decoded == -2) check(has_address == 0 && has_address6 == 0);
        // An address is only ever given under a question the decoder would take: one
        // whose name lies in the message and has a text form.
        if ((has_address == 1 || has_address6 == 1) && kept == size) check(decoded == 0);
    }

    // The case of A-Z in the question name changes neither the match nor the address.
    std::vector<std::uint8_t> swapped = whole;
    const swap_result swap = swap_question_case(swapped);
    if (swap.swapped) {
        check(dns_question_matches(message, swapped) == self);
        check(dns_question_matches(swapped, message) == self);
        char swapped_ip[DNS_IP_SIZE];
        const int swapped_address = checked_address(swapped, swapped_ip);
        if (swap.address_unchanged) {
            check(swapped_address == has_address);
            check(std::strcmp(swapped_ip, ip) == 0);
        }
    }

    // Two messages from one input: the match is symmetric, and a match means the same
    // question count.
    if (size > 0) {
        const std::size_t split = std::min<std::size_t>(data[0], size - 1) + 1;
        const auto first = message.first(split);
        const auto second = message.subspan(split);
        const int forward = dns_question_matches(first, second);
        check(forward == dns_question_matches(second, first));
        if (forward == 1) check(first[4] == second[4] && first[5] == second[5]);
    }

    // A cut of the datagram reads only what is left of it, and the bytes behind the cut
    // cannot take back what the cut already shows: a question that lies inside it, or an
    // address found before the cut.
    for (const std::size_t len : {size / 2, size > 0 ? size - 1 : 0}) {
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(len));
        char cut_ip[DNS_IP_SIZE];
        if (checked_address(cut, cut_ip) == 1) check(has_address == 1 && std::strcmp(cut_ip, ip) == 0);
        char cut_ip6[INET6_ADDRSTRLEN];
        if (checked_address6(cut, cut_ip6) == 1) check(has_address6 == 1 && std::strcmp(cut_ip6, ip6) == 0);
        if (dns_question_matches(cut, cut) == 1 && len >= static_cast<std::size_t>(DNS_HEADER_SIZE)) check(self == 1);
    }
    return 0;
}
