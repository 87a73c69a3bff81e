// Reply construction: the replies to the ftp.example.com and 1.0.0.10.in-addr.arpa
// queries byte for byte, the name encoder, the flags, and the rules for queries with
// extra records, no room, addresses that are no IPv4 text and names the labels cannot
// carry.
#include <gtest/gtest.h>

#include <string>

#include "dns/dns_message.h"
#include "support/test_support.h"

namespace {

// Checks the encoders and reply builders byte for byte: a test makes a query as bytes, builds the
// reply and compares it, as hex text, with a fixed reply or one patched from it in its flags,
// counts or TTL. Where no answer can be built, the expected value is often what error_reply gives
// for the same query, so the tests of error_reply support those of the answer path. Helpers here
// make names and questions of an exact length for the limit cases, and build_answer puts guard
// bytes behind the packet to catch writes past its end.
std::string labels(int count, int length) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += '.';
        text += std::string(static_cast<std::size_t>(length), 'n');
    }
    return text;
}

// The answer reply to msg built from found, as hex text for readable failures.
std::string answer_hex(const bytes& msg, const char* found) { return to_hex(answer_reply(msg, found)); }

// The reply built into a buffer full of old bytes: its length, and whether nothing past
// it was written.
struct built {
    bytes reply;
    // Speaks for the 16 guard bytes behind the packet and for the length being within it; bytes
    // between the reply's end and the packet's end are not looked at.
    bool tail_untouched;
};
// The question is passed apart from the message, so a test can pair a message with a question
// decoded from other bytes, as the cut queries do.
built build_answer(const bytes& msg, const dns_question& q, std::string_view found) {
    std::uint8_t out[DNS_PACKET_SIZE + 16];
    std::memset(out, 0xEE, sizeof out);
    // The builder sees just the first DNS_PACKET_SIZE bytes of out; the 16 behind them still
    // belong to the array, so a write there is seen by the loop below and not undefined.
    const std::size_t len = dns_build_answer_reply(msg, q, found, std::span{out}.first<DNS_PACKET_SIZE>());
    bool untouched = len <= static_cast<std::size_t>(DNS_PACKET_SIZE);
    for (std::size_t i = DNS_PACKET_SIZE; i < sizeof out; ++i) untouched = untouched && out[i] == 0xEE;
    // The length is capped before the copy, so a builder that returns too much fails the check
    // through untouched and does not make this line read past out.
    return {bytes(out, out + std::min<std::size_t>(len, DNS_PACKET_SIZE)), untouched};
}

// ---- dns_encode_name -------------------------------------------------------------------

TEST(EncodeName, NamesAndLimits) {
    struct row {
        const char* name;
        std::string text;
        // Bytes written, with the final zero counted, or -1 for a name that is refused.
        int rc;
        // Left empty for the long names, where the length and the final zero are checked and the
        // bytes are not spelled out.
        std::string wire;  // expected bytes when rc > 0
    };
    // The long rows sit on both sides of the limits. Three 63-byte labels with two dots are 191
    // characters; a dot and 61 more make 253, and the first length byte and the final zero bring
    // that to 255 on the wire. One more character gives 256 and is refused. A label stops at 63
    // because the top two bits of its length byte mark a pointer.
    const row rows[] = {
        {"ftp.example.com", "ftp.example.com", 17, "03 66 74 70 07 65 78 61 6D 70 6C 65 03 63 6F 6D 00"},
        {"host.lan", "host.lan", 10, "04 68 6F 73 74 03 6C 61 6E 00"},
        {"trailing dot", "host.lan.", 10, "04 68 6F 73 74 03 6C 61 6E 00"},
        {"empty text is the root", "", 1, "00"},
        {"one label", "a", 3, "01 61 00"},
        {"63-byte label", std::string(63, 'x'), 65, ""},
        {"253 characters: 255 bytes", labels(3, 63) + "." + std::string(61, 'z'), 255, ""},
        {"64-byte label", std::string(64, 'x'), -1, ""},
        {"254 characters: 256 bytes", labels(3, 63) + "." + std::string(62, 'z'), -1, ""},
        {"lone dot", ".", -1, ""},
        {"leading dot", ".lan", -1, ""},
        {"two dots in a row", "host..lan", -1, ""},
        {"two trailing dots", "host.lan..", -1, ""},
    };
    for (const row& r : rows) {
        // Larger than the longest legal name, so the 256-byte name is refused by the length rule
        // and not for want of room.
        std::uint8_t out[300];
        std::memset(out, 0xEE, sizeof out);
        const int rc = dns_encode_name(r.text.c_str(), out);
        EXPECT_EQ(rc, r.rc) << r.name;
        if (rc > 0 && !r.wire.empty()) {
            EXPECT_EQ(to_hex(out, static_cast<std::size_t>(rc)), r.wire) << r.name;
        }
        if (rc > 0) {
            EXPECT_EQ(out[rc - 1], 0) << r.name;
        }
        // Checked for refused names too: a name found too long halfway through may leave bytes
        // behind, but none from offset 255 on.
        for (std::size_t i = 255; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xEE) << r.name << ": byte " << i;
    }
}

