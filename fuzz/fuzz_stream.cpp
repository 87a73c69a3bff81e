// Feeds arbitrary bytes to the TCP stream reader as a client's stream, in pieces whose
// sizes the input's first bytes choose, and checks that the messages it hands out are
// exactly those a reading of the whole stream at once gives, in order: every length
// prefix honoured, nothing read past what arrived, a length below 12 stopping the stream
// for good, nothing complete left behind, and each message framed again giving back its
// bytes. Each message is then decoded as the server decodes a TCP query.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "dns/dns_message.h"
#include "dns/dns_stream.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The messages of a whole stream, and whether it stops at a length below 12.
struct whole_reading {
    std::vector<std::vector<std::uint8_t>> messages;
    bool too_short = false;
};

whole_reading read_whole(std::span<const std::uint8_t> stream) {
    whole_reading r;
    std::size_t at = 0;
    while (stream.size() - at >= 2) {
        const std::size_t len = static_cast<std::size_t>(stream[at] << 8 | stream[at + 1]);
        if (len < static_cast<std::size_t>(DNS_HEADER_SIZE)) {
            r.too_short = true;
            break;
        }
        if (stream.size() - at - 2 < len) break;
        r.messages.emplace_back(stream.begin() + static_cast<long>(at + 2), stream.begin() + static_cast<long>(at + 2 + len));
        at += 2 + len;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "Lotsa answers" goes to stdout; keep it out of the fuzzer's output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Two bytes choose the split: a piece size, and how it changes from piece to piece.
    const std::size_t first_piece = data[0] % 64 + 1;
    const std::size_t step = data[1] % 8;
    const std::vector<std::uint8_t> stream(data + 2, data + size);
    const whole_reading want = read_whole(stream);

    dns_stream_reader reader;
    std::vector<std::vector<std::uint8_t>> got;
    bool too_short = false;
    std::size_t at = 0;
    std::size_t piece = first_piece;
    while (at < stream.size() && !too_short) {
        const std::size_t n = std::min(piece, stream.size() - at);
        const std::span<std::uint8_t> room = reader.space(n);
        check(room.size() >= n);
        std::memcpy(room.data(), stream.data() + at, n);
        reader.filled(n);
        at += n;
        piece = (piece + step) % 300 + 1;
        for (;;) {
            std::span<const std::uint8_t> message;
            const auto r = reader.next(&message);
            if (r == dns_stream_reader::result::none) break;
            if (r == dns_stream_reader::result::too_short) {
                too_short = true;
                // It stays so.
                check(reader.next(&message) == dns_stream_reader::result::too_short);
                break;
            }
            check(message.size() >= static_cast<std::size_t>(DNS_HEADER_SIZE));
            got.emplace_back(message.begin(), message.end());
            dns_question q;
            const int rc = dns_decode_question(message, &q);
            check(rc == 0 || rc == -1 || rc == -2);
            check(q.message_size == message.size());
        }
        if (!too_short) {
            check(!reader.complete());
            reader.compact();
        }
    }
    check(too_short == want.too_short);
    check(got == want.messages);
    if (!too_short) {
        // What is left is the start of a message that never completed.
        std::size_t used = 0;
        for (const auto& m : got) used += 2 + m.size();
        check(reader.pending() == stream.size() - used);
        check(reader.partial() == (reader.pending() > 0));
    }
    // Framing a message again gives back its bytes behind their length.
    std::vector<std::uint8_t> framed;
    for (const auto& m : got) check(dns_stream_frame(m, framed));
    check(read_whole(framed).messages == got);
    return 0;
}
