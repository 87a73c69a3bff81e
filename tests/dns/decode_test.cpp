// Decoding of received datagrams: ordinary queries and answers, hostile names, truncated
// messages, names whose text would stand for another name,
// and the rules for malformed questions and answers.
#include <gtest/gtest.h>

#include <string>

#include "dns/dns_message.h"
#include "support/test_support.h"

namespace {

// Decodes the name at pos of msg; the text goes to *text.
int decode_name_at(const bytes& msg, int pos, std::string* text, std::size_t capacity = DNS_RR_NAME_SIZE) {
    std::vector<char> out(capacity, 'x');
    const int rc = dns_decode_name(msg, pos, out);
    EXPECT_NE(std::memchr(out.data(), '\0', out.size()), nullptr) << "output not terminated";
    *text = out.data();
    return rc;
}

bytes message_with_name_at_12(const bytes& name_bytes) {
    bytes msg = header(0x0100, 1, 0);
    append(msg, name_bytes);
    return msg;
}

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
    for (const row& r : rows) {
        std::string text;
        EXPECT_EQ(decode_name_at(message_with_name_at_12(r.name_bytes), 12, &text), r.rc) << r.name;
        EXPECT_EQ(text, r.text) << r.name;
    }
}

TEST(DecodeName, TwoPointersAtEachOtherEnd) {
    // 12: C0 0E, 14: C0 0C.
    std::string text;
    EXPECT_EQ(decode_name_at(message_with_name_at_12(hex("C0 0E C0 0C")), 12, &text), -1);
}

TEST(DecodeName, PointerAfterLabelsMovesSixBytes) {
    bytes msg = query_a;                    // ftp.example.com at 12, example.com at 16
    const int at = static_cast<int>(msg.size());
    append(msg, hex("03 66 74 70 C0 10"));  // ftp + pointer to example.com
    std::string text;
    EXPECT_EQ(decode_name_at(msg, at, &text), at + 6);
    EXPECT_EQ(text, "ftp.example.com");
}

TEST(DecodeName, C1PointerCountsFrom256) {
    bytes msg = header(0, 1, 0);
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
    EXPECT_EQ(decode_name_at(msg, 12, &text, 16), 29);  // 15 characters and the zero
    EXPECT_EQ(text, "ftp.example.com");
    EXPECT_EQ(decode_name_at(msg, 12, &text, 15), -1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(decode_name_at(msg, -1, &text), -1);
    EXPECT_EQ(decode_name_at(msg, static_cast<int>(msg.size()), &text), -1);
}

// ---- dns_reverse_ptr_name --------------------------------------------------------------

TEST(ReversePtrName, ReversesTheFirstFourLabels) {
    struct row {
        const char* text;
        const char* expected;
    };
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
        std::strcpy(buffer, r.text);
        dns_reverse_ptr_name(buffer);
        EXPECT_STREQ(buffer, r.expected) << r.text;
    }
}

TEST(ReversePtrName, LongestTextAndUnterminatedBuffer) {
    char buffer[DNS_RR_NAME_SIZE];
    const std::string a(62, 'a'), b(62, 'b'), c(62, 'c'), d(62, 'd');
    const std::string text = a + "." + b + "." + c + "." + d + ".eee";  // 255 characters
    ASSERT_EQ(text.size(), 255u);
    std::strcpy(buffer, text.c_str());
    dns_reverse_ptr_name(buffer);
    EXPECT_EQ(std::string(buffer), d + "." + c + "." + b + "." + a);

    char unterminated[8];
    std::memcpy(unterminated, "1.2.3.4.", 8);
    dns_reverse_ptr_name(unterminated);
    EXPECT_EQ(std::memcmp(unterminated, "1.2.3.4.", 8), 0);
}

// ---- dns_decode_request ----------------------------------------------------------------

