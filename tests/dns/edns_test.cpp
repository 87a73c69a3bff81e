// EDNS: what is read from a query's OPT record, the UDP size a client takes, and the
// replies of header and question (NOTIMP, BADVERS, the truncated answer) nubrik builds.
#include <gtest/gtest.h>

#include "dns/dns_edns.h"
#include "dns/dns_message.h"
#include "support/test_support.h"

namespace {

// query_a with extra records behind its question and ARCOUNT (and NSCOUNT) set.
bytes query_with(const bytes& extra, unsigned ns, unsigned ar) {
    bytes msg = query_a;
    msg[9] = static_cast<std::uint8_t>(ns);
    msg[11] = static_cast<std::uint8_t>(ar);
    append(msg, extra);
    return msg;
}

TEST(ReadEdns, OptRecordsAndMalformedMessages) {
    const bytes authority = record_bytes(hex("C0 0C"), 2, wire_name("ns.lan"));
    bytes ns_then_opt = authority;
    append(ns_then_opt, hex("00 00 29 10 00 00 00 80 00 00 00"));
    bytes other_then_opt = record_bytes(hex("00"), 16, hex("01 61"));
    append(other_then_opt, hex("00 00 29 02 00 00 01 00 00 00 00"));
    struct row {
        const char* name;
        bytes msg;
        dns_edns want;
    };
    const row rows[] = {
        {"no OPT", query_a, {}},
        {"plain OPT", query_with(opt_record, 0, 1), {1, 0, 0, 1232}},
        {"DO bit, size 4096, behind an authority record", query_with(ns_then_opt, 1, 1), {1, 0, 1, 4096}},
        {"version 1 behind another additional record", query_with(other_then_opt, 0, 2), {1, 1, 0, 512}},
        {"cookie option", query_with(hex("00 00 29 04 D0 00 00 00 00 00 0C 00 0A 00 08 01 02 03 04 05 06 07 08"), 0, 1),
         {1, 0, 0, 1232}},
        {"unknown flag and option", query_with(hex("00 00 29 04 D0 00 00 40 00 00 04 FF 00 00 00"), 0, 1),
         {1, 0, 0, 1232}},
        {"OPT counted but cut short", query_with(hex("00 00 29 04 D0 00 00"), 0, 1), {}},
        {"OPT in the answer section is not the query's", query_with(opt_record, 0, 0), {}},
        {"RDLENGTH past the end", query_with(hex("00 00 29 04 D0 00 00 00 00 00 05 00"), 0, 1), {}},
        {"header only", bytes(query_a.begin(), query_a.begin() + 12), {}},
    };
    for (const row& r : rows) {
        bytes msg = r.msg;
        if (std::string(r.name) == "OPT in the answer section is not the query's") msg[7] = 1;
        const dns_edns got = dns_read_edns(msg);
        EXPECT_EQ(got.present, r.want.present) << r.name;
        EXPECT_EQ(got.version, r.want.version) << r.name;
        EXPECT_EQ(got.dnssec_ok, r.want.dnssec_ok) << r.name;
        EXPECT_EQ(got.udp_size, r.want.udp_size) << r.name;
        dns_question q;
        if (dns_decode_question(msg, &q) == 0) {
            EXPECT_EQ(q.edns.present, r.want.present) << r.name;
        }
    }
    // A count of 65535 records on a short message ends at its end.
    bytes forged = query_a;
    forged[10] = forged[11] = 0xFF;
    append(forged, bytes(40, 0));
    EXPECT_EQ(dns_read_edns(forged).present, 0);
}

TEST(ReadEdns, UdpLimitOfAClient) {
    EXPECT_EQ(dns_udp_limit({}), 512u);
    EXPECT_EQ(dns_udp_limit({1, 0, 0, 0}), 512u);
    EXPECT_EQ(dns_udp_limit({1, 0, 0, 511}), 512u);
    EXPECT_EQ(dns_udp_limit({1, 0, 0, 1232}), 1232u);
    EXPECT_EQ(dns_udp_limit({1, 0, 0, 4096}), 4096u);
    EXPECT_EQ(dns_udp_limit({1, 0, 0, 65535}), 4096u);
}

TEST(HeaderReply, NotImpBadversAndTruncated) {
    const bytes own_opt = hex("00 00 29 04 D0 00 00 00 00 00 00");
    std::uint8_t out[DNS_PACKET_SIZE];
    const auto build = [&](const bytes& msg, const dns_edns& e, std::uint16_t rcode, std::uint16_t flags) {
        const std::size_t len = dns_build_header_reply(msg, e, rcode, flags, out);
        return to_hex(bytes(out, out + len));
    };
    const std::string question = to_hex(bytes(query_a.begin() + 12, query_a.end()));

    // NOTIMP to a NOTIFY (opcode 4) without EDNS: header and question, no OPT.
    bytes notify = query_a;
    notify[2] = 0x21;  // opcode 4, RD
    notify[3] = 0x20;  // AD
    EXPECT_EQ(build(notify, {}, DNS_RCODE_NOTIMP, 0), "00 2A A1 84 00 01 00 00 00 00 00 00 " + question);

    // BADVERS: RCODE 0 in the header, 1 in the OPT's extended RCODE, version 0, DO kept;
    // the client's option is not echoed.
    bytes v1 = query_with(hex("00 00 29 10 00 01 01 80 00 00 04 FF 00 00 00"), 0, 1);
    dns_question q;
    ASSERT_EQ(dns_decode_question(v1, &q), 0);
    EXPECT_EQ(q.edns.version, 1);
    EXPECT_EQ(build(v1, q.edns, DNS_RCODE_BADVERS, 0),
              "00 2A 81 80 00 01 00 00 00 00 00 01 " + question + " 00 00 29 04 D0 01 00 80 00 00 00");

    // The truncated copy of a long answer: its header with TC, its question, no records.
    bytes answer = hex("00 2A 81 80 00 01 00 03 00 00 00 01");
    append(answer, bytes(query_a.begin() + 12, query_a.end()));
    for (int i = 0; i < 3; ++i) append(answer, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 01")));
    append(answer, hex("00 00 29 10 00 00 00 00 00 00 00"));
    EXPECT_EQ(build(answer, {}, 0, DNS_FLAG_TC), "00 2A 83 80 00 01 00 00 00 00 00 00 " + question);
    EXPECT_EQ(build(answer, {1, 0, 0, 1232}, 0, DNS_FLAG_TC),
              "00 2A 83 80 00 01 00 00 00 00 00 01 " + question + " " + to_hex(own_opt));

    // A question section that is broken or leaves no room: the header alone.
    bytes broken = query_a;
    broken[4] = 0;
    broken[5] = 2;  // two questions, one there
    EXPECT_EQ(build(broken, {}, DNS_RCODE_SERVFAIL, 0), "00 2A 81 82 00 00 00 00 00 00 00 00");
    const std::size_t small = dns_build_header_reply(query_a, {1, 0, 0, 1232}, DNS_RCODE_SERVFAIL, 0,
                                                     std::span{out}.first(20));
    EXPECT_EQ(to_hex(bytes(out, out + small)), "00 2A 81 82 00 00 00 00 00 00 00 00");
    EXPECT_EQ(dns_build_header_reply(bytes(query_a.begin(), query_a.begin() + 11), {}, 2, 0, out), 0u);
}

TEST(HeaderReply, ErrorReplyToAnEdnsQuery) {
    // The client's OPT record (size 4096, a cookie) is replaced by nubrik's.
    const bytes msg = query_with(hex("00 00 29 10 00 00 00 00 00 00 0C 00 0A 00 08 01 02 03 04 05 06 07 08"), 0, 1);
    bytes want = error_a;
    want[11] = 1;
    append(want, opt_record);
    EXPECT_EQ(to_hex(error_reply(msg)), to_hex(want));
    // Without OPT the error reply mirrors the query as it always has.
    EXPECT_EQ(to_hex(error_reply(query_a)), to_hex(error_a));
}

}  // namespace
