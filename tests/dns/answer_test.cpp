// Upstream answers read as whole datagrams: whether the question matches the forwarded
// one, and which address, if any, the answer gives for the question's name.
#include <gtest/gtest.h>

#include <string>

#include "dns/dns_message.h"
#include "support/test_support.h"

namespace {

// An answer (QR, RD, RA) to one question for qname of the given type, with the records
// appended as they come.
bytes answer_to(const bytes& qname_wire, const std::vector<bytes>& records, unsigned qtype = DNS_TYPE_A) {
    // ANCOUNT comes from the size of `records`, so a test that appends more records afterwards, or
    // wants a false count, has to patch byte 7 (the low byte of ANCOUNT) itself.
    bytes msg = header(0x8180, 1, static_cast<unsigned>(records.size()));
    append(msg, qname_wire);
    append16(msg, qtype);
    append16(msg, 1);
    for (const bytes& r : records) append(msg, r);
    return msg;
}

// The owner is given in wire form, so it can be a full name or a compression pointer. C0 0C points
// to offset 12, right behind the header, where the question's name starts.
bytes a_record(const bytes& owner, const bytes& address, unsigned rclass = 1) {
    return record_bytes(owner, DNS_TYPE_A, address, 300, rclass);
}
// The target goes in as raw record data and may itself end in a pointer, as the compressed chain
// below does.
bytes cname(const bytes& owner, const bytes& target, unsigned rclass = 1) {
    return record_bytes(owner, DNS_TYPE_CNAME, target, 300, rclass);
}

// The result of dns_answer_address and the text it left (in a field full of old bytes).
std::pair<int, std::string> address_of(const bytes& msg) {
    char ip[DNS_IP_SIZE];
    // The fill shows whether the call really wrote the field: without a terminator the memchr
    // below finds no zero byte, and a result of 0 must still leave an empty string, not old bytes.
    std::memset(ip, 'x', sizeof ip);
    const int rc = dns_answer_address(msg, ip);
    EXPECT_NE(std::memchr(ip, '\0', sizeof ip), nullptr) << "ip not terminated";
    return {rc, std::string(ip)};
}

const bytes ten_1 = hex("0A 00 00 01");
const bytes ten_2 = hex("0A 00 00 02");

// www.lan CNAME web.lan, web.lan CNAME srv.lan, srv.lan A 10.0.0.1, all uncompressed.
bytes cname_chain() {
    // The address sits in the last record, behind two CNAMEs, which the truncation test relies on:
    // no shorter prefix holds a complete address.
    return answer_to(wire_name("www.lan"), {cname(wire_name("www.lan"), wire_name("web.lan")),
                                            cname(wire_name("web.lan"), wire_name("srv.lan")),
                                            a_record(wire_name("srv.lan"), ten_1)});
}

// Each row gives a datagram, the expected return value (1 for an address found, 0 for none) and
// the text expected in the field, which is empty whenever the result is 0.
TEST(AnswerAddress, FollowsTheQuestionNameThroughCnamesInOrder) {
    struct row {
        const char* name;
        bytes msg;
        int rc;
        std::string ip;
    };
    // The same chain with compression: www.lan at 12 (lan at 16); the first CNAME's data
    // is "web" + pointer to lan (at 37), the A record's owner a pointer to it.
    bytes compressed = answer_to(wire_name("www.lan"), {cname(hex("C0 0C"), hex("03 77 65 62 C0 10")),
                                                        a_record(hex("C0 25"), ten_1)});
    // Six records of 12 + 150 bytes follow the 25 bytes of header and question, so the A record
    // starts at offset 997, well past 512. A reader that stops at the classic UDP size would miss
    // it.
    bytes long_answer = answer_to(wire_name("www.lan"), {});
    for (int i = 0; i < 6; ++i) append(long_answer, record_bytes(hex("C0 0C"), 16, bytes(150, 't')));
    append(long_answer, a_record(hex("C0 0C"), ten_2));
    // answer_to was given no records and wrote a count of 0; the six fillers and the A record make
    // 7.
    long_answer[7] = 7;
    const row rows[] = {
        {"direct A", answer_to(wire_name("www.lan"), {a_record(wire_name("www.lan"), ten_1)}), 1, "10.0.0.1"},
        {"owner as a pointer to the question", answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), ten_2)}), 1,
         "10.0.0.2"},
        {"first of two A records", answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), ten_1),
                                                                    a_record(hex("C0 0C"), ten_2)}), 1, "10.0.0.1"},
        {"CNAME chain in order", cname_chain(), 1, "10.0.0.1"},
        {"CNAME chain compressed", compressed, 1, "10.0.0.1"},
        {"answer longer than 512 bytes", long_answer, 1, "10.0.0.2"},
        {"highest address", answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), hex("FF FF FF FF"))}), 1,
         "255.255.255.255"},
        {"case differences", answer_to(wire_name("WwW.Lan"), {cname(wire_name("www.LAN"), wire_name("Web.lan")),
                                                             a_record(wire_name("WEB.LAN"), ten_1)}), 1, "10.0.0.1"},
        // Not followed backwards: the A record comes before the CNAME that leads to it.
        {"chain out of order", answer_to(wire_name("www.lan"), {a_record(wire_name("web.lan"), ten_1),
                                                                cname(wire_name("www.lan"), wire_name("web.lan"))}),
         0, ""},
        // An unrelated owner's address would poison the cache entry of the question's name.
        {"A for another owner", answer_to(wire_name("www.lan"), {a_record(wire_name("www.bank.example"), ten_1)}), 0,
         ""},
        {"CNAME of another owner", answer_to(wire_name("www.lan"), {cname(wire_name("evil.lan"), wire_name("web.lan")),
                                                                    a_record(wire_name("web.lan"), ten_1)}), 0, ""},
        {"A for the alias once the chain moved on",
         answer_to(wire_name("www.lan"), {cname(wire_name("www.lan"), wire_name("web.lan")),
                                          a_record(wire_name("www.lan"), ten_2), a_record(wire_name("web.lan"), ten_1)}),
         1, "10.0.0.1"},
        {"not A-Z case: [ and {", answer_to(wire_name("a[.lan"), {a_record(wire_name("a{.lan"), ten_1)}), 0, ""},
        {"RDLENGTH 5", answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), hex("0A 00 00 01 02"))}), 0, ""},
        {"RDLENGTH 3", answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), hex("0A 00 00"))}), 0, ""},
        {"RDLENGTH 5, then a good one", answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), hex("0A 00 00 01 02")),
                                                                         a_record(hex("C0 0C"), ten_2)}), 1,
         "10.0.0.2"},
        {"class CH", answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), ten_1, 3)}), 0, ""},
        {"CNAME of class CH", answer_to(wire_name("www.lan"), {cname(wire_name("www.lan"), wire_name("web.lan"), 3),
                                                               a_record(wire_name("web.lan"), ten_1)}), 0, ""},
        {"other types only", answer_to(wire_name("www.lan"), {record_bytes(hex("C0 0C"), DNS_TYPE_AAAA, bytes(16, 1))}),
         0, ""},
        {"no answers", answer_to(wire_name("www.lan"), {}), 0, ""},
        {"zero byte in the question's label",
         answer_to(hex("03 77 77 77 05 62 61 6E 6B 00 00"), {a_record(hex("C0 0C"), ten_1)}), 0, ""},
        {"dot in the question's label", answer_to(hex("07 77 77 77 2E 6C 61 6E 00"), {a_record(hex("C0 0C"), ten_1)}), 0,
         ""},
        {"no question", [] {
             // QDCOUNT is 0 here, so there is no name to look for, and a well-formed A record must
             // not be taken on its own.
             bytes msg = header(0x8180, 0, 1);
             append(msg, a_record(wire_name("www.lan"), ten_1));
             return msg;
         }(), 0, ""},
        {"second question skipped", [] {
             // Both questions have to be stepped over to reach the record; after skipping just
             // one, the bytes of other.lan would be read as a record. The name looked up is that
             // of the first question, to which C0 0C points.
             bytes msg = header(0x8180, 2, 1);
             append(msg, question_bytes("www.lan", DNS_TYPE_A));
             append(msg, question_bytes("other.lan", DNS_TYPE_A));
             append(msg, a_record(hex("C0 0C"), ten_1));
             return msg;
         }(), 1, "10.0.0.1"},
    };
    for (const row& r : rows) {
        const auto [rc, ip] = address_of(r.msg);
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(ip, r.ip) << r.name;
    }
}