TEST(DecodeRequest, AQueryGivesTheQuestionName) {
    int rc = 0;
    const dns_request req = decoded(query_a, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(req.header.id, 42);
    EXPECT_EQ(req.header.flags, 0x0100);
    EXPECT_EQ(req.header.qdcount, 1);
    EXPECT_STREQ(req.question[0].name, "ftp.example.com");
    EXPECT_EQ(req.question[0].type, DNS_TYPE_A);
    EXPECT_EQ(req.question[0].rclass, 1);
    EXPECT_STREQ(req.name, "ftp.example.com");
    EXPECT_STREQ(req.ip, "");
    EXPECT_EQ(req.question[1].type, 0);
    EXPECT_STREQ(req.question[1].name, "");
    EXPECT_EQ(req.answers[0].type, 0);
    EXPECT_EQ(req.packet_len, 33);
}

TEST(DecodeRequest, PtrQueryGivesTheReversedAddress) {
    struct row {
        bytes msg;
        const char* ip;
    };
    bytes ptr4321 = header(0x0100, 1, 0);
    append(ptr4321, question_bytes("4.3.2.1.in-addr.arpa", DNS_TYPE_PTR));
    for (const row& r : {row{query_ptr, "10.0.0.1"}, row{ptr4321, "1.2.3.4"}}) {
        int rc = -1;
        const dns_request req = decoded(r.msg, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(req.ip, r.ip);
        EXPECT_STREQ(req.question[0].name, r.ip);  // the entry holds the reversed form
        EXPECT_STREQ(req.name, "");
    }
}

TEST(DecodeRequest, HeaderOnlyAndRootName) {
    int rc = -1;
    const dns_request bare = decoded(hex("00 07 00 00 00 00 00 00 00 00 00 00"), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bare.header.id, 7);
    EXPECT_EQ(bare.question[0].type, 0);
    EXPECT_STREQ(bare.question[0].name, "");
    EXPECT_STREQ(bare.name, "");
    EXPECT_STREQ(bare.ip, "");

    bytes root = header(0x0100, 1, 0);
    append(root, hex("00 00 01 00 01"));
    const dns_request req = decoded(root, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(req.question[0].type, DNS_TYPE_A);
    EXPECT_STREQ(req.question[0].name, "");
    EXPECT_STREQ(req.name, "");
}

TEST(DecodeRequest, OtherQuestionTypesLeaveNameAndIpEmpty) {
    bytes msg = header(0x0100, 1, 1);
    append(msg, question_bytes("mail.lan", 15));
    append(msg, record_bytes(hex("C0 0C"), 15, hex("00 0A 02 6D 78 C0 11")));
    int rc = -1;
    const dns_request req = decoded(msg, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(req.question[0].type, 15);
    EXPECT_STREQ(req.name, "");
    EXPECT_STREQ(req.ip, "");
    EXPECT_EQ(req.answers[0].type, 15);
}

bytes cname_then_a() {
    bytes msg = header(0x8180, 1, 2);
    append(msg, question_bytes("www.lan", DNS_TYPE_A));                 // name at 12, lan at 16
    append(msg, record_bytes(hex("C0 0C"), 5, hex("03 77 65 62 C0 10")));  // www.lan CNAME web.lan
    append(msg, record_bytes(hex("C0 25"), DNS_TYPE_A, hex("0A 00 00 01")));
    return msg;
}

bytes ptr_answer() {
    bytes msg = query_ptr;
    msg[2] = 0x81;
    msg[3] = 0x80;
    msg[7] = 1;
    append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_PTR, hex("04 68 6F 73 74 03 6C 61 6E 00")));
    return msg;
}

TEST(DecodeRequest, CnameBeforeTheARecord) {
    int rc = -1;
    const dns_request req = decoded(cname_then_a(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(req.ip, "10.0.0.1");
    EXPECT_STREQ(req.name, "www.lan");
    EXPECT_EQ(req.answers[0].type, 5);
    EXPECT_STREQ(req.answers[0].name, "www.lan");
    EXPECT_EQ(req.answers[0].rdlength, 6);
    EXPECT_EQ(req.answers[1].type, DNS_TYPE_A);
    EXPECT_STREQ(req.answers[1].name, "web.lan");
    EXPECT_EQ(req.answers[1].ttl, 3600u);
    EXPECT_EQ(req.answers[1].rdlength, 4);
    EXPECT_EQ(std::memcmp(req.answers[1].rdata, "\x0A\x00\x00\x01", 4), 0);
}

TEST(DecodeRequest, PtrAnswerWithOwnerPointer) {
    int rc = -1;
    const dns_request req = decoded(ptr_answer(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(req.name, "host.lan");
    EXPECT_STREQ(req.ip, "10.0.0.1");
    EXPECT_STREQ(req.answers[0].name, "10.0.0.1");
}

TEST(DecodeRequest, FirstMatchingAnswerWinsAndOnlyFiveAreSeen) {
    struct row {
        const char* name;
        int a_position;  // index of the one A record among six answers
        const char* ip;
    };
    for (const row& r : {row{"first", 0, "10.0.0.7"}, row{"fifth", 4, "10.0.0.7"}, row{"sixth", 5, ""}}) {
        bytes msg = header(0x8180, 1, 6);
        append(msg, question_bytes("h.lan", DNS_TYPE_A));
        for (int i = 0; i < 6; ++i)
            append(msg, i == r.a_position ? record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 07"))
                                          : record_bytes(hex("C0 0C"), 16, hex("01 78")));
        int rc = -1;
        const dns_request req = decoded(msg, &rc);
        EXPECT_EQ(rc, 0) << r.name;
        EXPECT_STREQ(req.ip, r.ip) << r.name;
    }
    bytes two_a = header(0x8180, 1, 2);
    append(two_a, question_bytes("h.lan", DNS_TYPE_A));
    append(two_a, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 01")));
    append(two_a, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 02")));
    EXPECT_STREQ(decoded(two_a).ip, "10.0.0.1");
}

TEST(DecodeRequest, LotsaAnswersOnlyForTwoOrMore) {
    for (const unsigned ancount : {0u, 1u, 2u, 5u, 9u}) {
        bytes msg = header(0x8180, 1, ancount);
        append(msg, question_bytes("h.lan", DNS_TYPE_A));
        for (unsigned i = 0; i < ancount; ++i) append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 01")));
        testing::internal::CaptureStdout();
        int rc = -1;
        decoded(msg, &rc);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, ancount >= 2 ? "Lotsa answers\n" : "") << "ancount " << ancount;
    }
}

TEST(DecodeRequest, NothingFromTheRecordBeforeSurvives) {
    dns_request req = stale_request(ptr_answer());
    ASSERT_EQ(dns_decode_request(&req), 0);
    ASSERT_STREQ(req.name, "host.lan");
    std::memcpy(req.packet, query_a.data(), query_a.size());
    req.packet_len = static_cast<std::int32_t>(query_a.size());
    ASSERT_EQ(dns_decode_request(&req), 0);
    EXPECT_STREQ(req.name, "ftp.example.com");
    EXPECT_STREQ(req.ip, "");
    EXPECT_EQ(req.answers[0].type, 0);
    EXPECT_STREQ(req.answers[0].name, "");
    EXPECT_EQ(req.answers[0].rdlength, 0);
    EXPECT_EQ(req.header.ancount, 0);
}

// ---- malformed messages ----------------------------------------------------------------

TEST(DecodeRequest, MalformedQuestionMakesTheDatagramUnusable) {
    struct row {
        const char* name;
        bytes msg;
    };
    const auto with = [](unsigned qd, const bytes& body) {
        bytes msg = header(0x0100, qd, 0);
        append(msg, body);
        return msg;
    };
    bytes long_name = wire_name(labels(5, 63));
    append16(long_name, 1);
    append16(long_name, 1);
    const row rows[] = {
        {"question counted but absent", with(1, {})},
        {"second question absent", with(2, question_bytes("a.lan", 1))},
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
        const dns_request req = decoded(r.msg, &rc);
        EXPECT_EQ(rc, -1) << r.name;
        EXPECT_STREQ(req.name, "") << r.name;
        EXPECT_STREQ(req.ip, "") << r.name;
    }
}

TEST(DecodeRequest, QuestionNameWithoutATextFormIsRefused) {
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
        const dns_request req = decoded(msg, &rc);
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(req.header.qdcount, 1) << r.name;
        EXPECT_EQ(req.question[0].type, r.type) << r.name;
        if (r.rc == -2) {
            EXPECT_STREQ(req.name, "") << r.name;
            EXPECT_STREQ(req.ip, "") << r.name;
        }
    }
}

TEST(DecodeRequest, ZeroBytesAndDotsElsewhereDecodeAsBefore) {
    // In a second question, an answer's owner or a PTR target: the datagram is usable.
    bytes two_questions = header(0x0100, 2, 0);
    append(two_questions, question_bytes("h.lan", DNS_TYPE_A));
    append(two_questions, hex("03 61 00 62 00 00 01 00 01"));
    int rc = -1;
    const dns_request a = decoded(two_questions, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(a.name, "h.lan");
    EXPECT_STREQ(a.question[1].name, "a");  // the text ends at the zero byte

    bytes answer = header(0x8180, 1, 2);
    append(answer, question_bytes("h.lan", DNS_TYPE_A));
    append(answer, record_bytes(hex("03 78 2E 79 00"), 5, hex("01 7A 00")));
    append(answer, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 05")));
    const dns_request b = decoded(answer, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(b.answers[0].name, "x.y");
    EXPECT_STREQ(b.ip, "10.0.0.5");

    bytes ptr = query_ptr;
    ptr[7] = 1;
    append(ptr, record_bytes(hex("C0 0C"), DNS_TYPE_PTR, hex("06 68 6F 73 74 2E 78 00")));
    const dns_request c = decoded(ptr, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(c.name, "host.x");
    EXPECT_STREQ(c.ip, "10.0.0.1");
}

TEST(DecodeRequest, MalformedAnswerEndsTheAnswersOnly) {
    struct row {
        const char* name;
        bytes second;  // the second of two answers; the first is a good CNAME
    };
    bytes rdata_past_end = record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 01"));
    rdata_past_end[11] = 5;  // RDLENGTH 5, four bytes there
    const row rows[] = {
        {"rdlength past the end", rdata_past_end},
        {"owner pointer to itself", record_bytes(hex("C0 27"), DNS_TYPE_A, hex("0A 00 00 01"))},
        {"fixed fields cut", hex("C0 0C 00 01 00 01 00 00")},
        {"owner past the end", hex("C0 FF")},
    };
    for (const row& r : rows) {
        bytes msg = header(0x8180, 1, 2);
        append(msg, question_bytes("h.lan", DNS_TYPE_A));  // ends at 23
        append(msg, record_bytes(hex("C0 0C"), 5, hex("01 78 C0 0E")));
        append(msg, r.second);
        int rc = -1;
        const dns_request req = decoded(msg, &rc);
        EXPECT_EQ(rc, 0) << r.name;
        EXPECT_EQ(req.answers[0].type, 5) << r.name;
        EXPECT_STREQ(req.answers[0].name, "h.lan") << r.name;
        EXPECT_EQ(req.answers[1].type, 0) << r.name;
        EXPECT_STREQ(req.answers[1].name, "") << r.name;
        EXPECT_STREQ(req.name, "h.lan") << r.name;
        EXPECT_STREQ(req.ip, "") << r.name;
    }
}

TEST(DecodeRequest, AnswersAfterAMalformedOneAreNotUsed) {
    bytes msg = header(0x8180, 1, 2);
    append(msg, question_bytes("h.lan", DNS_TYPE_A));
    append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 01")));
    msg[msg.size() - 6] = 0x40;  // the first answer's RDLENGTH: 0x4004, far past the end
    append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 02")));
    int rc = -1;
    const dns_request req = decoded(msg, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(req.ip, "");
    EXPECT_EQ(req.answers[0].type, 0);
    EXPECT_EQ(req.answers[1].type, 0);
}

TEST(DecodeRequest, LongRdataKeepsTheFirst256Bytes) {
    bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    bytes msg = header(0x8180, 1, 2);
    append(msg, question_bytes("h.lan", DNS_TYPE_A));
    append(msg, record_bytes(hex("C0 0C"), 16, data));
    append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 09")));
    int rc = -1;
    const dns_request req = decoded(msg, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(req.answers[0].rdlength, 300);
    EXPECT_EQ(std::memcmp(req.answers[0].rdata, data.data(), DNS_RDATA_SIZE), 0);
    // The cursor moved past all 300 bytes: the next record is read where it is.
    EXPECT_EQ(req.answers[1].type, DNS_TYPE_A);
    EXPECT_STREQ(req.ip, "10.0.0.9");
}

TEST(DecodeRequest, AddressRecordOfTheWrongLengthGivesNoAddress) {
    // Cut or padded, such data is no address: nothing may reach the cache from it.
    for (const bytes& data : {hex("0A 01"), hex("0A 00 00 01 02"), bytes{}}) {
        bytes msg = header(0x8180, 1, 1);
        append(msg, question_bytes("h.lan", DNS_TYPE_A));
        append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_A, data));
        int rc = -1;
        const dns_request req = decoded(msg, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(req.name, "h.lan");
        EXPECT_STREQ(req.ip, "") << "rdlength " << data.size();
    }
}

TEST(DecodeRequest, AaaaAnswerLeavesIpEmpty) {
    bytes msg = header(0x8180, 1, 1);
    append(msg, question_bytes("six.lan", DNS_TYPE_AAAA));
    append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_AAAA, hex("20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01")));
    int rc = -1;
    const dns_request req = decoded(msg, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(req.name, "six.lan");
    EXPECT_STREQ(req.ip, "");
    EXPECT_EQ(req.answers[0].type, DNS_TYPE_AAAA);
    EXPECT_EQ(req.answers[0].rdlength, 16);
}

TEST(DecodeRequest, PtrNamesWithFewerThanFourDots) {
    bytes msg = header(0x0100, 1, 0);
    append(msg, question_bytes("2.1.in-addr", DNS_TYPE_PTR));
    int rc = -1;
    const dns_request req = decoded(msg, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(req.ip, "2.1.in-addr");
}

TEST(DecodeRequest, PtrTargetThatDoesNotDecodeGivesNoName) {
    bytes msg = ptr_answer();
    msg[msg.size() - 1] = 0x07;  // the target's final zero becomes a label past the end
    int rc = -1;
    const dns_request req = decoded(msg, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(req.name, "");
    EXPECT_STREQ(req.ip, "10.0.0.1");  // from the question
}

TEST(DecodeRequest, LongestNameFitsWholeAndLongPtrTextIsCut) {
    // The longest name a message can carry (255 octets, 253 characters) fits the 255-byte
    // name whole: the cache is never asked for a name cut from a longer one.
    const std::string longest = labels(3, 63) + "." + std::string(61, 'a');
    bytes msg = header(0x0100, 1, 0);
    append(msg, question_bytes(longest, DNS_TYPE_A));
    int rc = -1;
    const dns_request a = decoded(msg, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(a.question[0].name), longest);
    EXPECT_EQ(std::string(a.name), longest);

    bytes ptr = header(0x0100, 1, 0);
    append(ptr, question_bytes("123456.234567.345678.456789.in-addr.arpa", DNS_TYPE_PTR));
    const dns_request p = decoded(ptr, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(p.ip), std::string("456789.345678.234567.123456").substr(0, 19));
}

TEST(DecodeRequest, EveryTruncatedQueryFailsCleanly) {
    for (const bytes& full : {query_a, query_ptr}) {
        for (std::size_t len = DNS_HEADER_SIZE; len < full.size(); ++len) {
            int rc = 0;
            const dns_request req = decoded(bytes(full.begin(), full.begin() + static_cast<long>(len)), &rc);
            EXPECT_EQ(rc, -1) << "cut at " << len;
            EXPECT_STREQ(req.name, "") << "cut at " << len;
            EXPECT_STREQ(req.ip, "") << "cut at " << len;
        }
    }
}

TEST(DecodeRequest, EveryTruncatedAnswerKeepsTheRecordsBeforeTheCut) {
    for (const bytes& full : {cname_then_a(), ptr_answer()}) {
        int rc = -1;
        const dns_request whole = decoded(full, &rc);
        ASSERT_EQ(rc, 0);
        // Where each record ends: the decoder of the whole message tells us.
        const std::size_t question_end = full == ptr_answer() ? query_ptr.size() : 25;
        for (std::size_t len = DNS_HEADER_SIZE; len < full.size(); ++len) {
            const dns_request cut = decoded(bytes(full.begin(), full.begin() + static_cast<long>(len)), &rc);
            if (len < question_end) {
                EXPECT_EQ(rc, -1) << "cut at " << len;
                continue;
            }
            EXPECT_EQ(rc, 0) << "cut at " << len;
            // A record is kept exactly when it lies wholly before the cut.
            std::size_t end = question_end;
            for (int i = 0; i < whole.header.ancount; ++i) {
                const bytes owner = hex("C0 0C");
                end += owner.size() + 10 + whole.answers[i].rdlength;
                if (end <= len) {
                    EXPECT_EQ(cut.answers[i].type, whole.answers[i].type) << "cut at " << len;
                    EXPECT_STREQ(cut.answers[i].name, whole.answers[i].name) << "cut at " << len;
                } else {
                    EXPECT_EQ(cut.answers[i].type, 0) << "cut at " << len << " record " << i;
                }
            }
            EXPECT_STREQ(cut.ip, full == ptr_answer() ? "10.0.0.1" : "") << "cut at " << len;
            EXPECT_STREQ(cut.name, full == ptr_answer() ? "" : "www.lan") << "cut at " << len;
        }
    }
}

TEST(DecodeSections, RecordsWhereEachRdataStarts) {
    dns_request req = stale_request(cname_then_a());
    req.here = 0;
    std::int32_t rdata_at[DNS_MAX_ENTRIES];
    ASSERT_EQ(dns_decode_sections(&req, rdata_at), 0);
    EXPECT_EQ(rdata_at[0], 25 + 12);
    EXPECT_EQ(rdata_at[1], 25 + 12 + 6 + 12);
    EXPECT_EQ(rdata_at[2], -1);
    EXPECT_EQ(req.here, static_cast<std::int32_t>(cname_then_a().size()));
}

TEST(DecodeRr, QuestionEntryAndRecord) {
    dns_request req = stale_request(cname_then_a());
    req.here = 12;
    dns_rr entry;
    EXPECT_EQ(dns_decode_rr(&req, &entry, true), 25);
    EXPECT_EQ(req.here, 25);
    EXPECT_STREQ(entry.name, "www.lan");
    EXPECT_EQ(entry.type, DNS_TYPE_A);
    EXPECT_EQ(dns_decode_rr(&req, &entry, false), 37);
    EXPECT_EQ(req.here, 43);
    EXPECT_EQ(entry.type, 5);
    EXPECT_EQ(entry.ttl, 3600u);
    EXPECT_EQ(entry.rdlength, 6);
    req.here = 200;  // past packet_len
    EXPECT_EQ(dns_decode_rr(&req, &entry, false), -1);
    EXPECT_EQ(entry.type, 0);
    EXPECT_STREQ(entry.name, "");
}

}  // namespace
