// Per-domain servers: the setting's grammar and the longest-suffix match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/forward_zones.h"

namespace {

// "domain=server,server;domain=server" of a table, for comparing whole results.
std::string shown(const std::vector<forward_zone>& zones) {
    // Zones and their servers are written in the order the vector holds them, so comparing this
    // string checks order as well as content. An empty table gives an empty string.
    std::string out;
    for (const forward_zone& z : zones) {
        if (!out.empty()) out += ';';
        out += z.domain + '=';
        for (std::size_t i = 0; i < z.servers.size(); ++i) out += (i ? "," : "") + z.servers[i].text;
    }
    return out;
}

TEST(ForwardZones, Grammar) {
    struct row {
        const char* name;
        const char* text;
        const char* table;
        // The rejected items in the order they are reported. One entry can give two:
        // corp.example=nothing is listed first for its bad server, then corp.example for being
        // left with none.
        std::vector<std::string> problem_items;
    };
    const row rows[] = {
        {"empty", "", "", {}},
        {"two domains", "corp.example=10.1.1.1,fritz.box=192.168.178.1", "corp.example=10.1.1.1;fritz.box=192.168.178.1",
         {}},
        {"several servers", "corp.example=10.1.1.1,10.1.1.2,fd00::1", "corp.example=10.1.1.1,10.1.1.2,fd00::1", {}},
        {"case folded, trailing dot dropped", "Corp.Example.=10.1.1.1", "corp.example=10.1.1.1", {}},
        {"reverse zone", "1.10.in-addr.arpa=10.1.1.1", "1.10.in-addr.arpa=10.1.1.1", {}},
        {"server before any domain", "10.1.1.9,corp.example=10.1.1.1", "corp.example=10.1.1.1", {"10.1.1.9"}},
        {"bad domain drops its servers too", "bad..name=10.1.1.1,10.1.1.2,ok.example=10.1.1.3", "ok.example=10.1.1.3",
         {"bad..name=10.1.1.1"}},
        {"empty domain", "=10.1.1.1", "", {"=10.1.1.1"}},
        {"domain without usable server", "corp.example=nothing,lan=10.0.0.1", "lan=10.0.0.1",
         {"corp.example=nothing", "corp.example"}},
        {"domain given twice", "lan=10.0.0.1,LAN=10.0.0.2", "lan=10.0.0.1", {"LAN=10.0.0.2"}},
        {"repeated server", "lan=10.0.0.1,10.0.0.1", "lan=10.0.0.1", {"10.0.0.1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<forward_zone_problem> problems;
        EXPECT_EQ(shown(forward_zones_parse(r.text, &problems)), r.table);
        std::vector<std::string> items;
        for (const auto& p : problems) items.push_back(p.item);
        EXPECT_EQ(items, r.problem_items);
    }
}

TEST(ForwardZones, LongestSuffixAtALabelBoundary) {
    // The shorter corp.example comes before a.corp.example on purpose: a match that stopped at the
    // first fitting zone would give 0 for x.a.corp.example, where 1 is wanted.
    const auto zones = forward_zones_parse("corp.example=10.1.1.1,a.corp.example=10.1.1.2,fritz.box=192.168.178.1");
    ASSERT_EQ(zones.size(), 3u);
    struct row {
        const char* name;
        // Index into zones in the order parsed, or -1 when no zone covers the name.
        int zone;
    };
    // notcorp.example ends in the characters of corp.example but not at a dot, so it must not
    // match.
    const row rows[] = {
        {"corp.example", 0},       {"www.corp.example", 0}, {"x.a.corp.example", 1}, {"a.corp.example", 1},
        {"A.CORP.EXAMPLE.", 1},    {"fritz.box", 2},        {"nas.Fritz.Box", 2},    {"notcorp.example", -1},
        {"corp.example.com", -1},  {"example", -1},         {"", -1},                {"box", -1},
        {"b.corp.example", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(forward_zones_match(zones, r.name), r.zone);
    }
}

}  // namespace