// An address reached through CNAMEs may be kept no longer than its shortest-lived link, so the
// minimum runs over the CNAMEs followed and the A record taken.
TEST(AnswerAddress, TtlIsTheSmallestOfTheRecordsThatGaveTheAddress) {
    // Unlike a_record and cname, which fix the TTL at 300, this lets each record carry its own.
    const auto rec = [](const char* owner, unsigned type, const bytes& data, unsigned ttl) {
        return record_bytes(wire_name(owner), type, data, ttl);
    };
    struct row {
        const char* name;
        bytes msg;
        std::uint32_t ttl;
    };
    // With 900 and 800 on the CNAMEs and 70 on the A record the result is 70. In the last row the
    // TTLs 1 and 2 belong to another owner and 3 to a second A record behind the one taken, so 500
    // stands.
    const row rows[] = {
        {"the A record alone", answer_to(wire_name("www.lan"), {rec("www.lan", DNS_TYPE_A, ten_1, 300)}), 300},
        {"a CNAME with less", answer_to(wire_name("www.lan"), {rec("www.lan", DNS_TYPE_CNAME, wire_name("srv.lan"), 40),
                                                              rec("srv.lan", DNS_TYPE_A, ten_1, 300)}), 40},
        {"the A with less than the chain",
         answer_to(wire_name("www.lan"), {rec("www.lan", DNS_TYPE_CNAME, wire_name("web.lan"), 900),
                                          rec("web.lan", DNS_TYPE_CNAME, wire_name("srv.lan"), 800),
                                          rec("srv.lan", DNS_TYPE_A, ten_1, 70)}), 70},
        {"records off the chain do not count",
         answer_to(wire_name("www.lan"), {rec("other.lan", DNS_TYPE_CNAME, wire_name("x.lan"), 1),
                                          rec("other.lan", DNS_TYPE_A, ten_2, 2), rec("www.lan", DNS_TYPE_A, ten_1, 500),
                                          rec("www.lan", DNS_TYPE_A, ten_2, 3)}), 500},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char ip[DNS_IP_SIZE];
        // No row expects 12345, so a call that finds the address but leaves the TTL unwritten
        // fails the check.
        std::uint32_t ttl = 12345;
        EXPECT_EQ(dns_answer_address(r.msg, ip, &ttl), 1);
        EXPECT_EQ(ttl, r.ttl);
    }
    // No address: the TTL is left alone.
    char ip[DNS_IP_SIZE];
    std::uint32_t ttl = 12345;
    EXPECT_EQ(dns_answer_address(answer_to(wire_name("www.lan"), {}), ip, &ttl), 0);
    EXPECT_EQ(ttl, 12345u);
}

