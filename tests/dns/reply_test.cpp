// Reply construction: the replies to the ftp.example.com and 1.0.0.10.in-addr.arpa
// queries byte for byte, the name encoder, the flags, and the rules for queries with
// extra records, no room, addresses that are no IPv4 text and names the labels cannot
// carry.
#include <gtest/gtest.h>

#include <string>

#include "dns/dns_message.h"
#include "support/test_support.h"

namespace {

std::string labels(int count, int length) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += '.';
        text += std::string(static_cast<std::size_t>(length), 'n');
    }
    return text;
}

std::string answer_hex(dns_request req) {
    dns_construct_reply(&req);
    return packet_hex(req);
}

// ---- dns_encode_name -------------------------------------------------------------------

TEST(EncodeName, NamesAndLimits) {
    struct row {
        const char* name;
        std::string text;
        int rc;
        std::string wire;  // expected bytes when rc > 0
    };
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
        for (std::size_t i = 255; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xEE) << r.name << ": byte " << i;
    }
}

TEST(EncodeName, NeverWritesPastTheOutput) {
    for (std::size_t size = 0; size <= 10; ++size) {
        std::uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        const int rc = dns_encode_name("host.lan", std::span{buffer}.first(size));
        EXPECT_EQ(rc, size >= 10 ? 10 : -1) << "size " << size;
        for (std::size_t i = size; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << "size " << size;
    }
    EXPECT_EQ(dns_encode_name(nullptr, {}), -1);
}

TEST(EncodeName, DecodesBackToTheText) {
    for (const std::string& text : {std::string("a.b.c"), std::string("ftp.example.com"), labels(3, 63) + ".x",
                                    std::string("x")}) {
        bytes msg = header(0, 0, 0);
        msg.resize(DNS_HEADER_SIZE + 300);
        const int n = dns_encode_name(text.c_str(), std::span{msg}.subspan(DNS_HEADER_SIZE));
        ASSERT_GT(n, 0) << text;
        char back[DNS_RR_NAME_SIZE];
        EXPECT_EQ(dns_decode_name(msg, DNS_HEADER_SIZE, back), DNS_HEADER_SIZE + n) << text;
        EXPECT_EQ(std::string(back), text);
    }
}

// ---- dns_encode_header -----------------------------------------------------------------

TEST(EncodeHeader, BigEndianWordsAndNothingElse) {
    dns_request req = stale_request(query_a);
    req.header = {0x1234, 0x8180, 1, 2, 0x0304, 0xFFFF};
    req.here = 17;
    dns_encode_header(&req);
    EXPECT_EQ(to_hex(req.packet, 13), "12 34 81 80 00 01 00 02 03 04 FF FF 03");
    EXPECT_EQ(req.packet_len, 33);
    EXPECT_EQ(req.here, 17);
}

// ---- the replies to the two fixed queries -----------------------------------------------

TEST(ConstructReply, QueryForFtpExampleComAndItsCachedReply) {
    EXPECT_EQ(answer_hex(cache_hit(query_a, "10.0.0.1")), to_hex(reply_a.data(), reply_a.size()));
    dns_request req = cache_hit(query_a, "10.0.0.1");
    dns_construct_reply(&req);
    EXPECT_EQ(req.packet_len, 49);
    EXPECT_EQ(req.header.ancount, 1);
    EXPECT_EQ(req.header.flags, 0x8100);
}

TEST(ConstructReply, PtrQueryFor10Dot0Dot0Dot1AndItsCachedReply) {
    const std::string expected = to_hex(reply_ptr.data(), reply_ptr.size());
    EXPECT_EQ(answer_hex(cache_hit(query_ptr, nullptr, "host.lan")), expected);
    EXPECT_EQ(answer_hex(cache_hit(query_ptr, nullptr, "host.lan.")), expected);  // trailing dot: same reply
}

TEST(ConstructErrorReply, QueryForFtpExampleComAndItsServerFailureReply) {
    dns_request req = cache_hit(query_a, nullptr);
    dns_construct_error_reply(&req);
    EXPECT_EQ(packet_hex(req), to_hex(error_a.data(), error_a.size()));
    EXPECT_EQ(req.packet_len, 33);
}

TEST(ConstructErrorReply, KeepsEveryFlagButQrRcodeAndAd) {
    struct row {
        unsigned query_flags;
        const char* expected;  // the flag bytes of the reply
    };
    // 0x0020 is AD (cleared), 0x0010 CD and 0x0040 the last Z bit (both kept).
    for (const row& r : {row{0x0100, "81 02"}, row{0x01B5, "81 92"}, row{0x7E0F, "FE 02"}, row{0x8000, "80 02"},
                         row{0x0000, "80 02"}, row{0x0130, "81 12"}, row{0x01DF, "81 D2"}}) {
        dns_request req = cache_hit(with_flags(query_a, r.query_flags), nullptr);
        dns_construct_error_reply(&req);
        EXPECT_EQ(to_hex(req.packet + 2, 2), r.expected) << std::hex << r.query_flags;
    }
}

TEST(ConstructErrorReply, PendingCopyAnswersTheClientQuery) {
    bytes msg = query_a;
    append(msg, opt_record);
    msg[11] = 1;  // ARCOUNT 1
    const dns_request received = cache_hit(msg, nullptr);
    dns_request copy = received;  // as the pending list keeps it
    dns_construct_error_reply(&copy);
    EXPECT_EQ(copy.packet_len, received.packet_len);  // length unchanged, OPT kept
    EXPECT_EQ(std::memcmp(copy.packet + 12, msg.data() + 12, msg.size() - 12), 0);
    EXPECT_EQ(to_hex(copy.packet, 12), "00 2A 81 02 00 01 00 00 00 00 00 01");
}

TEST(ConstructReply, AuthenticatedDataIsNeverClaimed) {
    // The ftp.example.com query with AD set (flags 01 20), and with AD, CD and RA set.
    struct row {
        const char* name;
        unsigned query_flags;
        const char* reply_flags;
    };
    for (const row& r : {row{"AD", 0x0120, "81 00"}, row{"AD, CD and RA", 0x01B0, "81 90"}}) {
        const bytes msg = with_flags(query_a, r.query_flags);
        const bytes reply_flags = hex(r.reply_flags);
        const bytes expected = with_flags(reply_a, unsigned{reply_flags[0]} << 8 | reply_flags[1]);
        EXPECT_EQ(answer_hex(cache_hit(msg, "10.0.0.1")), to_hex(expected.data(), expected.size())) << r.name;

        dns_request req = cache_hit(msg, "10.0.0.1");
        dns_construct_reply(&req);
        EXPECT_EQ(req.header.flags & DNS_FLAG_AD, 0) << r.name;

        // No address: the reply without a record, AD cleared just the same.
        dns_request none = cache_hit(msg, "");
        dns_construct_reply(&none);
        EXPECT_EQ(to_hex(none.packet, 4), std::string("00 2A ") + r.reply_flags) << r.name;

        dns_request error = cache_hit(msg, nullptr);
        dns_construct_error_reply(&error);
        EXPECT_EQ(to_hex(error.packet + 2, 2), r.query_flags == 0x0120 ? "81 02" : "81 92") << r.name;
        EXPECT_EQ(error.packet_len, 33) << r.name;
    }
}

// ---- what the answer record holds ------------------------------------------------------

TEST(ConstructReply, AlwaysClassInAndPointerToTheFirstQuestion) {
    bytes msg = header(0x0100, 2, 0);
    append(msg, question_bytes("one.lan", DNS_TYPE_A, 3));
    append(msg, question_bytes("two.lan", DNS_TYPE_A));
    dns_request req = cache_hit(msg, "192.168.1.2");
    dns_construct_reply(&req);
    ASSERT_EQ(req.packet_len, static_cast<std::int32_t>(msg.size() + 16));
    EXPECT_EQ(to_hex(req.packet + msg.size(), 16), "C0 0C 00 01 00 01 00 00 27 10 00 04 C0 A8 01 02");
    EXPECT_EQ(to_hex(req.packet + 4, 4), "00 02 00 01");
}

TEST(ConstructReply, TypesWithoutARecord) {
    struct row {
        const char* name;
        unsigned type;
    };
    for (const row& r : {row{"AAAA", DNS_TYPE_AAAA}, row{"MX", 15}, row{"TXT", 16}}) {
        bytes msg = header(0x0100, 1, 0);
        append(msg, question_bytes("host.lan", r.type));
        dns_request req = cache_hit(msg, "10.0.0.1", "host.lan");
        dns_construct_reply(&req);
        EXPECT_EQ(req.packet_len, static_cast<std::int32_t>(msg.size())) << r.name;
        EXPECT_EQ(to_hex(req.packet, 12), "12 34 81 00 00 01 00 00 00 00 00 00") << r.name;
        EXPECT_EQ(std::memcmp(req.packet + 12, msg.data() + 12, msg.size() - 12), 0) << r.name;
    }
}

TEST(ConstructReply, IpThatIsNoDottedQuadGivesNoRecord) {
    struct row {
        const char* ip;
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
    };
    for (const row& r : rows) {
        dns_request req = cache_hit(query_a, r.ip);
        dns_construct_reply(&req);
        EXPECT_EQ(req.header.ancount, r.answered ? 1 : 0) << r.ip;
        EXPECT_EQ(req.packet_len, r.answered ? 49 : 33) << r.ip;
        EXPECT_EQ(to_hex(req.packet, 8), r.answered ? "00 2A 81 00 00 01 00 01" : "00 2A 81 00 00 01 00 00") << r.ip;
        if (r.answered) {
            EXPECT_EQ(to_hex(req.packet + 45, 4), r.rdata) << r.ip;
        }
    }
    dns_request unterminated = cache_hit(query_a, nullptr);
    std::memset(unterminated.ip, '1', sizeof unterminated.ip);
    dns_construct_reply(&unterminated);
    EXPECT_EQ(unterminated.packet_len, 33);
    EXPECT_EQ(unterminated.header.ancount, 0);
}

TEST(ConstructReply, NamesTheLabelsCannotCarryGetTheErrorReply) {
    for (const std::string& name : {std::string("host..lan"), std::string(".lan"), std::string("."), std::string(64, 'x'),
                                    labels(3, 63) + "." + std::string(62, 'z')}) {
        dns_request req = cache_hit(query_ptr, nullptr, name.c_str());
        dns_construct_reply(&req);
        EXPECT_EQ(req.packet_len, 39) << name;
        EXPECT_EQ(to_hex(req.packet, 12), "00 2B 81 02 00 01 00 00 00 00 00 00") << name;
    }
    dns_request unterminated = cache_hit(query_ptr, nullptr);
    std::memset(unterminated.name, 'h', sizeof unterminated.name);
    dns_construct_reply(&unterminated);
    EXPECT_EQ(to_hex(unterminated.packet, 4), "00 2B 81 02");
}

TEST(ConstructReply, EmptyPtrNameAnswersWithTheRoot) {
    dns_request req = cache_hit(query_ptr, nullptr, "");
    dns_construct_reply(&req);
    EXPECT_EQ(req.packet_len, 39 + 13);
    EXPECT_EQ(to_hex(req.packet + 39, 13), "C0 0C 00 0C 00 01 00 00 27 10 00 01 00");
}

// ---- queries that carry more than their questions --------------------------------------

TEST(ConstructReply, RecordsBehindTheQuestionsAreDropped) {
    struct row {
        const char* name;
        unsigned ns, ar;
        bytes extra;
    };
    bytes authority = record_bytes(hex("C0 0C"), 2, wire_name("ns.lan"));
    bytes both = authority;
    append(both, opt_record);
    const row rows[] = {
        {"EDNS OPT record", 0, 1, opt_record},
        {"authority record", 1, 0, authority},
        {"both", 1, 1, both},
        {"stray bytes, no counts", 0, 0, hex("DE AD BE EF")},
    };
    for (const row& r : rows) {
        bytes msg = query_a;
        msg[9] = static_cast<std::uint8_t>(r.ns);
        msg[11] = static_cast<std::uint8_t>(r.ar);
        append(msg, r.extra);
        EXPECT_EQ(answer_hex(cache_hit(msg, "10.0.0.1")), to_hex(reply_a.data(), reply_a.size())) << r.name;

        bytes ptr = query_ptr;
        ptr[9] = static_cast<std::uint8_t>(r.ns);
        ptr[11] = static_cast<std::uint8_t>(r.ar);
        append(ptr, r.extra);
        EXPECT_EQ(answer_hex(cache_hit(ptr, nullptr, "host.lan")), to_hex(reply_ptr.data(), reply_ptr.size())) << r.name;

        // AAAA: cut as well, no record.
        bytes six = header(0x0100, 1, 0, r.ns, r.ar);
        append(six, question_bytes("host.lan", DNS_TYPE_AAAA));
        const std::size_t cut = six.size();
        append(six, r.extra);
        dns_request req = cache_hit(six, "10.0.0.1");
        dns_construct_reply(&req);
        EXPECT_EQ(req.packet_len, static_cast<std::int32_t>(cut)) << r.name;
        EXPECT_EQ(to_hex(req.packet + 4, 8), "00 01 00 00 00 00 00 00") << r.name;
    }
}

TEST(ConstructReply, QuestionNameLeadingIntoDroppedBytesGetsTheErrorReply) {
    // The question name is a pointer to a name that sits behind the question section.
    bytes msg = header(0x0100, 1, 0, 0, 1);
    append(msg, hex("C0 12 00 01 00 01"));  // name at 18
    append(msg, wire_name("hidden.lan"));
    dns_request req = cache_hit(msg, "10.0.0.1");
    ASSERT_STREQ(req.name, "hidden.lan");
    dns_construct_reply(&req);
    EXPECT_EQ(req.packet_len, static_cast<std::int32_t>(msg.size()));
    EXPECT_EQ(to_hex(req.packet, 4), "12 34 81 02");
}

// ---- no room ---------------------------------------------------------------------------

// A question of exactly size bytes (at least 7): a name of labels, type A, class IN.
bytes filler_question(std::size_t size) {
    std::size_t left = size - 4 - 1;  // label bytes before the final zero
    bytes out;
    while (left > 0) {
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
    bytes msg = header(0x0100, 0, 0);
    append(msg, question_bytes("h.lan", type));
    unsigned qd = 1;
    while (msg.size() < question_end) {
        const std::size_t left = question_end - msg.size();
        const std::size_t take = left <= 200 ? left : (left - 200 < 10 ? left - 20 : 200);
        append(msg, filler_question(take));
        ++qd;
    }
    msg[5] = static_cast<std::uint8_t>(qd);
    EXPECT_EQ(msg.size(), question_end);
    return msg;
}

TEST(ConstructReply, NoRoomInThePacketGivesTheErrorReply) {
    struct row {
        const char* name;
        std::size_t question_end;
        unsigned type;
        const char* host;
        bool answered;
    };
    const row rows[] = {
        {"A fits exactly", 496, DNS_TYPE_A, nullptr, true},
        {"A one byte over", 497, DNS_TYPE_A, nullptr, false},
        {"PTR fits exactly", 512 - 12 - 10, DNS_TYPE_PTR, "host.lan", true},
        {"PTR one byte over", 512 - 12 - 9, DNS_TYPE_PTR, "host.lan", false},
        {"query of 512 bytes", 512, DNS_TYPE_A, nullptr, false},
    };
    for (const row& r : rows) {
        const bytes msg = query_ending_at(r.question_end, r.type);
        dns_request req = cache_hit(msg, "10.0.0.1", r.host);
        dns_construct_reply(&req);
        if (r.answered) {
            EXPECT_EQ(req.packet_len, DNS_PACKET_SIZE) << r.name;
            EXPECT_EQ(to_hex(req.packet + 2, 2), "81 00") << r.name;
            EXPECT_EQ(to_hex(req.packet + 6, 2), "00 01") << r.name;
        } else {
            EXPECT_EQ(req.packet_len, static_cast<std::int32_t>(msg.size())) << r.name;
            EXPECT_EQ(to_hex(req.packet + 2, 2), "81 02") << r.name;
            EXPECT_EQ(to_hex(req.packet + 6, 2), "00 00") << r.name;
            EXPECT_EQ(std::memcmp(req.packet + 12, msg.data() + 12, msg.size() - 12), 0) << r.name;
        }
    }
}

TEST(ConstructReply, MoreQuestionsThanDecodedAreKept) {
    bytes msg = header(0x0100, 7, 0);
    for (int i = 0; i < 7; ++i) append(msg, question_bytes("q" + std::to_string(i) + ".lan", DNS_TYPE_A));
    const std::size_t cut = msg.size();
    append(msg, opt_record);
    msg[11] = 1;
    dns_request req = cache_hit(msg, "10.0.0.3");
    dns_construct_reply(&req);
    ASSERT_EQ(req.packet_len, static_cast<std::int32_t>(cut + 16));
    EXPECT_EQ(to_hex(req.packet + cut, 2), "C0 0C");
    EXPECT_EQ(to_hex(req.packet + 4, 8), "00 07 00 01 00 00 00 00");
}

}  // namespace
