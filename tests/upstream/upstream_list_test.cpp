// The upstream list: items, their order, what is refused and why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "upstream/upstream_list.h"

namespace {

// Runs comma-separated server lists through upstream_parse_list and checks which entries are kept,
// in what order, and which items come back as problems. Parsed entries then go on to
// upstream_same, upstream_list_text and upstream_refusal. Loopback addresses pass the parser and
// are turned down only by upstream_refusal, so parsing alone does not rule them out. The helper
// below reduces entries to their text, which lets a whole list be compared in one expectation.
std::vector<std::string> texts(const std::vector<upstream_server>& list) {
    std::vector<std::string> out;
    for (const upstream_server& s : list) out.push_back(s.text);
    return out;
}

TEST(UpstreamList, ParsesItemsInOrderAndReportsTheRest) {
    struct row {
        const char* name;
        const char* text;
        std::vector<std::string> servers;
        std::vector<std::string> problem_items;
    };
    const row rows[] = {
        {"one IPv4", "198.18.0.53", {"198.18.0.53"}, {}},
        {"empty", "", {}, {}},
        {"order kept", "198.18.0.2,198.18.0.1,fd00::53", {"198.18.0.2", "198.18.0.1", "fd00::53"}, {}},
        {"IPv6 canonical text", "FD00:0:0::0053", {"fd00::53"}, {}},
        {"blanks around items", " 198.18.0.1 ,\t198.18.0.2", {"198.18.0.1", "198.18.0.2"}, {}},
        {"name instead of address", "dns.isp.example,198.18.0.1", {"198.18.0.1"}, {"dns.isp.example"}},
        {"three-part IPv4 refused", "192.0.2", {}, {"192.0.2"}},
        {"empty item", "198.18.0.1,,198.18.0.2", {"198.18.0.1", "198.18.0.2"}, {""}},
        {"trailing comma", "198.18.0.1,", {"198.18.0.1"}, {""}},
        {"repeat kept once", "198.18.0.1,198.18.0.2,198.18.0.1", {"198.18.0.1", "198.18.0.2"}, {"198.18.0.1"}},
        {"scope on a global address", "fd00::1%lo", {}, {"fd00::1%lo"}},
        {"link-local with interface", "fe80::1%lo", {"fe80::1%lo"}, {}},
        {"link-local with unknown interface", "fe80::1%nosuch0", {}, {"fe80::1%nosuch0"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<upstream_parse_problem> problems;
        const auto list = upstream_parse_list(r.text, &problems);
        EXPECT_EQ(texts(list), r.servers);
        std::vector<std::string> items;
        for (const auto& p : problems) items.push_back(p.item);
        EXPECT_EQ(items, r.problem_items);
    }
}

TEST(UpstreamList, EntriesCarryAddressPortAndTransport) {
    const auto list = upstream_parse_list("198.18.0.53,fd00::1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].address, net_address::ipv4(ipv4("198.18.0.53"), 53));
    EXPECT_TRUE(list[1].address.is_ipv6());
    for (const auto& s : list) {
        EXPECT_EQ(s.address.port(), 53);
        EXPECT_EQ(s.transport, upstream_transport::udp);
    }
    // The problem list is optional; this call leaves it out.
    EXPECT_TRUE(upstream_same(list[0], upstream_parse_list("198.18.0.53")[0]));
    EXPECT_FALSE(upstream_same(list[0], list[1]));
    EXPECT_EQ(upstream_list_text(list), "198.18.0.53, fd00::1");
}

TEST(UpstreamList, SeventeenthServerLeftOut) {
    std::string text;
    // The comma goes before each item but the first, so the text has 17 addresses and no empty
    // item that would add a second problem.
    for (int i = 1; i <= 17; ++i) text += (i > 1 ? "," : "") + std::string{"198.18.1."} + std::to_string(i);
    std::vector<upstream_parse_problem> problems;
    const auto list = upstream_parse_list(text, &problems);
    // The first 16 are kept and only the last one is reported.
    EXPECT_EQ(list.size(), UPSTREAM_MAX_SERVERS);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].item, "198.18.1.17");
    EXPECT_EQ(problems[0].why, "more than 16 servers: left out");
}

TEST(UpstreamList, LoopbackAndOwnAddressesAreRefused) {
    EXPECT_NE(upstream_refusal(upstream_parse_list("127.0.0.1")[0]), nullptr);
    EXPECT_NE(upstream_refusal(upstream_parse_list("127.3.2.1")[0]), nullptr);
    EXPECT_NE(upstream_refusal(upstream_parse_list("::1")[0]), nullptr);
    // 198.18.0.0/15 is the benchmarking range: no interface of a test machine holds it.
    EXPECT_EQ(upstream_refusal(upstream_parse_list("198.19.255.1")[0]), nullptr);
}

}  // namespace