// Broken datagrams give the same result as answers without an address: 0 and an empty string.
TEST(AnswerAddress, MalformedAnswersGiveNothing) {
    struct row {
        const char* name;
        bytes msg;
    };
    bytes rdlength_past_end = answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), ten_1)});
    // The last four bytes are the address, so the fifth from the end is the low byte of RDLENGTH.
    // Raising it from 4 to 5 claims one byte more than the datagram has.
    rdlength_past_end[rdlength_past_end.size() - 5] = 5;
    bytes target_past_rdata = answer_to(wire_name("www.lan"), {cname(hex("C0 0C"), wire_name("web.lan")),
                                                               a_record(wire_name("web.lan"), ten_1)});
    // The first record starts at 25 (12 of header, 9 of name, 4 of type and class). The low byte
    // of its RDLENGTH is 11 further on, behind a 2-byte owner, type, class, 4-byte TTL and the
    // high byte.
    target_past_rdata[25 + 11] = 8;  // RDLENGTH 8 of a 9-byte name: the next record starts inside it
    // C0 19 points to offset 25, which is where that owner field itself stands, so following it
    // would never end. The good A record behind it must not be used either: once a record cannot
    // be read, the search is over.
    const row rows[] = {
        {"header only", hex("00 01 81 80 00 01 00 01 00 00 00 00")},
        {"header cut", hex("00 01 81 80 00 01 00")},
        {"empty", {}},
        {"question pointer into the header", answer_to(hex("C0 02"), {a_record(hex("C0 0C"), ten_1)})},
        {"owner pointer loop before the A", answer_to(wire_name("www.lan"), {a_record(hex("C0 19"), ten_2),
                                                                             a_record(hex("C0 0C"), ten_1)})},
        {"RDLENGTH past the end", rdlength_past_end},
        {"CNAME target past its data", target_past_rdata},
        {"ANCOUNT above the records", [] {
             bytes msg = answer_to(wire_name("www.lan"), {cname(wire_name("www.lan"), wire_name("web.lan"))});
             // Two records are claimed and one is there, so after the CNAME the reader looks for
             // web.lan at the very end of the datagram.
             msg[7] = 2;
             return msg;
         }()},
    };
    for (const row& r : rows) {
        const auto [rc, ip] = address_of(r.msg);
        EXPECT_EQ(rc, 0) << r.name;
        EXPECT_EQ(ip, "") << r.name;
    }
}

