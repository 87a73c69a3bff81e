// Decoding of received datagrams: names and their limits, the reversed PTR address, and
// the question of a query: ordinary ones, hostile names, truncated messages, names whose
// text would stand for another name, and the rules for malformed questions.
#include <gtest/gtest.h>

#include <string>

#include "dns/dns_message.h"
#include "support/test_support.h"

namespace {

// Decodes the name at pos of msg; the text goes to *text.
int decode_name_at(const bytes& msg, int pos, std::string* text, std::size_t capacity = DNS_RR_NAME_SIZE) {
    // The buffer starts full of 'x', so a zero found later must have been written by the decoder.
    // An untouched or unterminated buffer then fails the check below instead of passing on zeros
    // that were there from the start.
    std::vector<char> out(capacity, 'x');
    const int rc = dns_decode_name(msg, pos, out);
    EXPECT_NE(std::memchr(out.data(), '\0', out.size()), nullptr) << "output not terminated";
    *text = out.data();
    // The caller compares both results: the return code, and the text, which has to be empty after
    // a failure as well.
    return rc;
}

bytes message_with_name_at_12(const bytes& name_bytes) {
    // The header takes 12 bytes, so whatever is appended first starts at offset 12, which is 0x0C
    // in a pointer. The rows that hold pointers depend on this position.
    bytes msg = header(0x0100, 1, 0);
    append(msg, name_bytes);
    return msg;
}

// The text has count * (length + 1) - 1 characters and its wire form two octets more. labels(3,
// 63) gives 191 characters and 193 octets; a count of 0 gives an empty text.
std::string labels(int count, int length, char c = 'a') {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += '.';
        text += std::string(static_cast<std::size_t>(length), c);
    }
    return text;
}

// Three 63-byte labels at offset 12 (192 octets), then a pointer to `tail` right behind
// it, at offset 206.
bytes three_labels_then_pointer_to(const std::string& tail) {
    // The wire form is 193 octets. Without its final zero it fills 12 to 203, the pointer takes
    // 204 and 205, and the tail begins at 206, which is 0xCE. A change to the label count or
    // length moves the tail and needs a new pointer value.
    bytes out = wire_name(labels(3, 63));
    out.pop_back();  // the final zero gives way to the pointer
    append(out, hex("C0 CE"));
    append(out, wire_name(tail));
    return out;
}

// ---- dns_decode_name -------------------------------------------------------------------

TEST(DecodeName, NamesAndLimits) {
    struct row {
        const char* name;
        bytes name_bytes;  // placed at offset 12
        int rc;            // offset past the extent, or -1
        std::string text;
    };
    // The return code is 12 plus the octets the name takes up where it stands: 17 for
    // ftp.example.com, hence 29. With a pointer the extent ends right behind the first one,
    // however far the name goes on elsewhere, so "forward pointer" and "chain of pointers" both
    // give 14. The length limit is different: it counts the octets of the whole name, 192 + 63 =
    // 255 in the longest accepted pointer row.
    const row rows[] = {
        {"ftp.example.com", hex("03 66 74 70 07 65 78 61 6D 70 6C 65 03 63 6F 6D 00"), 29, "ftp.example.com"},
        {"root", hex("00"), 13, ""},
        {"bytes kept as they are", hex("03 41 2E 7A 00"), 17, "A.z"},
        {"63-byte label", wire_name(std::string(63, 'q')), 12 + 65, std::string(63, 'q')},
        // The wire form (length bytes, labels, final zero) is at most 255 octets.
        {"253 characters in 255 octets", wire_name(labels(3, 63) + "." + std::string(61, 'z')), 12 + 255,
         labels(3, 63) + "." + std::string(61, 'z')},
        {"127 one-byte labels: 255 octets", wire_name(labels(127, 1)), 12 + 255, labels(127, 1)},
        {"254 characters: 256 octets", wire_name(labels(3, 63) + "." + std::string(62, 'z')), -1, ""},
        {"four 63-byte labels: 257 octets", wire_name(labels(4, 63)), -1, ""},
        {"128 one-byte labels: 257 octets", wire_name(labels(128, 1)), -1, ""},
        {"129 labels", wire_name(labels(129, 1)), -1, ""},
        {"five 63-byte labels", wire_name(labels(5, 63)), -1, ""},
        // Octets reached through a pointer count too: 192 here, then a pointer to 206.
        {"labels and a pointer: 255 octets", three_labels_then_pointer_to(std::string(61, 'z')), 12 + 194, labels(3, 63) + "." + std::string(61, 'z')},
        {"labels and a pointer: 256 octets", three_labels_then_pointer_to(std::string(62, 'z')), -1, ""},
        // 0x40 is no label length: it starts a pointer, here to offset 0x61 past the end.
        {"64-byte label", wire_name(std::string(64, 'a')), -1, ""},
        {"label past the end", hex("05 61 62 63"), -1, ""},
        {"no terminating zero", hex("03 61 62 63"), -1, ""},
        {"pointer missing its second byte", hex("03 61 62 63 C0"), -1, ""},
        {"pointer past the end", hex("C0 40"), -1, ""},
        {"pointer to the end itself", hex("C0 0E"), -1, ""},
        {"pointer to itself", hex("C0 0C"), -1, ""},
        {"labels then a pointer back to them", hex("03 61 62 63 C0 0C"), -1, ""},
        {"pointer into the header", hex("C0 02"), -1, ""},
        {"forward pointer", hex("C0 0E 03 66 6F 6F 00"), 14, "foo"},
        {"chain of pointers", hex("C0 0E C0 10 01 61 00"), 14, "a"},
        {"01xxxxxx counts as a pointer too", hex("40 0E 01 62 00"), 14, "b"},
    };
    // Failing rows expect an empty text too, so labels copied before the error was found must not
    // remain in the output.
    for (const row& r : rows) {
        std::string text;
        EXPECT_EQ(decode_name_at(message_with_name_at_12(r.name_bytes), 12, &text), r.rc) << r.name;
        EXPECT_EQ(text, r.text) << r.name;
    }
}

