// The TCP stream reader: messages split at any byte, pipelined behind each other, and the
// lengths that end a stream.
#include <gtest/gtest.h>

#include "dns/dns_stream.h"
#include "support/test_support.h"

namespace {

bytes framed(const bytes& message) {
    bytes out;
    EXPECT_TRUE(dns_stream_frame(message, out));
    return out;
}

// Feeds stream in pieces of `piece` bytes; returns the messages handed out and whether
// the reader reported a length below 12.
std::pair<std::vector<bytes>, bool> feed(dns_stream_reader& reader, const bytes& stream, std::size_t piece) {
    std::vector<bytes> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        std::memcpy(reader.space(n).data(), stream.data() + at, n);
        reader.filled(n);
        std::span<const std::uint8_t> message;
        for (;;) {
            const auto r = reader.next(&message);
            if (r == dns_stream_reader::result::too_short) return {got, true};
            if (r == dns_stream_reader::result::none) break;
            got.emplace_back(message.begin(), message.end());
        }
        reader.compact();
    }
    return {got, false};
}

TEST(StreamReader, SplitsAndPipelines) {
    bytes second = query_ptr;
    bytes big = query_a;
    big[11] = 1;
    append(big, record_bytes(hex("00"), 16, bytes(3000, 0x61)));
    bytes stream = framed(query_a);
    append(stream, framed(second));
    append(stream, framed(big));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{35}, stream.size()}) {
        dns_stream_reader reader;
        const auto [got, short_length] = feed(reader, stream, piece);
        EXPECT_FALSE(short_length) << piece;
        ASSERT_EQ(got.size(), 3u) << piece;
        EXPECT_EQ(got[0], query_a) << piece;
        EXPECT_EQ(got[1], second) << piece;
        EXPECT_EQ(got[2], big) << piece;
        EXPECT_FALSE(reader.partial()) << piece;
        EXPECT_EQ(reader.pending(), 0u) << piece;
    }
}

TEST(StreamReader, IncompleteAndTooShort) {
    // A lone length byte, then a message cut one byte short: held, not handed out.
    dns_stream_reader reader;
    bytes cut = framed(query_a);
    cut.pop_back();
    auto [got, short_length] = feed(reader, cut, 1);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(short_length);
    EXPECT_TRUE(reader.partial());
    EXPECT_EQ(reader.pending(), cut.size());

    // Lengths 0 and 11 end the stream, also behind a good message; 12 is a message.
    for (const unsigned len : {0u, 11u}) {
        dns_stream_reader r;
        bytes stream = framed(query_a);
        append(stream, hex(len == 0 ? "00 00" : "00 0B"));
        append(stream, bytes(len, 0));
        const auto [messages, too_short] = feed(r, stream, stream.size());
        EXPECT_TRUE(too_short) << len;
        EXPECT_EQ(messages.size(), 1u) << len;
    }
    dns_stream_reader r;
    const auto [messages, too_short] = feed(r, framed(bytes(12, 0)), 14);
    EXPECT_FALSE(too_short);
    EXPECT_EQ(messages.size(), 1u);

    bytes out;
    EXPECT_FALSE(dns_stream_frame(bytes(65536, 0), out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
