// The wire cursors: big-endian access, and the sticky failure that makes every access
// past the end a no-op returning 0.
#include "dns/wire.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(WireReader, ReadsBigEndianWordsInOrder) {
    const std::array<std::uint8_t, 8> data{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    wire_reader in{data};
    EXPECT_EQ(in.u8(), 0x12);
    EXPECT_EQ(in.u16(), 0x3456);
    EXPECT_EQ(in.u32(), 0x789ABCDEu);
    EXPECT_EQ(in.position(), 7u);
    EXPECT_EQ(in.remaining(), 1u);
    EXPECT_TRUE(in.ok());
}

TEST(WireReader, FailureIsStickyAndMovesNothing) {
    const std::array<std::uint8_t, 3> data{1, 2, 3};
    wire_reader in{data};
    EXPECT_EQ(in.u16(), 0x0102);
    EXPECT_EQ(in.u16(), 0);  // one byte left: does not fit
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(in.position(), 2u);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(in.u8(), 0);  // would fit, but the cursor has failed
    EXPECT_EQ(in.position(), 2u);
    EXPECT_TRUE(in.take_bytes(1).empty());
}

TEST(WireReader, LengthsNearTheLimitsDoNotWrapAround) {
    const std::array<std::uint8_t, 4> data{1, 2, 3, 4};
    struct row {
        const char* name;
        std::size_t skip;
        bool ok;
    };
    // From position 1: a check written as pos + len > size would pass SIZE_MAX (it wraps).
    for (const row& r : {row{"the rest", 3, true}, row{"one more", 4, false}, row{"huge", SIZE_MAX, false},
                         row{"huge minus one", SIZE_MAX - 1, false}}) {
        wire_reader in{data};
        in.u8();
        in.skip(r.skip);
        EXPECT_EQ(in.ok(), r.ok) << r.name;
        std::array<std::uint8_t, 4> out{};
        wire_writer w{out, 1};
        w.skip(r.skip);
        EXPECT_EQ(w.ok(), r.ok) << r.name;
    }
}

TEST(WireReader, SeekInsideAndPastTheEnd) {
    const std::array<std::uint8_t, 4> data{9, 8, 7, 6};
    wire_reader in{data};
    in.seek(3);
    EXPECT_EQ(in.u8(), 6);
    in.seek(4);  // the end itself is a place; reading there fails
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.u8(), 0);
    EXPECT_FALSE(in.ok());

    wire_reader far{data};
    far.seek(5);
    EXPECT_FALSE(far.ok());
    EXPECT_FALSE(wire_reader(data, 5).ok());
}

TEST(WireReader, TakeBytesGivesAViewOfTheNextBytes) {
    const std::array<std::uint8_t, 5> data{1, 2, 3, 4, 5};
    wire_reader in{data, 1};
    const auto view = in.take_bytes(3);
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view[0], 2);
    EXPECT_EQ(view[2], 4);
    EXPECT_EQ(in.position(), 4u);
}

TEST(WireWriter, WritesBigEndianAndStopsAtTheEnd) {
    std::array<std::uint8_t, 8> buffer{};
    buffer.fill(0xEE);
    wire_writer out{std::span{buffer}.first(7)};
    out.u16(0xC00C);
    out.u32(0x00002710);
    EXPECT_EQ(out.position(), 6u);
    out.u16(0x0102);  // one byte left: nothing is written
    EXPECT_FALSE(out.ok());
    out.u8(0x55);
    EXPECT_EQ(out.position(), 6u);
    const std::array<std::uint8_t, 8> expected{0xC0, 0x0C, 0x00, 0x00, 0x27, 0x10, 0xEE, 0xEE};
    EXPECT_EQ(buffer, expected);
}

TEST(WireWriter, PutBytesAndCharsAreAllOrNothing) {
    std::array<std::uint8_t, 4> buffer{};
    wire_writer out{buffer};
    const std::array<std::uint8_t, 2> two{7, 8};
    out.put_bytes(two);
    out.put_chars(std::string_view{"abc"});  // three into two: refused whole
    EXPECT_FALSE(out.ok());
    const std::array<std::uint8_t, 4> expected{7, 8, 0, 0};
    EXPECT_EQ(buffer, expected);

    std::array<std::uint8_t, 4> room{};
    wire_writer fits{room, 1};
    fits.put_chars(std::string_view{"abc"});
    EXPECT_TRUE(fits.ok());
    EXPECT_EQ(room[3], 'c');
    fits.skip(1);
    EXPECT_FALSE(fits.ok());
}

}  // namespace