// Each pointer leads to the other and no label is ever read, so the 255-octet limit alone cannot
// end this walk. The decoder needs a bound on the pointers themselves.
TEST(DecodeName, TwoPointersAtEachOtherEnd) {
    // 12: C0 0E, 14: C0 0C.
    std::string text;
    EXPECT_EQ(decode_name_at(message_with_name_at_12(hex("C0 0E C0 0C")), 12, &text), -1);
}

TEST(DecodeName, PointerAfterLabelsMovesSixBytes) {
    // The name is put behind a complete query, so decoding starts at the old end of the message
    // and the pointer reaches back into the question. Offset 16 is 12 plus the four octets of the
    // label "ftp".
    bytes msg = query_a;                    // ftp.example.com at 12, example.com at 16
    const int at = static_cast<int>(msg.size());
    append(msg, hex("03 66 74 70 C0 10"));  // ftp + pointer to example.com
    std::string text;
    // The extent is one length byte, three letters and two pointer bytes, 6 in all; the octets
    // read at offset 16 do not add to it.
    EXPECT_EQ(decode_name_at(msg, at, &text), at + 6);
    EXPECT_EQ(text, "ftp.example.com");
}

TEST(DecodeName, C1PointerCountsFrom256) {
    bytes msg = header(0, 1, 0);
    // The low six bits of the first byte are the high part of the offset: 0x01 * 256 + 0x05 = 261,
    // or 0x105. The padding below puts the name exactly there. If those bits were dropped, the
    // pointer would lead to offset 5, inside the header.
    append(msg, hex("C1 05"));
    msg.resize(0x105, 0);
    append(msg, hex("03 66 6F 6F 00"));
    std::string text;
    EXPECT_EQ(decode_name_at(msg, 12, &text), 14);
    EXPECT_EQ(text, "foo");
}

TEST(DecodeName, OutputCapacityIsRespected) {
    const bytes msg = query_a;
    std::string text;
    // The terminator counts against the capacity: 15 characters need 16 bytes. With one byte less
    // the call fails and gives an empty text, not a shortened name.
    EXPECT_EQ(decode_name_at(msg, 12, &text, 16), 29);  // 15 characters and the zero
    EXPECT_EQ(text, "ftp.example.com");
    EXPECT_EQ(decode_name_at(msg, 12, &text, 15), -1);
    EXPECT_EQ(text, "");
    // A start before the message or exactly at its end is refused; the last valid start is size -
    // 1.
    EXPECT_EQ(decode_name_at(msg, -1, &text), -1);
    EXPECT_EQ(decode_name_at(msg, static_cast<int>(msg.size()), &text), -1);
}

// ---- dns_reverse_ptr_name --------------------------------------------------------------

TEST(ReversePtrName, ReversesTheFirstFourLabels) {
    struct row {
        const char* text;
        const char* expected;
    };
    // The first four labels come out in reverse order, and everything from the fourth dot on is
    // dropped, whatever it says. Empty labels count as labels: "1..3.4." holds 1, nothing, 3 and
    // 4, which gives "4.3..1". The fourth dot is what matters, so "a.b.c.d." is reversed while
    // "a.b.c.d" is not.
    const row rows[] = {
        {"4.3.2.1.in-addr.arpa", "1.2.3.4"},
        {"1.0.0.10.in-addr.arpa", "10.0.0.1"},
        {"1..3.4.in-addr.arpa", "4.3..1"},
        {"a.b.c.d.", "d.c.b.a"},
        {"4.3.2.1.anything.else", "1.2.3.4"},
        {"....", "..."},
        // Fewer than four dots: left as it is.
        {"1.2.3", "1.2.3"},
        {"a.b.c.d", "a.b.c.d"},
        {"", ""},
        {"host", "host"},
    };
    for (const row& r : rows) {
        char buffer[DNS_RR_NAME_SIZE];
        // The function rewrites its argument in place, so each row works on a writable copy.
        std::strcpy(buffer, r.text);
        dns_reverse_ptr_name(buffer);
        EXPECT_STREQ(buffer, r.expected) << r.text;
    }
}