TEST(AnswerAddress, EveryTruncatedChainGivesNothing) {
    // The A record comes last: any cut leaves the chain without its address.
    const bytes full = cname_chain();
    // The cuts run from an empty datagram through a partial header to one byte short of the whole.
    // From 8 bytes on the header still claims three records, so the count cannot be relied on for
    // what is present.
    for (std::size_t len = 0; len < full.size(); ++len) {
        const auto [rc, ip] = address_of(bytes(full.begin(), full.begin() + static_cast<long>(len)));
        EXPECT_EQ(rc, 0) << "cut at " << len;
        EXPECT_EQ(ip, "") << "cut at " << len;
    }
    // The uncut chain does give its address, which shows that the zeros above come from the cuts.
    EXPECT_EQ(address_of(full).first, 1);
}

TEST(AnswerAddress, FieldTooSmallForTheTextGivesNothing) {
    const bytes msg = answer_to(wire_name("www.lan"), {a_record(hex("C0 0C"), hex("FF FF FF FF"))});
    char small[15];  // "255.255.255.255" needs 16
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(dns_answer_address(msg, small), 0);
    EXPECT_EQ(small[0], '\0');
    char exact[16];
    EXPECT_EQ(dns_answer_address(msg, exact), 1);
    EXPECT_STREQ(exact, "255.255.255.255");
    // An empty span has no room even for the terminator, so the call must return 0 without
    // writing.
    EXPECT_EQ(dns_answer_address(msg, std::span<char>{}), 0);
}

// ---- dns_question_matches --------------------------------------------------------------

