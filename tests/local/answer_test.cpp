// What the local names answer in place of the cache and the upstream, by the order the
// sources win in (hosts file, blocked names, leases, learned entries), and the CNAME check
// of upstream answers.
#include <gtest/gtest.h>

#include <chrono>

#include "cache/cache_store.h"
#include "local/local_names.h"
#include "support/test_support.h"

namespace {

using kind = local_answer::kind;

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class LocalAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        spit(dir_ / "deny", "ads.example\n0.0.0.0 pinned.example\n");
        spit(dir_ / "leases", "0 m 192.168.1.10 laptop *\n0 m 192.168.1.20 printer *\n"
                              "duid x\n0 1 fd00::10 laptop *\n0 2 fd00::30 phone *\n");
        now_ns_ = wall_ns();
        now_ = now_ns_ / 1'000'000'000;
        names_.start((dir_ / "leases").c_str(), (dir_ / "deny").c_str(), "lan", now_ns_);
        // The hosts file gives printer (it wins over the lease), nas and pinned.example.
        hosts_.assign({"printer", "nas", "pinned.example"});
    }
    local_answer before(const char* name, unsigned type) {
        return names_.before_cache(decoded(make_query(1, name, type)), hosts_, now_);
    }
    scratch_dir dir_{"local-answer"};
    local_names names_;
    cache_name_set hosts_;
    std::int64_t now_ns_ = 0, now_ = 0;
};

TEST_F(LocalAnswer, BeforeTheCacheTable) {
    struct {
        const char* name;
        unsigned type;
        kind what;
        const char* text;
    } cases[] = {
        {"ads.example", 1, kind::blocked, ""},
        {"WWW.Ads.Example", 28, kind::blocked, ""},
        {"ads.example", 15, kind::blocked, ""},      // every type
        {"badads.example", 1, kind::none, ""},
        {"pinned.example", 1, kind::none, ""},       // the hosts file gives the very name
        {"sub.pinned.example", 1, kind::blocked, ""},
        {"laptop", 1, kind::address, "192.168.1.10"},
        {"laptop.lan", 28, kind::address, "fd00::10"},
        {"phone.lan", 1, kind::address, ""},        // a lease of the other family only
        {"printer", 1, kind::none, ""},             // the hosts file wins over the lease
        {"printer.lan", 1, kind::alias, "printer"},
        {"nas.lan", 28, kind::alias, "nas"},
        {"laptop", 15, kind::none, ""},             // leases give addresses only
        {"unknown.lan", 1, kind::none, ""},
    };
    for (const auto& c : cases) {
        const local_answer a = before(c.name, c.type);
        EXPECT_EQ(a.what, c.what) << c.name << " " << c.type;
        EXPECT_EQ(a.text, c.text) << c.name << " " << c.type;
    }
    EXPECT_EQ(before("laptop", 1).ttl, LOCAL_TTL_MAX);
    EXPECT_EQ(before("ads.example", 1).ttl, LOCAL_BLOCKED_TTL);
    EXPECT_EQ(names_.lease_for_address("192.168.1.20", now_).text, "printer.lan");
    EXPECT_EQ(names_.lease_for_address("fd00::30", now_).text, "phone.lan");
    EXPECT_EQ(names_.lease_for_address("192.168.1.99", now_).what, kind::none);
}

TEST_F(LocalAnswer, LocalOnlyNamesAreNeverForwarded) {
    struct {
        const char* name;
        unsigned type;
        kind what;
    } cases[] = {
        {"mistyped", 1, kind::nxdomain},     {"nobody.lan", 28, kind::nxdomain}, {"lan", 6, kind::nxdomain},
        {"a.b.lan", 1, kind::nxdomain},      {"laptop", 15, kind::nodata},       {"laptop.lan", 16, kind::nodata},
        {"nas.lan", 15, kind::nodata},       {"www.example.com", 1, kind::none}, {"lan.example", 1, kind::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_.instead_of_forward(decoded(make_query(1, c.name, c.type)), hosts_, now_).what, c.what)
            << c.name;
    // Without a domain nothing is local-only.
    names_.start("", "", "", now_ns_);
    EXPECT_EQ(names_.instead_of_forward(decoded(make_query(1, "mistyped", 1)), hosts_, now_).what, kind::none);
}

TEST_F(LocalAnswer, CnameChainThroughABlockedName) {
    const bytes query = make_query(7, "www.shop.example", 1);
    const bytes ads = wire_name("x.ads.example");
    const bytes clean = wire_name("cdn.example");
    const bytes through = make_answer(query, 0, {{5, clean}, {5, ads, clean}, a_record("192.0.2.1", "x.ads.example")});
    const bytes direct = make_answer(query, 0, {{5, ads}, a_record("192.0.2.1", "x.ads.example")});
    const bytes fine = make_answer(query, 0, {{5, clean}, a_record("192.0.2.1", "cdn.example")});
    EXPECT_TRUE(local_cname_blocked(through, names_));
    EXPECT_TRUE(local_cname_blocked(direct, names_));
    EXPECT_FALSE(local_cname_blocked(fine, names_));
    EXPECT_FALSE(local_cname_blocked(make_answer(query, 0, {a_record("192.0.2.1")}), names_));
    // Cut short inside the records: no decision from a malformed answer.
    bytes cut = through;
    cut.resize(cut.size() - 30);
    EXPECT_FALSE(local_cname_blocked(cut, names_));
}

}  // namespace