TEST(EncodeName, NeverWritesPastTheOutput) {
    // host.lan needs 10 bytes (04 host 03 lan 00), so sizes 0 to 9 have to fail and 10 just fits.
    // At 9 both labels fit and only the final zero does not.
    for (std::size_t size = 0; size <= 10; ++size) {
        std::uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        const int rc = dns_encode_name("host.lan", std::span{buffer}.first(size));
        EXPECT_EQ(rc, size >= 10 ? 10 : -1) << "size " << size;
        // Starts at size, not at rc: after a refusal the bytes inside the span may have changed,
        // those behind it may not.
        for (std::size_t i = size; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << "size " << size;
    }
    // Null text is refused with -1 here, not taken as the empty text that encodes to the root.
    EXPECT_EQ(dns_encode_name(nullptr, {}), -1);
}

TEST(EncodeName, DecodesBackToTheText) {
    for (const std::string& text : {std::string("a.b.c"), std::string("ftp.example.com"), labels(3, 63) + ".x",
                                    std::string("x")}) {
        bytes msg = header(0, 0, 0);
        // Leaves 300 bytes behind the header, more than any legal name needs. data may move in a
        // resize, so the span is taken afterwards.
        msg.resize(DNS_HEADER_SIZE + 300);
        const int n = dns_encode_name(text.c_str(), std::span{msg}.subspan(DNS_HEADER_SIZE));
        ASSERT_GT(n, 0) << text;
        char back[DNS_RR_NAME_SIZE];
        // The decoder returns the offset behind the name: a.b.c takes 7 bytes, so it returns 19.
        // The texts carry no trailing dot, because the decoded text has none.
        EXPECT_EQ(dns_decode_name(msg, DNS_HEADER_SIZE, back), DNS_HEADER_SIZE + n) << text;
        EXPECT_EQ(std::string(back), text);
    }
}

// ---- dns_encode_header -----------------------------------------------------------------

TEST(EncodeHeader, BigEndianWordsAndNothingElse) {
    // Starts from a whole query and not an empty buffer, so a write past the header would damage
    // the question and show up.
    bytes out = query_a;
    // The six values differ, so swapped fields show, and 0x0304 shows swapped bytes. The
    // thirteenth byte compared, 03, is the length of the label ftp.
    dns_encode_header({0x1234, 0x8180, 1, 2, 0x0304, 0xFFFF}, out);
    EXPECT_EQ(to_hex(out.data(), 13), "12 34 81 80 00 01 00 02 03 04 FF FF 03");
    EXPECT_EQ(bytes(out.begin() + 12, out.end()), bytes(query_a.begin() + 12, query_a.end()));

    // Exactly twelve bytes are enough.
    std::uint8_t twelve[DNS_HEADER_SIZE + 1];
    std::memset(twelve, 0xEE, sizeof twelve);
    dns_encode_header({0xABCD, 0x0100, 0, 0, 0, 0}, std::span{twelve}.first(DNS_HEADER_SIZE));
    EXPECT_EQ(to_hex(twelve, sizeof twelve), "AB CD 01 00 00 00 00 00 00 00 00 00 EE");
}

// ---- the replies to the two fixed queries -----------------------------------------------

TEST(ConstructReply, QueryForFtpExampleComAndItsCachedReply) {
    EXPECT_EQ(answer_hex(query_a, "10.0.0.1"), to_hex(reply_a));
    int rc = -1;
    const dns_question q = decoded(query_a, &rc);
    ASSERT_EQ(rc, 0);
    const built b = build_answer(query_a, q, "10.0.0.1");
    // 33 bytes of query and a 16-byte record: pointer 2, type 2, class 2, TTL 4, RDLENGTH 2,
    // address 4.
    EXPECT_EQ(b.reply.size(), 49u);
    EXPECT_TRUE(b.tail_untouched);
    // The text is taken by its length, not up to a zero byte.
    EXPECT_EQ(to_hex(build_answer(query_a, q, std::string_view("10.0.0.1999", 8)).reply), to_hex(reply_a));
}

TEST(ConstructReply, TheTtlGivenIsTheRecordsTtl) {
    int rc = -1;
    const dns_question q = decoded(query_a, &rc);
    ASSERT_EQ(rc, 0);
    // Zero must be written as given and not replaced by the default, and 0x12345678 has four
    // different bytes, so a wrong order shows.
    for (const std::uint32_t ttl : {0u, 30u, 299u, 0x12345678u}) {
        SCOPED_TRACE(ttl);
        std::uint8_t out[DNS_PACKET_SIZE];
        const std::size_t len = dns_build_answer_reply(query_a, q, "10.0.0.1", out, ttl);
        // The loop shifts by 24, 16, 8 and 0, so a TTL of 299 (0x12B) becomes 00 00 01 2B.
        bytes expected = reply_a;
        // The TTL sits between the record's class and RDLENGTH: 10 bytes before the end.
        for (int i = 0; i < 4; ++i) expected[expected.size() - 10 + i] = static_cast<std::uint8_t>(ttl >> (24 - 8 * i));
        EXPECT_EQ(to_hex(out, len), to_hex(expected));
    }
}

TEST(ConstructReply, PtrQueryFor10Dot0Dot0Dot1AndItsCachedReply) {
    const std::string expected = to_hex(reply_ptr);
    EXPECT_EQ(answer_hex(query_ptr, "host.lan"), expected);
    EXPECT_EQ(answer_hex(query_ptr, "host.lan."), expected);  // trailing dot: same reply
    int rc = -1;
    const dns_question q = decoded(query_ptr, &rc);
    ASSERT_EQ(rc, 0);
    // The view ends after host.lan; the XYZ behind it must not reach the name.
    EXPECT_EQ(to_hex(build_answer(query_ptr, q, std::string_view("host.lanXYZ", 8)).reply), expected);
}

TEST(ConstructErrorReply, QueryForFtpExampleComAndItsServerFailureReply) {
    EXPECT_EQ(to_hex(error_reply(query_a)), to_hex(error_a));
    EXPECT_EQ(error_reply(query_a).size(), 33u);
}

TEST(ConstructErrorReply, KeepsEveryFlagButQrRcodeAndAd) {
    struct row {
        unsigned query_flags;
        const char* expected;  // the flag bytes of the reply
    };
    // 0x0020 is AD (cleared), 0x0010 CD and 0x0040 the last Z bit (both kept).
    for (const row& r : {row{0x0100, "81 82"}, row{0x01B5, "81 92"}, row{0x7E0F, "FE 82"}, row{0x8000, "80 82"},
                         row{0x0000, "80 82"}, row{0x0130, "81 92"}, row{0x01DF, "81 D2"}}) {
        const bytes reply = error_reply(with_flags(query_a, r.query_flags));
        ASSERT_EQ(reply.size(), query_a.size()) << std::hex << r.query_flags;
        EXPECT_EQ(to_hex(reply.data() + 2, 2), r.expected) << std::hex << r.query_flags;
        EXPECT_EQ(bytes(reply.begin() + 4, reply.end()), bytes(query_a.begin() + 4, query_a.end()));
    }
}

TEST(ConstructErrorReply, PendingCopyAnswersTheClientQuery) {
    bytes msg = query_a;
    append(msg, opt_record);
    msg[11] = 1;  // ARCOUNT 1
    const bytes reply = error_reply(msg);
    EXPECT_EQ(reply.size(), msg.size());  // length unchanged, OPT kept
    EXPECT_EQ(bytes(reply.begin() + 12, reply.end()), bytes(msg.begin() + 12, msg.end()));
    EXPECT_EQ(to_hex(reply.data(), 12), "00 2A 81 82 00 01 00 00 00 00 00 01");
}

TEST(ConstructErrorReply, QueryOver512BytesGetsHeaderAndQuestion) {
    // A 600-byte record behind the question: mirroring 512 bytes would cut it in two.
    bytes msg = query_a;
    msg[11] = 1;
    // The record takes 611 bytes (root owner 1, fixed fields 10, data 600), which brings the query
    // to 644.
    append(msg, record_bytes(hex("00"), 16, bytes(600, 0x61)));
    ASSERT_GT(msg.size(), 600u);
    const bytes reply = error_reply(msg);
    EXPECT_EQ(to_hex(reply), to_hex(error_a));

    // The same with the client's OPT record behind the long one: nubrik's own comes back.
    msg[11] = 2;
    // This record starts at offset 644, far behind the first 512 bytes, and asks for size 4096
    // with the DO bit set.
    append(msg, hex("00 00 29 10 00 00 00 80 00 00 00"));
    bytes want = error_a;
    want[11] = 1;
    // Size 1232 (04 D0) in place of the client's 4096, with DO (80) carried over.
    append(want, hex("00 00 29 04 D0 00 00 80 00 00 00"));
    EXPECT_EQ(to_hex(error_reply(msg)), to_hex(want));

    // And the pending table's copy (its first 512 bytes) with the question decoded from
    // the whole query gives the same reply.
    dns_question q;
    // Decoded from the whole message, before it is cut: the first 512 bytes no longer hold the OPT
    // record, so q is the one source left for EDNS and DO.
    ASSERT_EQ(dns_decode_question(msg, &q), 0);
    std::uint8_t out[DNS_PACKET_SIZE];
    const std::size_t len = dns_build_error_reply(std::span{msg}.first(DNS_PACKET_SIZE), q, out);
    EXPECT_EQ(to_hex(bytes(out, out + len)), to_hex(want));
    // Takes the OPT record off again and puts ARCOUNT back to 1; count and records must change
    // together, or the message would be malformed.
    msg[11] = 1;
    msg.resize(msg.size() - DNS_OPT_RECORD_SIZE);

    // And the answer reply to it is the plain reply: the record behind the question goes.
    EXPECT_EQ(answer_hex(msg, "10.0.0.1"), to_hex(reply_a));
}

TEST(ConstructReply, AuthenticatedDataIsNeverClaimed) {
    // The ftp.example.com query with AD set (flags 01 20), and with AD, CD and RA set.
    struct row {
        const char* name;
        unsigned query_flags;
        const char* reply_flags;
    };
    for (const row& r : {row{"AD", 0x0120, "81 80"}, row{"AD, CD and RA", 0x01B0, "81 90"}}) {
        const bytes msg = with_flags(query_a, r.query_flags);
        const bytes reply_flags = hex(r.reply_flags);
        const bytes expected = with_flags(reply_a, unsigned{reply_flags[0]} << 8 | reply_flags[1]);
        EXPECT_EQ(answer_hex(msg, "10.0.0.1"), to_hex(expected)) << r.name;

        // No address: the reply without a record, AD cleared just the same.
        const bytes none = answer_reply(msg, "");
        ASSERT_EQ(none.size(), 33u) << r.name;
        EXPECT_EQ(to_hex(none.data(), 4), std::string("00 2A ") + r.reply_flags) << r.name;

        const bytes error = error_reply(msg);
        EXPECT_EQ(to_hex(error.data() + 2, 2), r.query_flags == 0x0120 ? "81 82" : "81 92") << r.name;
        EXPECT_EQ(error.size(), 33u) << r.name;
    }
}

// ---- what the answer record holds ------------------------------------------------------

TEST(ConstructReply, AlwaysClassInAndPointerToTheFirstQuestion) {
    // The first question has class 3 on purpose: the record below still has to say class 1 and
    // point at offset 12 (C0 0C), where one.lan starts.
    bytes msg = header(0x0100, 2, 0);
    append(msg, question_bytes("one.lan", DNS_TYPE_A, 3));
    append(msg, question_bytes("two.lan", DNS_TYPE_A));
    const bytes reply = answer_reply(msg, "192.168.1.2");
    ASSERT_EQ(reply.size(), msg.size() + 16);
    EXPECT_EQ(to_hex(reply.data() + msg.size(), 16), "C0 0C 00 01 00 01 00 00 27 10 00 04 C0 A8 01 02");
    // QDCOUNT stays 2, as both questions are kept, while ANCOUNT is 1: the second question gets no
    // record of its own.
    EXPECT_EQ(to_hex(reply.data() + 4, 4), "00 02 00 01");
    EXPECT_EQ(bytes(reply.begin() + 12, reply.begin() + static_cast<long>(msg.size())),
              bytes(msg.begin() + 12, msg.end()));
}

TEST(ConstructReply, TypesWithoutARecord) {
    struct row {
        const char* name;
        unsigned type;
    };
    // AAAA: no record for text that is no IPv6 address.
    for (const row& r : {row{"AAAA", DNS_TYPE_AAAA}, row{"MX", 15}, row{"TXT", 16}}) {
        bytes msg = header(0x0100, 1, 0);
        append(msg, question_bytes("host.lan", r.type));
        for (const char* found : {"10.0.0.1", "host.lan"}) {
            const bytes reply = answer_reply(msg, found);
            ASSERT_EQ(reply.size(), msg.size()) << r.name;
            EXPECT_EQ(to_hex(reply.data(), 12), "12 34 81 80 00 01 00 00 00 00 00 00") << r.name;
            EXPECT_EQ(bytes(reply.begin() + 12, reply.end()), bytes(msg.begin() + 12, msg.end())) << r.name;
        }
    }
}

// A AAAA question with IPv6 text gets one AAAA record of 16 bytes with the TTL of an A
// record; text that is no IPv6 address (an IPv4 address, a scope, garbage) gets none.
TEST(ConstructReply, AaaaRecordFromIPv6Text) {
    bytes msg = header(0x0100, 1, 0);
    append(msg, question_bytes("host.lan", DNS_TYPE_AAAA));
    struct row {
        const char* found;
        const char* rdata;  // null: no record
    };
    const row rows[] = {
        {"fd00::1", "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
        {"2001:db8::1:0:0:1", "20 01 0D B8 00 00 00 00 00 01 00 00 00 00 00 01"},
        {"::ffff:192.0.2.1", "00 00 00 00 00 00 00 00 00 00 FF FF C0 00 02 01"},
        {"", nullptr},
        {"192.0.2.1", nullptr},
        {"fe80::1%lo", nullptr},
        {"1::2::3", nullptr},
    };
    for (const row& r : rows) {
        const bytes reply = answer_reply(msg, r.found);
        if (r.rdata == nullptr) {
            bytes want = with_qr(msg);
            want[3] = static_cast<std::uint8_t>(want[3] | 0x80);  // RA
            EXPECT_EQ(to_hex(reply.data(), reply.size()), to_hex(want.data(), want.size())) << r.found;
            continue;
        }
        ASSERT_EQ(reply.size(), msg.size() + 12 + 16) << r.found;
        EXPECT_EQ(to_hex(reply.data(), 12), "12 34 81 80 00 01 00 01 00 00 00 00") << r.found;
        EXPECT_EQ(to_hex(reply.data() + msg.size(), 12), "C0 0C 00 1C 00 01 00 00 27 10 00 10") << r.found;
        EXPECT_EQ(to_hex(reply.data() + msg.size() + 12, 16), r.rdata) << r.found;
    }
}

TEST(ConstructReply, IpThatIsNoDottedQuadGivesNoRecord) {
    struct row {
        std::string ip;
        bool answered;
        const char* rdata;
    };
    const row rows[] = {
        {"10.0.0.1", true, "0A 00 00 01"},
        {"255.255.255.255", true, "FF FF FF FF"},
        {"0.0.0.0", true, "00 00 00 00"},
        {"", false, ""},
        {"::1", false, ""},
        {"1.2.3", false, ""},
        {"256.1.1.1", false, ""},
        {"1.2.3.4x", false, ""},
        {"1.2.3.4 ", false, ""},
        {"0x0a.0.0.1", false, ""},
        {std::string(DNS_IP_SIZE, '1'), false, ""},  // longer than any address text
        {"10.0.0.1" + std::string(DNS_IP_SIZE, ' '), false, ""},
    };
    int rc = -1;
    const dns_question q = decoded(query_a, &rc);
    ASSERT_EQ(rc, 0);
    for (const row& r : rows) {
        const built b = build_answer(query_a, q, r.ip);
        EXPECT_TRUE(b.tail_untouched) << r.ip;
        ASSERT_EQ(b.reply.size(), r.answered ? 49u : 33u) << r.ip;
        EXPECT_EQ(to_hex(b.reply.data(), 8), r.answered ? "00 2A 81 80 00 01 00 01" : "00 2A 81 80 00 01 00 00") << r.ip;
        if (r.answered) {
            EXPECT_EQ(to_hex(b.reply.data() + 45, 4), r.rdata) << r.ip;
        }
    }
}

TEST(ConstructReply, NamesTheLabelsCannotCarryGetTheErrorReply) {
    int rc = -1;
    const dns_question q = decoded(query_ptr, &rc);
    ASSERT_EQ(rc, 0);
    for (const std::string& name : {std::string("host..lan"), std::string(".lan"), std::string("."), std::string(64, 'x'),
                                    labels(3, 63) + "." + std::string(62, 'z'), std::string(DNS_NAME_SIZE, 'h')}) {
        const built b = build_answer(query_ptr, q, name);
        EXPECT_TRUE(b.tail_untouched) << name;
        EXPECT_EQ(to_hex(b.reply), to_hex(error_reply(query_ptr))) << name;
        EXPECT_EQ(b.reply.size(), 39u) << name;
        EXPECT_EQ(to_hex(b.reply.data(), 12), "00 2B 81 82 00 01 00 00 00 00 00 00") << name;
    }
}

TEST(ConstructReply, EmptyPtrNameAnswersWithTheRoot) {
    const bytes reply = answer_reply(query_ptr, "");
    ASSERT_EQ(reply.size(), 39u + 13u);
    EXPECT_EQ(to_hex(reply.data() + 39, 13), "C0 0C 00 0C 00 01 00 00 27 10 00 01 00");
    EXPECT_EQ(to_hex(reply.data(), 8), "00 2B 81 80 00 01 00 01");
}

// ---- queries that carry more than their questions --------------------------------------

TEST(ConstructReply, RecordsBehindTheQuestionsAreDropped) {
    struct row {
        const char* name;
        // Written to bytes 9 and 11, the low bytes of NSCOUNT and ARCOUNT, so they have to match
        // the records in extra and stay below 256.
        unsigned ns, ar;
        bytes extra;
        bool edns;  // the client's OPT record is replaced by nubrik's own
    };
    bytes authority = record_bytes(hex("C0 0C"), 2, wire_name("ns.lan"));
    bytes both = authority;
    append(both, opt_record);
    // RDLENGTH 0C covers one option: code 10, length 8 and eight bytes of data. It has DO set and
    // size 4096, both different from opt_record.
    bytes cookie_opt = hex("00 00 29 10 00 00 00 80 00 00 0C 00 0A 00 08 01 02 03 04 05 06 07 08");
    const bytes own_opt = hex("00 00 29 04 D0 00 00 00 00 00 00");
    const bytes own_opt_do = hex("00 00 29 04 D0 00 00 80 00 00 00");
    const row rows[] = {
        {"EDNS OPT record", 0, 1, opt_record, true},
        {"authority record", 1, 0, authority, false},
        {"both", 1, 1, both, true},
        {"stray bytes, no counts", 0, 0, hex("DE AD BE EF"), false},
        {"cookie option and DO: neither option nor size echoed", 0, 1, cookie_opt, true},
    };
    for (const row& r : rows) {
        // Just the cookie row sets DO, so it alone expects DO in the OPT record that comes back. A
        // new row with DO set needs the same choice here.
        const bytes& opt = r.extra == cookie_opt ? own_opt_do : own_opt;
        // Takes the reply by value, so the fixed replies stay as they are for the next row.
        const auto with_opt = [&](bytes reply) {
            if (!r.edns) return reply;
            reply[11] = 1;
            append(reply, opt);
            return reply;
        };
        bytes msg = query_a;
        msg[9] = static_cast<std::uint8_t>(r.ns);
        msg[11] = static_cast<std::uint8_t>(r.ar);
        append(msg, r.extra);
        EXPECT_EQ(answer_hex(msg, "10.0.0.1"), to_hex(with_opt(reply_a))) << r.name;

        bytes ptr = query_ptr;
        ptr[9] = static_cast<std::uint8_t>(r.ns);
        ptr[11] = static_cast<std::uint8_t>(r.ar);
        append(ptr, r.extra);
        EXPECT_EQ(answer_hex(ptr, "host.lan"), to_hex(with_opt(reply_ptr))) << r.name;

        // AAAA: cut as well, no record.
        bytes six = header(0x0100, 1, 0, r.ns, r.ar);
        append(six, question_bytes("host.lan", DNS_TYPE_AAAA));
        // Where the question section ends, taken before extra is added; a reply without a record
        // is this long, plus the OPT record if there is one.
        const std::size_t cut = six.size();
        append(six, r.extra);
        const bytes reply = answer_reply(six, "10.0.0.1");
        EXPECT_EQ(reply.size(), cut + (r.edns ? DNS_OPT_RECORD_SIZE : 0)) << r.name;
        EXPECT_EQ(to_hex(reply.data() + 4, 8), r.edns ? "00 01 00 00 00 00 00 01" : "00 01 00 00 00 00 00 00")
            << r.name;
    }
}

TEST(ConstructReply, QuestionNameLeadingIntoDroppedBytesGetsTheErrorReply) {
    // The question name is a pointer to a name that sits behind the question section.
    bytes msg = header(0x0100, 1, 0, 0, 1);
    append(msg, hex("C0 12 00 01 00 01"));  // name at 18
    append(msg, wire_name("hidden.lan"));
    int rc = -1;
    const dns_question q = decoded(msg, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_STREQ(q.name, "hidden.lan");
    const bytes reply = answer_reply(msg, "10.0.0.1");
    EXPECT_EQ(reply.size(), msg.size());
    EXPECT_EQ(to_hex(reply), to_hex(error_reply(msg)));
    EXPECT_EQ(to_hex(reply.data(), 4), "12 34 81 82");
}

TEST(ConstructReply, QueryThatIsNoUsableMessageGetsTheErrorReply) {
    // The question section is walked again from the query bytes themselves: a question
    // record that does not belong to them cannot make the builder read past them.
    const dns_question q = decoded(query_a);
    // Runs from a bare header to one byte short of the full query. QDCOUNT says 1 throughout, so
    // each cut has an incomplete question, while q is still the good one from the full query.
    for (std::size_t len = DNS_HEADER_SIZE; len < query_a.size(); ++len) {
        const bytes cut(query_a.begin(), query_a.begin() + static_cast<long>(len));
        const built b = build_answer(cut, q, "10.0.0.1");
        EXPECT_TRUE(b.tail_untouched) << "cut at " << len;
        EXPECT_EQ(to_hex(b.reply), to_hex(error_reply(cut))) << "cut at " << len;
    }
    // Shorter than a header: the bytes as they are.
    const bytes tiny = hex("00 2A 01");
    EXPECT_EQ(to_hex(build_answer(tiny, q, "10.0.0.1").reply), "00 2A 01");
}

// ---- no room ---------------------------------------------------------------------------

// A question of exactly size bytes (at least 7): a name of labels, type A, class IN.
bytes filler_question(std::size_t size) {
    std::size_t left = size - 4 - 1;  // label bytes before the final zero
    bytes out;
    while (left > 0) {
        // A single byte left over could hold nothing but a zero length, which would end the name
        // early. With 65 left, a label of 63 would leave 1, so it takes 62 and the last two bytes
        // become a label of one.
        std::size_t label = std::min<std::size_t>(63, left - 1);
        if (left - (label + 1) == 1) --label;  // never leave a single byte behind
        out.push_back(static_cast<std::uint8_t>(label));
        out.insert(out.end(), label, 'p');
        left -= label + 1;
    }
    out.push_back(0);
    append16(out, DNS_TYPE_A);
    append16(out, 1);
    return out;
}

// A query whose question section ends at question_end: h.lan of the given type first,
// then as many filler questions as it takes.
bytes query_ending_at(std::size_t question_end, unsigned type) {
    // The count starts at 0 and is filled in at the end, once the number of questions is known.
    bytes msg = header(0x0100, 0, 0);
    append(msg, question_bytes("h.lan", type));
    unsigned qd = 1;
    while (msg.size() < question_end) {
        const std::size_t left = question_end - msg.size();
        // Takes at most 200 bytes, which keeps each name under the 255-octet limit, and does not
        // leave a rest too small for a question. With 205 left, 200 would leave 5, so it takes 185
        // and leaves 20.
        const std::size_t take = left <= 200 ? left : (left - 200 < 10 ? left - 20 : 200);
        append(msg, filler_question(take));
        ++qd;
    }
    msg[5] = static_cast<std::uint8_t>(qd);
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and this
    // function has to return one.
    EXPECT_EQ(msg.size(), question_end);
    return msg;
}

TEST(ConstructReply, NoRoomInThePacketGivesTheErrorReply) {
    struct row {
        const char* name;
        std::size_t question_end;
        unsigned type;
        const char* found;
        bool answered;
    };
    const row rows[] = {
        {"A fits exactly", 496, DNS_TYPE_A, "10.0.0.1", true},
        {"A one byte over", 497, DNS_TYPE_A, "10.0.0.1", false},
        {"PTR fits exactly", 512 - 12 - 10, DNS_TYPE_PTR, "host.lan", true},
        {"PTR one byte over", 512 - 12 - 9, DNS_TYPE_PTR, "host.lan", false},
        {"query of 512 bytes", 512, DNS_TYPE_A, "10.0.0.1", false},
    };
    for (const row& r : rows) {
        const bytes msg = query_ending_at(r.question_end, r.type);
        int rc = -1;
        const dns_question q = decoded(msg, &rc);
        ASSERT_EQ(rc, 0) << r.name;
        const built b = build_answer(msg, q, r.found);
        EXPECT_TRUE(b.tail_untouched) << r.name;
        if (r.answered) {
            ASSERT_EQ(b.reply.size(), static_cast<std::size_t>(DNS_PACKET_SIZE)) << r.name;
            EXPECT_EQ(to_hex(b.reply.data() + 2, 2), "81 80") << r.name;
            EXPECT_EQ(to_hex(b.reply.data() + 6, 2), "00 01") << r.name;
        } else {
            ASSERT_EQ(b.reply.size(), msg.size()) << r.name;
            EXPECT_EQ(to_hex(b.reply.data() + 2, 2), "81 82") << r.name;
            EXPECT_EQ(to_hex(b.reply.data() + 6, 2), "00 00") << r.name;
            EXPECT_EQ(bytes(b.reply.begin() + 12, b.reply.end()), bytes(msg.begin() + 12, msg.end())) << r.name;
        }
    }
}

TEST(ConstructReply, MoreQuestionsThanDecodedAreKept) {
    bytes msg = header(0x0100, 7, 0);
    for (int i = 0; i < 7; ++i) append(msg, question_bytes(numbered("q", static_cast<unsigned long>(i), ".lan"), DNS_TYPE_A));
    const std::size_t cut = msg.size();
    append(msg, opt_record);
    msg[11] = 1;
    const bytes reply = answer_reply(msg, "10.0.0.3");
    // The questions, the 16-byte A record, then the OPT record of 11 bytes, which has to come
    // behind the answer, as additional records follow the answer section.
    ASSERT_EQ(reply.size(), cut + 16 + DNS_OPT_RECORD_SIZE);
    EXPECT_EQ(to_hex(reply.data() + cut + 16, DNS_OPT_RECORD_SIZE), to_hex(opt_record));
    EXPECT_EQ(to_hex(reply.data() + cut, 2), "C0 0C");
    // QDCOUNT 7, ANCOUNT 1, NSCOUNT 0, ARCOUNT 1. A QDCOUNT lowered to the number of decoded
    // questions would make a parser read the remaining questions as records.
    EXPECT_EQ(to_hex(reply.data() + 4, 8), "00 07 00 01 00 00 00 01");
    EXPECT_EQ(bytes(reply.begin() + 12, reply.begin() + static_cast<long>(cut)), bytes(msg.begin() + 12, msg.begin() + static_cast<long>(cut)));
}

}  // namespace