TEST(ReversePtrName, LongestTextAndUnterminatedBuffer) {
    char buffer[DNS_RR_NAME_SIZE];
    const std::string a(62, 'a'), b(62, 'b'), c(62, 'c'), d(62, 'd');
    // Four labels of 62 make 248 characters, three dots between them 251, and ".eee" brings the
    // text to 255. With its terminator it needs 256 bytes, and the reversed result is the 251
    // characters before the fourth dot.
    const std::string text = a + "." + b + "." + c + "." + d + ".eee";  // 255 characters
    ASSERT_EQ(text.size(), 255u);
    std::strcpy(buffer, text.c_str());
    dns_reverse_ptr_name(buffer);
    EXPECT_EQ(std::string(buffer), d + "." + c + "." + b + "." + a);

    // These eight bytes contain four dots, enough for a reversal, but no zero. The buffer has to
    // stay as it was, and memcmp compares it because it is not a C string.
    char unterminated[8];
    std::memcpy(unterminated, "1.2.3.4.", 8);
    dns_reverse_ptr_name(unterminated);
    EXPECT_EQ(std::memcmp(unterminated, "1.2.3.4.", 8), 0);
}

// ---- dns_decode_question ---------------------------------------------------------------

// True when text holds exactly expected and is terminated inside its field.
::testing::AssertionResult holds(const char (&field)[DNS_RR_NAME_SIZE], const std::string& expected) {
    // The parameter is a reference to the array, so sizeof gives the full field and not the size
    // of a pointer. The search for the zero comes first because std::string below would read past
    // an unterminated field.
    const void* end = std::memchr(field, '\0', sizeof field);
    if (end == nullptr) return ::testing::AssertionFailure() << "not terminated";
    if (std::string(field) != expected)
        return ::testing::AssertionFailure() << "holds \"" << field << "\", expected \"" << expected << "\"";
    return ::testing::AssertionSuccess();
}

