// The two text copies: what lands in the field, and that nothing past it is written.
#include "base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// Fills each buffer beforehand, so that any byte written outside the expected range shows; no
// row's text contains it.
constexpr char untouched = '#';

struct row {
    const char* name;
    std::string text;
    // Must stay below the 32 bytes of the test buffers, or no guard byte is left.
    std::size_t width;         // the field, followed by a guard byte in the test buffer
    // At most width - 1 characters, as the terminator needs one: width 6 leaves "10.0.", which is
    // 5.
    std::string cut;           // what copy_text_cut leaves
    bool fits;                 // what copy_text_exact returns
};

const row rows[] = {
    {"short text", "host", 8, "host", true},
    {"empty text", "", 4, "", true},
    {"exactly width - 1", "abc", 4, "abc", true},
    {"exactly the width", "abcd", 4, "abc", false},
    {"longer than the width", "10.0.0.100.in-addr", 6, "10.0.", false},
    {"one-byte field", "x", 1, "", false},
    {"empty text into a one-byte field", "", 1, "", true},
    {"embedded zero is copied as a byte", std::string("a\0b", 3), 8, std::string("a\0b", 3), true},
};

TEST(CopyText, CutTruncatesAndTerminates) {
    for (const row& r : rows) {
        std::array<char, 32> buffer;
        buffer.fill(untouched);
        const std::size_t got = copy_text_cut(std::span{buffer}.first(r.width), r.text);
        EXPECT_EQ(got, r.cut.size()) << r.name;
        // Built with a length, so that the row with an embedded zero is compared whole.
        EXPECT_EQ(std::string(buffer.data(), got), r.cut) << r.name;
        EXPECT_EQ(buffer[got], '\0') << r.name;
        // Starts at the width, as bytes between the terminator and the field's end are not
        // checked.
        for (std::size_t i = r.width; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], untouched) << r.name << " byte " << i;
    }
}

TEST(CopyText, ExactRefusesWhatDoesNotFitAndLeavesTheFieldAlone) {
    for (const row& r : rows) {
        std::array<char, 32> buffer;
        buffer.fill(untouched);
        EXPECT_EQ(copy_text_exact(std::span{buffer}.first(r.width), r.text), r.fits) << r.name;
        if (r.fits) {
            EXPECT_EQ(std::string(buffer.data(), r.text.size()), r.text) << r.name;
            EXPECT_EQ(buffer[r.text.size()], '\0') << r.name;
        } else {
            // A refusal must not even write a terminator.
            for (std::size_t i = 0; i < r.width; ++i) ASSERT_EQ(buffer[i], untouched) << r.name << " byte " << i;
        }
        for (std::size_t i = r.width; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], untouched) << r.name << " byte " << i;
    }
}

// With no room for a terminator, even the empty text does not fit.
TEST(CopyText, EmptyFieldGetsNothing) {
    std::array<char, 1> guard{untouched};
    EXPECT_EQ(copy_text_cut(std::span{guard}.first(0), "abc"), 0u);
    EXPECT_FALSE(copy_text_exact(std::span{guard}.first(0), ""));
    EXPECT_EQ(guard[0], untouched);
}

// Source and destination overlap, shifted by two bytes, so the copy has to cope with overlap as
// memmove does. The view takes its length, 8, before the copy overwrites the text.
TEST(CopyText, SourceInsideTheDestination) {
    char field[16];
    std::strcpy(field, "xxhost.lan");
    EXPECT_EQ(copy_text_cut(field, std::string_view{field + 2}), 8u);
    EXPECT_STREQ(field, "host.lan");
    std::strcpy(field, "xxhost.lan");
    EXPECT_TRUE(copy_text_exact(field, std::string_view{field + 2}));
    EXPECT_STREQ(field, "host.lan");
}

}  // namespace