TEST(QuestionMatches, NameIgnoringCaseTypeAndClass) {
    struct row {
        const char* name;
        bytes query;
        bytes answer;
        int rc;
    };
    // The query is turned into its own answer: same question, response flags, and ANCOUNT set to 1
    // for the A record appended next.
    bytes ftp_reply = with_flags(query_a, 0x8180);
    ftp_reply[7] = 1;
    append(ftp_reply, a_record(hex("C0 0C"), ten_1));
    bytes mixed = ftp_reply;
    // These offsets are letters of ftp.example.com, whose name starts at 12; the length bytes at
    // 12, 16 and 24 are left out. Taking 0x20 off a lower case letter gives the upper case one, so
    // the name becomes FtP.ExAmPle.cOm.
    for (const std::size_t i : {13u, 15u, 17u, 19u, 21u, 26u}) mixed[i] = static_cast<std::uint8_t>(mixed[i] - 0x20);
    // The pointer leads forward: 12 bytes of header, 2 of pointer and 4 of type and class put the
    // name at 18. The match has to compare names as decoded, since the bytes of the two questions
    // differ.
    bytes compressed = header(0x8180, 1, 0);
    append(compressed, hex("C0 12 00 01 00 01"));  // the name at 18, behind the question
    append(compressed, wire_name("ftp.example.com"));
    const auto query_for = [](std::string_view name, unsigned type, unsigned rclass = 1) {
        bytes msg = header(0x0100, 1, 0);
        append(msg, question_bytes(name, type, rclass));
        return msg;
    };
    // The a.b row compares two labels (01 61 01 62 00) with a single label holding a dot (03 61 2E
    // 62 00). Both would print as a.b, so comparing printed text would wrongly match them. Two
    // headers without any question do match, but one without a question against one with a
    // question does not.
    const row rows[] = {
        {"its own answer", query_a, ftp_reply, 1},
        {"0x20 mixed case", query_a, mixed, 1},
        {"question name compressed in the answer", query_a, compressed, 1},
        {"long answer", query_a, [&] {
             bytes msg = ftp_reply;
             // One A record plus the eight appended below. They add 112 bytes each, taking the
             // answer beyond 512 bytes, and must not affect the match.
             msg[7] = 9;
             for (int i = 0; i < 8; ++i) append(msg, record_bytes(hex("C0 0C"), 16, bytes(100, 't')));
             return msg;
         }(), 1},
        {"no question on either side", header(0x0100, 0, 0), header(0x8180, 0, 0), 1},
        {"different name", query_a, query_for("ftp.example.org", DNS_TYPE_A), 0},
        {"name with one more label", query_a, query_for("ftp.example.com.x", DNS_TYPE_A), 0},
        {"name one label short", query_a, query_for("example.com", DNS_TYPE_A), 0},
        {"dot inside a label", query_for("a.b", DNS_TYPE_A), [] {
             bytes msg = header(0x8180, 1, 0);
             append(msg, hex("03 61 2E 62 00 00 01 00 01"));
             return msg;
         }(), 0},
        {"[ is not {", query_for("a[.lan", DNS_TYPE_A), query_for("a{.lan", DNS_TYPE_A), 0},
        {"different type", query_a, query_for("ftp.example.com", DNS_TYPE_AAAA), 0},
        {"different class", query_a, query_for("ftp.example.com", DNS_TYPE_A, 3), 0},
        {"QDCOUNT differs", query_a, [&] {
             bytes msg = ftp_reply;
             // Byte 5 is the low byte of QDCOUNT. The first question is still identical, but 2
             // against 1 is enough to refuse the match.
             msg[5] = 2;
             return msg;
         }(), 0},
        {"no question in the answer", query_a, header(0x8180, 0, 0), 0},
        // The question name points into the header: malformed, even compared with itself.
        {"malformed question matches nothing", hex("00 01 01 00 00 01 00 00 00 00 00 00 C0 02 00 01 00 01"),
         hex("00 01 81 80 00 01 00 00 00 00 00 00 C0 02 00 01 00 01"), 0},
        {"header cut", query_a, hex("00 2A 81 80 00 01 00"), 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(dns_question_matches(r.query, r.answer), r.rc) << r.name;
        // The result must not depend on which argument is the query, so each pair is tried both
        // ways round.
        EXPECT_EQ(dns_question_matches(r.answer, r.query), r.rc) << r.name << " (swapped)";
    }
}

TEST(QuestionMatches, EveryAnswerCutInsideTheQuestionMatchesNothing) {
    // This reply is the query with response flags and has no records, so each shorter prefix ends
    // inside the header or the question.
    bytes reply = with_flags(query_a, 0x8180);
    for (std::size_t len = 0; len < reply.size(); ++len) {
        const bytes cut(reply.begin(), reply.begin() + static_cast<long>(len));
        EXPECT_EQ(dns_question_matches(query_a, cut), 0) << "cut at " << len;
        // A cut datagram must not match even itself: equal bytes are not enough, the question has
        // to be complete on both sides. That holds for two empty inputs too, unlike two whole
        // headers with QDCOUNT 0.
        EXPECT_EQ(dns_question_matches(cut, cut), 0) << "cut at " << len;
    }
    // The whole reply matches, so the flags that differ from the query's are not what made the
    // cuts fail.
    EXPECT_EQ(dns_question_matches(query_a, reply), 1);
}

}  // namespace
