// The name walker: labels handed out in order across pointers, the extent it returns, the
// rules that make a name malformed, and the label-wise comparison built on it.
#include "dns/dns_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The labels of the name at pos, as strings, and the walker's result in *end.
std::vector<std::string> labels_at(const bytes& msg, int pos, int* end) {
    std::vector<std::string> out;
    *end = dns_walk_name(msg, pos, [&](std::span<const std::uint8_t> label) {
        out.emplace_back(label.begin(), label.end());
        return true;
    });
    return out;
}

bytes at_12(const bytes& name_bytes) {
    bytes msg = header(0, 1, 0);
    append(msg, name_bytes);
    return msg;
}

TEST(NameWalker, LabelsInOrderAcrossPointers) {
    struct row {
        const char* name;
        bytes msg;
        int pos;
        int end;
        std::vector<std::string> labels;
    };
    bytes pointer_after_labels = query_a;  // ftp.example.com at 12, example.com at 16
    append(pointer_after_labels, hex("03 77 77 77 C0 10"));
    const row rows[] = {
        {"plain labels", query_a, 12, 29, {"ftp", "example", "com"}},
        {"root", at_12(hex("00")), 12, 13, {}},
        {"labels then a pointer", pointer_after_labels, 33, 39, {"www", "example", "com"}},
        {"pointer first", at_12(hex("C0 0E 01 61 01 62 00")), 12, 14, {"a", "b"}},
        {"chain of pointers", at_12(hex("C0 0E C0 10 01 61 00")), 12, 14, {"a"}},
        {"zero byte and dot stay inside their label", at_12(hex("03 61 00 62 03 63 2E 64 00")), 12, 21,
         {std::string("a\0b", 3), "c.d"}},
        // Malformed: the labels before the fault are handed out, the result is -1.
        {"pointer into the header", at_12(hex("01 61 C0 0B")), 12, -1, {"a"}},
        {"pointer loop", at_12(hex("01 61 C0 0C")), 12, -1, {}},  // labels until a limit
        {"label past the end", at_12(hex("01 61 05 62")), 12, -1, {"a"}},
        {"pointer cut", at_12(hex("01 61 C0")), 12, -1, {"a"}},
        {"no final zero", at_12(hex("01 61")), 12, -1, {"a"}},
        {"start past the end", query_a, 33, -1, {}},
        {"negative start", query_a, -1, -1, {}},
    };
    for (const row& r : rows) {
        int end = 0;
        const std::vector<std::string> got = labels_at(r.msg, r.pos, &end);
        EXPECT_EQ(end, r.end) << r.name;
        if (std::string(r.name) != "pointer loop") {
            EXPECT_EQ(got, r.labels) << r.name;
        } else {
            EXPECT_FALSE(got.empty()) << r.name;
            for (const std::string& label : got) EXPECT_EQ(label, "a") << r.name;
        }
        EXPECT_EQ(dns_name_end(r.msg, r.pos), r.end) << r.name;
    }
}

TEST(NameWalker, WireLimitIs255Octets) {
    // Built from one-byte labels: n labels take 2n + 1 octets with the final zero.
    for (const int n : {126, 127, 128}) {
        bytes name;
        for (int i = 0; i < n; ++i) append(name, hex("01 78"));
        name.push_back(0);
        int end = 0;
        const std::vector<std::string> got = labels_at(at_12(name), 12, &end);
        EXPECT_EQ(end, 2 * n + 1 <= 255 ? 12 + 2 * n + 1 : -1) << n << " labels";
        // The label that would leave no room for the final zero is never handed out.
        EXPECT_EQ(got.size(), static_cast<std::size_t>(std::min(n, 127))) << n << " labels";
    }
}

TEST(NameWalker, AtMost255PointersAreFollowed) {
    // A chain of pointers from offset 12, each to the next two bytes, then the label "a".
    for (const int pointers : {255, 256}) {
        bytes msg = header(0, 1, 0);
        for (int i = 0; i < pointers; ++i) append16(msg, 0xC000u | static_cast<unsigned>(msg.size() + 2));
        append(msg, hex("01 61 00"));
        int end = 0;
        const std::vector<std::string> got = labels_at(msg, 12, &end);
        EXPECT_EQ(end, pointers <= 255 ? 14 : -1) << pointers << " pointers";
        EXPECT_EQ(got, pointers <= 255 ? std::vector<std::string>{"a"} : std::vector<std::string>{}) << pointers;
    }
}

TEST(NameWalker, CallerCanGiveUp) {
    int seen = 0;
    EXPECT_EQ(dns_walk_name(query_a, 12, [&](std::span<const std::uint8_t>) { return ++seen < 2; }), -1);
    EXPECT_EQ(seen, 2);
}

TEST(NameWalker, AfterTheEndEveryCallSaysSo) {
    dns_name_walker walker{query_a, 12};
    std::span<const std::uint8_t> label;
    int count = 0;
    while (walker.next(&label)) ++count;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(walker.end(), 29);
    EXPECT_FALSE(walker.next(&label));
    EXPECT_EQ(walker.end(), 29);
}

TEST(LabelTextForm, ZeroBytesAndDotsHaveNone) {
    struct row {
        bytes label;
        bool text;
    };
    for (const row& r : {row{hex("61 62"), true}, row{hex("00"), false}, row{hex("61 00 62"), false}, row{hex("2E"), false},
                         row{hex("61 2E"), false}, row{hex("0A 20 7F FF"), true}}) {
        EXPECT_EQ(dns_label_has_text_form(r.label), r.text) << to_hex(r.label.data(), r.label.size());
    }
}

TEST(NamesEqual, LabelByLabelIgnoringTheCaseOfAToZOnly) {
    struct row {
        const char* name;
        bytes a;  // name bytes at offset 12 of one message
        bytes b;  // and of another
        bool equal;
    };
    const row rows[] = {
        {"same", wire_name("www.lan"), wire_name("www.lan"), true},
        {"case of A-Z", wire_name("WwW.LaN"), wire_name("wWw.lAn"), true},
        {"root and root", hex("00"), hex("00"), true},
        {"[ is not {", wire_name("a[.lan"), wire_name("a{.lan"), false},
        {"@ is not `", wire_name("@.lan"), wire_name("`.lan"), false},
        {"other bytes with 0x20 apart", hex("01 C1 00"), hex("01 E1 00"), false},
        {"dot inside a label is no boundary", hex("03 61 2E 62 00"), wire_name("a.b"), false},
        {"longer name", wire_name("www.lan"), wire_name("www.lan.x"), false},
        {"shorter label", wire_name("ww.lan"), wire_name("www.lan"), false},
        {"compressed and plain", hex("C0 0E 03 77 77 77 03 6C 61 6E 00"), wire_name("www.lan"), true},
        {"malformed both the same", hex("C0 0C"), hex("C0 0C"), false},
        {"malformed after equal labels", hex("03 77 77 77 05 61"), hex("03 77 77 77 05 61"), false},
    };
    for (const row& r : rows) {
        const bytes a = at_12(r.a), b = at_12(r.b);
        EXPECT_EQ(dns_names_equal(a, 12, b, 12), r.equal) << r.name;
        EXPECT_EQ(dns_names_equal(b, 12, a, 12), r.equal) << r.name << " (swapped)";
    }
}

}  // namespace