TEST(DecodeQuestion, AQueryGivesTheQuestionName) {
    // 7 is not a code any test here expects, so a 0 afterwards shows that the call really set rc.
    int rc = 7;
    const dns_question q = decoded(query_a, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(q.header.id, 42);
    EXPECT_EQ(q.header.flags, 0x0100);
    EXPECT_EQ(q.header.qdcount, 1);
    EXPECT_EQ(q.header.ancount, 0);
    EXPECT_EQ(q.header.nscount, 0);
    EXPECT_EQ(q.header.arcount, 0);
    EXPECT_EQ(q.type, DNS_TYPE_A);
    EXPECT_EQ(q.qclass, DNS_CLASS_IN);
    EXPECT_TRUE(holds(q.name, "ftp.example.com"));
    EXPECT_TRUE(holds(q.address, ""));

    // Every header word lands in its own field, in host order.
    bytes odd = header(0xFEDC, 1, 0x0B0A, 0x0D0C, 0x0F0E);
    // The header helper fills in an id of its own, so the first two bytes are overwritten here,
    // high byte first. The header values other than the question count have two different bytes
    // each, so swapped bytes or swapped fields show up. QDCOUNT stays 1 because exactly one
    // question follows.
    odd[0] = 0xAB;
    odd[1] = 0xCD;
    append(odd, question_bytes("h.lan", 0x1234, 0x5678));
    const dns_question o = decoded(odd, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.header.id, 0xABCD);
    EXPECT_EQ(o.header.flags, 0xFEDC);
    EXPECT_EQ(o.header.ancount, 0x0B0A);
    EXPECT_EQ(o.header.nscount, 0x0D0C);
    EXPECT_EQ(o.header.arcount, 0x0F0E);
    EXPECT_EQ(o.type, 0x1234);
    EXPECT_EQ(o.qclass, 0x5678);
    EXPECT_TRUE(holds(o.name, "h.lan"));
}

TEST(DecodeQuestion, PtrQueryGivesTheReversedAddress) {
    struct row {
        bytes msg;
        const char* name;
        const char* address;
    };
    bytes ptr4321 = header(0x0100, 1, 0);
    append(ptr4321, question_bytes("4.3.2.1.in-addr.arpa", DNS_TYPE_PTR));
    for (const row& r : {row{query_ptr, "1.0.0.10.in-addr.arpa", "10.0.0.1"},
                         row{ptr4321, "4.3.2.1.in-addr.arpa", "1.2.3.4"}}) {
        // Success is 0 here, so rc starts at -1 and a call that leaves it alone fails the test.
        int rc = -1;
        const dns_question q = decoded(r.msg, &rc);
        EXPECT_EQ(rc, 0) << r.name;
        EXPECT_EQ(q.type, DNS_TYPE_PTR) << r.name;
        EXPECT_TRUE(holds(q.name, r.name));  // the question's name as it came
        EXPECT_TRUE(holds(q.address, r.address));
        // Both addresses are shorter than the key buffer, so the key equals the whole address. A
        // longer address is cut, as LongestNameFitsWholeAndTheLongPtrKeyIsCut shows.
        char key[DNS_IP_SIZE];
        EXPECT_EQ(dns_ptr_key(q, key), r.address) << r.name;
    }
}

TEST(DecodeQuestion, PtrNamesWithFewerThanFourDots) {
    bytes msg = header(0x0100, 1, 0);
    // With two dots there are no four labels to reverse, so the address is simply the same text as
    // the name, and the question still counts as good.
    append(msg, question_bytes("2.1.in-addr", DNS_TYPE_PTR));
    int rc = -1;
    const dns_question q = decoded(msg, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(holds(q.address, "2.1.in-addr"));
    EXPECT_TRUE(holds(q.name, "2.1.in-addr"));
}

TEST(DecodeQuestion, PtrQueryWithAnAnswerSectionUsesItsOwnQuestion) {
    // A PTR record owned by another name rides along: the lookup is still for the question.
    for (const bytes& owner : {wire_name("9.9.9.9.in-addr.arpa"), hex("C0 0C")}) {
        bytes msg = query_ptr;
        // ANCOUNT sits in bytes 6 and 7, high byte first, so changing the low byte is enough.
        msg[7] = 1;  // ANCOUNT 1
        append(msg, record_bytes(owner, DNS_TYPE_PTR, wire_name("other.lan")));
        int rc = -1;
        const dns_question q = decoded(msg, &rc);
        EXPECT_EQ(rc, 0) << to_hex(owner);
        EXPECT_EQ(q.header.ancount, 1);
        EXPECT_TRUE(holds(q.address, "10.0.0.1")) << to_hex(owner);
        EXPECT_TRUE(holds(q.name, "1.0.0.10.in-addr.arpa")) << to_hex(owner);
    }
}

TEST(DecodeQuestion, HeaderOnlyAndRootName) {
    int rc = -1;
    // With QDCOUNT 0 there is no question to read, and that is a success: the type, class and both
    // texts stay empty while the header is filled.
    const dns_question bare = decoded(hex("00 07 00 00 00 00 00 00 00 00 00 00"), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bare.header.id, 7);
    EXPECT_EQ(bare.header.qdcount, 0);
    EXPECT_EQ(bare.type, 0);
    EXPECT_EQ(bare.qclass, 0);
    EXPECT_TRUE(holds(bare.name, ""));
    EXPECT_TRUE(holds(bare.address, ""));

    // The root name is also empty text with a return code of 0. An empty name therefore does not
    // tell a failure from a success; only the return code does. For PTR the empty text has no
    // dots, so the address is empty too.
    for (const unsigned type : {unsigned{DNS_TYPE_A}, unsigned{DNS_TYPE_PTR}}) {
        bytes root = header(0x0100, 1, 0);
        append(root, hex("00"));
        append16(root, type);
        append16(root, 1);
        const dns_question q = decoded(root, &rc);
        EXPECT_EQ(rc, 0) << type;
        EXPECT_EQ(q.type, type);
        EXPECT_TRUE(holds(q.name, ""));
        EXPECT_TRUE(holds(q.address, ""));
    }
}

TEST(DecodeQuestion, OtherQuestionTypesLeaveTheAddressEmpty) {
    struct row {
        const char* name;
        unsigned type;
        bytes answer;
    };
    // In the MX record, C0 11 points to offset 17, the label "lan" inside mail.lan at 12, so the
    // exchange name is mx.lan. None of the answers may leak into the question's address.
    const row rows[] = {
        {"MX", 15, record_bytes(hex("C0 0C"), 15, hex("00 0A 02 6D 78 C0 11"))},
        {"AAAA", DNS_TYPE_AAAA, record_bytes(hex("C0 0C"), DNS_TYPE_AAAA, bytes(16, 0x20))},
        {"TXT", 16, record_bytes(hex("C0 0C"), 16, hex("03 61 62 63"))},
    };
    for (const row& r : rows) {
        bytes msg = header(0x0100, 1, 1);
        append(msg, question_bytes("mail.lan", r.type));
        append(msg, r.answer);
        int rc = -1;
        const dns_question q = decoded(msg, &rc);
        EXPECT_EQ(rc, 0) << r.name;
        EXPECT_EQ(q.type, r.type) << r.name;
        EXPECT_TRUE(holds(q.name, "mail.lan")) << r.name;
        EXPECT_TRUE(holds(q.address, "")) << r.name;
    }
}

TEST(DecodeQuestion, LotsaAnswersOnlyForTwoOrMore) {
    struct row {
        const char* name;
        bytes msg;
        int rc;
        bool printed;
    };
    // The count and the records are passed separately, so a header can promise more answers than
    // the message holds.
    const auto with_answers = [](unsigned ancount, const bytes& records) {
        bytes msg = header(0x8180, 1, ancount);
        append(msg, question_bytes("h.lan", DNS_TYPE_A));
        append(msg, records);
        return msg;
    };
    const auto good = [](unsigned n) {
        bytes out;
        for (unsigned i = 0; i < n; ++i) append(out, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 01")));
        return out;
    };
    // The label claims 5 bytes and only 2 follow. With ANCOUNT 3 the line is still printed
    // although decoding returns -1, so the count is looked at before the questions are walked.
    bytes cut_question = header(0x8180, 1, 3);
    append(cut_question, hex("05 68 2E"));
    // The threshold is two: counts 0 and 1 print nothing, and larger ones print the line once, not
    // once per answer. Broken answer records do not change the return code. The last row has 11
    // bytes, one short of a header, so its count of 5 is not acted on.
    const row rows[] = {
        {"no answer", with_answers(0, good(0)), 0, false},
        {"one answer", with_answers(1, good(1)), 0, false},
        {"two answers", with_answers(2, good(2)), 0, true},
        {"five answers", with_answers(5, good(5)), 0, true},
        {"nine answers", with_answers(9, good(9)), 0, true},
        // The count in the header is what counts, not what follows it.
        {"two counted, none there", with_answers(2, {}), 0, true},
        {"two counted, owner past the end", with_answers(2, hex("C0 FF")), 0, true},
        {"two counted, fixed fields cut", with_answers(2, hex("C0 0C 00 01 00")), 0, true},
        {"two counted, RDLENGTH past the end", with_answers(2, hex("C0 0C 00 01 00 01 00 00 0E 10 40 00 0A")), 0, true},
        {"malformed question behind the header", cut_question, -1, true},
        {"too short for a header", hex("12 34 81 80 00 01 00 05 00 00 00"), -1, false},
    };
    for (const row& r : rows) {
        // Capturing starts right before the call and ends right after it, so each row sees only
        // its own output.
        testing::internal::CaptureStdout();
        int rc = 7;
        decoded(r.msg, &rc);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(out, r.printed ? "Lotsa answers\n" : "") << r.name;
    }
}

TEST(DecodeQuestion, NothingFromTheQuestionBeforeSurvives) {
    dns_question q;
    // The fill has no zero bytes, so a text field the decoder forgot to terminate would fail in
    // holds. The tests here call dns_decode_question directly because the same object must be
    // reused from one message to the next.
    std::memset(static_cast<void*>(&q), 0xA5, sizeof q);
    bytes ptr_with_answers = query_ptr;
    ptr_with_answers[7] = 1;
    append(ptr_with_answers, record_bytes(hex("C0 0C"), DNS_TYPE_PTR, wire_name("host.lan")));
    ASSERT_EQ(dns_decode_question(ptr_with_answers, &q), 0);
    ASSERT_TRUE(holds(q.address, "10.0.0.1"));

    // The PTR question before left an address behind. A query of type A has none, so the field
    // must be cleared, not just skipped.
    ASSERT_EQ(dns_decode_question(query_a, &q), 0);
    EXPECT_TRUE(holds(q.name, "ftp.example.com"));
    EXPECT_TRUE(holds(q.address, ""));
    EXPECT_EQ(q.type, DNS_TYPE_A);
    EXPECT_EQ(q.header.id, 42);
    EXPECT_EQ(q.header.ancount, 0);

    // A failure leaves nothing of the question before either.
    ASSERT_EQ(dns_decode_question(query_ptr, &q), 0);
    // Twenty bytes are the 12-byte header and 8 bytes of the name, so the header decodes and the
    // question fails. Only the question's fields are emptied.
    EXPECT_EQ(dns_decode_question(bytes(query_a.begin(), query_a.begin() + 20), &q), -1);
    EXPECT_TRUE(holds(q.name, ""));
    EXPECT_TRUE(holds(q.address, ""));
    EXPECT_EQ(q.type, 0);
    EXPECT_EQ(q.header.id, 42);  // the header of this datagram, which did decode

    ASSERT_EQ(dns_decode_question(query_ptr, &q), 0);
    // Five bytes are not even a header. Here the header fields go back to zero as well, unlike in
    // the 20-byte case above.
    EXPECT_EQ(dns_decode_question(hex("00 01 02 03 04"), &q), -1);
    EXPECT_TRUE(holds(q.name, ""));
    EXPECT_TRUE(holds(q.address, ""));
    EXPECT_EQ(q.type, 0);
    EXPECT_EQ(q.qclass, 0);
    EXPECT_EQ(q.header.id, 0);
    EXPECT_EQ(q.header.flags, 0);
    EXPECT_EQ(q.header.qdcount, 0);
}

// ---- malformed messages ----------------------------------------------------------------

TEST(DecodeQuestion, MalformedQuestionMakesTheDatagramUnusable) {
    struct row {
        const char* name;
        bytes msg;
    };
    const auto with = [](unsigned qd, const bytes& body) {
        bytes msg = header(0x0100, qd, 0);
        append(msg, body);
        return msg;
    };
    // Five labels of 63 take 5 * 64 + 1 = 321 octets. Type and class follow, so the length of the
    // name is the only thing wrong with this question.
    bytes long_name = wire_name(labels(5, 63));
    append16(long_name, 1);
    append16(long_name, 1);
    bytes second_malformed = question_bytes("a.lan", 1);
    append(second_malformed, hex("C0 0C 00 01"));  // the second question's class is missing
    // A question is only usable if all counted ones up to the walking limit parse: "second
    // question cut" fails although a.lan before it is complete. The "type cut" and "class cut"
    // rows each keep one byte of the two-byte field, and C1 00 points to 256, beyond the message.
    const row rows[] = {
        {"question counted but absent", with(1, {})},
        {"second question absent", with(2, question_bytes("a.lan", 1))},
        {"second question cut", with(2, second_malformed)},
        {"label past the end", with(1, hex("07 65 78 61"))},
        {"type cut", with(1, hex("01 61 00 00"))},
        {"class cut", with(1, hex("01 61 00 00 01 00"))},
        {"pointer past the end", with(1, hex("C1 00 00 01 00 01"))},
        {"pointer loop", with(1, hex("C0 0C 00 01 00 01"))},
        {"pointer into the header", with(1, hex("C0 04 00 01 00 01"))},
        {"name of 321 octets", with(1, long_name)},
        {"name of 256 octets", with(1, question_bytes(labels(3, 63) + "." + std::string(62, 'z'), DNS_TYPE_A))},
    };
    for (const row& r : rows) {
        int rc = 0;
        const dns_question q = decoded(r.msg, &rc);
        EXPECT_EQ(rc, -1) << r.name;
        // This also holds for rows whose first question was good: its name must not stay behind
        // when a later question fails.
        EXPECT_TRUE(holds(q.name, "")) << r.name;
        EXPECT_TRUE(holds(q.address, "")) << r.name;
    }
}

TEST(DecodeQuestion, OnlyFiveQuestionsAreWalked) {
    // Five good questions and a sixth that runs off the end: the sixth is never read.
    struct row {
        unsigned qdcount;
        int rc;
    };
    // With 5 the broken entry is not counted at all; with 6 and 7 it is counted but lies beyond
    // the limit of five. All three succeed.
    for (const row& r : {row{5, 0}, row{6, 0}, row{7, 0}}) {
        bytes msg = header(0x0100, r.qdcount, 0);
        for (int i = 0; i < 5; ++i) append(msg, question_bytes(numbered("q", static_cast<unsigned long>(i), ".lan"), DNS_TYPE_A));
        // 0x3F announces a label of 63 bytes and only two follow, so reading this entry would give
        // -1.
        append(msg, hex("3F 61 62"));
        int rc = 7;
        const dns_question q = decoded(msg, &rc);
        EXPECT_EQ(rc, r.rc) << r.qdcount;
        EXPECT_TRUE(holds(q.name, "q0.lan")) << r.qdcount;
        // The limit applies to the walk only; the count is reported as the header has it.
        EXPECT_EQ(q.header.qdcount, r.qdcount);
    }
    // A malformed fifth one is still seen.
    bytes msg = header(0x0100, 5, 0);
    // Four good questions put the broken one in fifth place, the last that is still walked, which
    // fixes the limit from the other side.
    for (int i = 0; i < 4; ++i) append(msg, question_bytes(numbered("q", static_cast<unsigned long>(i), ".lan"), DNS_TYPE_A));
    append(msg, hex("3F 61 62"));
    int rc = 0;
    decoded(msg, &rc);
    EXPECT_EQ(rc, -1);
}

TEST(DecodeQuestion, QuestionNameWithoutATextFormIsRefused) {
    // www.bank.example, then a label holding a zero byte or a dot: as text such a name
    // would read as another one (the cache key, the log line), so none is derived from it.
    struct row {
        const char* name;
        bytes question;  // the first question entry, at offset 12
        unsigned type;
        int rc;
    };
    const auto entry = [](const bytes& name, unsigned type) {
        bytes out = name;
        append16(out, type);
        append16(out, 1);
        return out;
    };
    const row rows[] = {
        {"zero byte inside a label", entry(hex("03 77 77 77 04 62 61 6E 6B 0B 65 78 61 6D 70 6C 65 00 61 74 74 00"), 1), 1, -2},
        {"zero byte as a whole label", entry(hex("03 77 77 77 01 00 00"), 1), 1, -2},
        {"dot inside a label", entry(hex("07 77 77 77 2E 6C 61 6E 00"), 1), 1, -2},
        {"dot as the last byte of a label", entry(hex("04 68 6F 73 2E 00"), 28), 28, -2},
        {"dot inside a PTR label", entry(hex("03 31 2E 30 01 30 02 31 30 07 69 6E 2D 61 64 64 72 04 61 72 70 61 00"), 12), 12, -2},
        {"zero byte in an MX question", entry(hex("02 6D 00 03 6C 61 6E 00"), 15), 15, -2},
        {"zero byte behind a pointer", [] {
             // The entry starts at 12: "www" takes 4 octets, the pointer 2, type and class 4, so
             // the next byte is at 22, or 0x16. The bad label must be noticed even when it is
             // reached through a pointer.
             bytes out = hex("03 77 77 77 C0 16 00 01 00 01");  // www, then the name at 22
             append(out, hex("02 61 00 00"));                   // a label "a\0"
             return out;
         }(), 1, -2},
        {"ordinary name", entry(wire_name("www.bank.example"), 1), 1, 0},
        {"bytes other than zero and dot are kept", entry(hex("03 41 0A 7F 02 FF 20 00"), 1), 1, 0},
    };
    for (const row& r : rows) {
        bytes msg = header(0x0100, 1, 0);
        append(msg, r.question);
        int rc = 7;
        const dns_question q = decoded(msg, &rc);
        EXPECT_EQ(rc, r.rc) << r.name;
        // After -2 the header and the type are still filled in; only the two texts are emptied.
        // After -1 the type is 0 instead.
        EXPECT_EQ(q.header.qdcount, 1) << r.name;
        EXPECT_EQ(q.header.id, 0x1234) << r.name;
        EXPECT_EQ(q.type, r.type) << r.name;
        if (r.rc == -2) {
            EXPECT_TRUE(holds(q.name, "")) << r.name;
            EXPECT_TRUE(holds(q.address, "")) << r.name;
        }
    }
    bytes kept = header(0x0100, 1, 0);
    append(kept, entry(hex("03 41 0A 7F 02 FF 20 00"), 1));
    // The dot in the expected text is the separator between the two labels. Line feed, 0x7F, 0xFF
    // and the space come through unchanged, without escaping.
    EXPECT_TRUE(holds(decoded(kept).name, "A\n\x7F.\xFF "));
}

TEST(DecodeQuestion, ZeroBytesAndDotsElsewhereDecodeAsBefore) {
    // In a second question, an answer's owner or a PTR target: the datagram is usable.
    bytes two_questions = header(0x0100, 2, 0);
    append(two_questions, question_bytes("h.lan", DNS_TYPE_A));
    // The second question's only label is "a", a zero byte, "b". It is walked to find where the
    // question ends, but no text is taken from it, so the result stays 0.
    append(two_questions, hex("03 61 00 62 00 00 01 00 01"));
    int rc = -1;
    const dns_question a = decoded(two_questions, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(holds(a.name, "h.lan"));

    bytes answer = header(0x8180, 1, 2);
    append(answer, question_bytes("h.lan", DNS_TYPE_A));
    // The owner is one label "x.y" with a dot inside, in a record of type 5.
    append(answer, record_bytes(hex("03 78 2E 79 00"), 5, hex("01 7A 00")));
    append(answer, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 05")));
    // Two answers make the decoder print its line; capturing keeps it out of the test output, and
    // the text is discarded.
    testing::internal::CaptureStdout();  // "Lotsa answers"
    const dns_question b = decoded(answer, &rc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(holds(b.name, "h.lan"));

    bytes ptr = query_ptr;
    ptr[7] = 1;
    // The target is a single label "host.x". The address comes from the question's name, so the
    // target has no influence on it.
    append(ptr, record_bytes(hex("C0 0C"), DNS_TYPE_PTR, hex("06 68 6F 73 74 2E 78 00")));
    const dns_question c = decoded(ptr, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(holds(c.address, "10.0.0.1"));
}

TEST(DecodeQuestion, LongestNameFitsWholeAndTheLongPtrKeyIsCut) {
    // The longest name a message can carry (255 octets, 253 characters) fits whole: the
    // cache is never asked for a name cut from a longer one.
    const std::string longest = labels(3, 63) + "." + std::string(61, 'a');
    bytes msg = header(0x0100, 1, 0);
    append(msg, question_bytes(longest, DNS_TYPE_A));
    int rc = -1;
    const dns_question a = decoded(msg, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(holds(a.name, longest));

    // The reversed address is kept whole; the cache key is its first 19 characters.
    bytes ptr = header(0x0100, 1, 0);
    // Each of the first four labels has six characters, so the reversed text is 27 characters
    // long, more than any dotted IPv4 address. Reversal works on labels and does not check for
    // numbers.
    append(ptr, question_bytes("123456.234567.345678.456789.in-addr.arpa", DNS_TYPE_PTR));
    const dns_question p = decoded(ptr, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(holds(p.address, "456789.345678.234567.123456"));
    char key[DNS_IP_SIZE];
    // The 'x' fill shows that the terminator in the last byte was written by dns_ptr_key. The key
    // here is "456789.345678.23456".
    std::memset(key, 'x', sizeof key);
    EXPECT_EQ(dns_ptr_key(p, key), std::string("456789.345678.234567.123456").substr(0, DNS_IP_SIZE - 1));
    EXPECT_EQ(key[DNS_IP_SIZE - 1], '\0');

    // The longest PTR name reverses whole as well.
    const std::string long_ptr = std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                 "." + std::string(63, 'd');
    // The name has 61 + 3 * 63 characters and three dots, 253 in all, and 255 octets on the wire:
    // the largest name allowed.
    bytes longest_ptr = header(0x0100, 1, 0);
    append(longest_ptr, question_bytes(long_ptr, DNS_TYPE_PTR));
    const dns_question lp = decoded(longest_ptr, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(holds(lp.name, long_ptr));
    EXPECT_TRUE(holds(lp.address, long_ptr));  // three dots only: as it is
}

TEST(DecodeQuestion, EveryTruncatedQueryFailsCleanly) {
    for (const bytes& full : {query_a, query_ptr}) {
        // Each proper prefix is tried, from the empty datagram to one missing its last byte. The
        // full length is left out because it decodes.
        for (std::size_t len = 0; len < full.size(); ++len) {
            int rc = 0;
            // Each prefix is copied into a vector of its own, so the decoder cannot find the cut
            // bytes behind the end.
            const dns_question q = decoded(bytes(full.begin(), full.begin() + static_cast<long>(len)), &rc);
            EXPECT_EQ(rc, -1) << "cut at " << len;
            EXPECT_TRUE(holds(q.name, "")) << "cut at " << len;
            EXPECT_TRUE(holds(q.address, "")) << "cut at " << len;
            // Below 12 bytes there is no header and its fields are zero. From 12 on, even with
            // nothing behind the header, the id is known although the question fails.
            if (len < static_cast<std::size_t>(DNS_HEADER_SIZE)) {
                EXPECT_EQ(q.header.id, 0) << "cut at " << len;
                EXPECT_EQ(q.header.qdcount, 0) << "cut at " << len;
            } else {
                EXPECT_EQ(q.header.id, id_of(full)) << "cut at " << len;
            }
        }
    }
}

TEST(DecodeQuestion, OnlyTheFirst512BytesAreDecoded) {
    // A question section that ends at `end` (between 23 + 12 and 23 + 500): h.lan, then
    // two questions sharing the rest, with names of 63-byte labels.
    const auto ending_at = [](std::size_t end) {
        bytes msg = header(0x0100, 3, 0);
        append(msg, question_bytes("h.lan", DNS_TYPE_A));
        // The h.lan question takes 11 bytes, so msg.size() is 23 here. For an end of 512 the rest
        // is 489, split into 244 and 245; subtracting the half instead of halving twice keeps an
        // odd byte from getting lost. Splitting keeps each name below 253 characters.
        const std::size_t rest = end - msg.size();
        for (const std::size_t size : {rest / 2, rest - rest / 2}) {
            // A name's wire form is two octets longer than its text, and type and class add four.
            // A question of 244 bytes thus has a text of 238 characters.
            std::string name(size - 6, 'p');  // the question's size: the text's length + 6
            // Dots at 63, 127 and 191 leave labels of 63 characters, the longest allowed, with the
            // remainder as the last one.
            for (std::size_t dot = 63; dot < name.size(); dot += 64) name[dot] = '.';
            append(msg, question_bytes(name, DNS_TYPE_A));
        }
        return msg;
    };
    struct row {
        const char* name;
        std::size_t question_end;
        std::size_t extra;  // bytes behind the questions
        int rc;
    };
    // At 513 only the last byte of the third question's class lies beyond the limit, and that is
    // enough to fail. The bytes behind the questions make no difference, so a datagram longer than
    // 512 is not refused for its length.
    const row rows[] = {
        {"questions end at 512", 512, 300, 0},
        {"questions end at 513", 513, 300, -1},
        {"questions end at 512, nothing behind", 512, 0, 0},
    };
    for (const row& r : rows) {
        bytes msg = ending_at(r.question_end);
        ASSERT_EQ(msg.size(), r.question_end) << r.name;
        msg.resize(msg.size() + r.extra, 0x61);
        int rc = 7;
        const dns_question q = decoded(msg, &rc);
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_TRUE(holds(q.name, r.rc == 0 ? "h.lan" : "")) << r.name;
    }

    // A pointer to a name that sits behind byte 512 leads out of what is decoded.
    bytes far = header(0x0100, 1, 0);
    // 0x02 * 256 + 0x58 = 600. The name there is complete and inside the datagram, so only the
    // 512-byte limit can make this fail.
    append(far, hex("C2 58 00 01 00 01"));  // the name at 600
    far.resize(600, 0);
    append(far, wire_name("far.lan"));
    int rc = 7;
    const dns_question q = decoded(far, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(holds(q.name, ""));
    // The same pointer to a name at 500 is followed.
    bytes near = header(0x0100, 1, 0);
    // 0x01 * 256 + 0xF4 = 500. near.lan takes 10 octets, so it ends at 509, within the limit.
    append(near, hex("C1 F4 00 01 00 01"));
    near.resize(500, 0);
    append(near, wire_name("near.lan"));
    // The datagram is stretched to 800 bytes so that it too exceeds 512; the two cases then differ
    // in where the name sits.
    near.resize(800, 0x62);
    EXPECT_TRUE(holds(decoded(near, &rc).name, "near.lan"));
    EXPECT_EQ(rc, 0);
}

}  // namespace
