// The hosts file in memory: which line gives a name its address of each family and an
// address its name, and what gives nothing (the same lines the import into the cache file
// passes over).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "local/local_names.h"
#include "support/test_support.h"

namespace {

class HostsTable : public ::testing::Test {
protected:
    scratch_dir dir_{"hosts-table"};
    hosts_table table_;
};

TEST_F(HostsTable, FirstAddressOfEachFamilyAndFirstNameOfEachAddress) {
    spit(dir_ / "hosts",
         "# a comment line\n"
         "10.0.0.1\tgate.lan gate   # the gateway\n"
         "10.0.0.2 Gate.LAN other.lan\n"       // gate.lan keeps 10.0.0.1
         "FD00:0:0::1 gate.lan\r\n"            // CR LF ends a line as LF does
         "fd00::0:2 gate.lan v6only.lan\n"
         "- router\n"                           // no address: skipped
         "printer.lan 10.0.0.9\n"               // a name first: skipped
         "10.0.0.3 #hidden.lan\n"
         "10.0.0.4 bad\x01name ok.lan\n"
         "   \n"
         "10.0.0.5\n"
         "1.2.3.4.5 wrong.lan\n");
    ASSERT_TRUE(table_.read((dir_ / "hosts").c_str()));
    const struct {
        const char* name;
        const char* v4;  // null: not a hosts name
        const char* v6;
    } names[] = {
        {"gate.lan", "10.0.0.1", "fd00::1"}, {"GATE", "10.0.0.1", ""},   {"other.lan", "10.0.0.2", ""},
        {"v6only.lan", "", "fd00::2"},       {"ok.lan", "10.0.0.4", ""}, {"router", nullptr, nullptr},
        {"printer.lan", nullptr, nullptr},   {"10.0.0.9", nullptr, nullptr}, {"hidden.lan", nullptr, nullptr},
        {"wrong.lan", nullptr, nullptr},     {"bad\x01name", nullptr, nullptr},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(table_.contains(n.name), n.v4 != nullptr);
        EXPECT_EQ(table_.names().contains(n.name), n.v4 != nullptr);
        const std::string* v4 = table_.address(n.name, false);
        const std::string* v6 = table_.address(n.name, true);
        ASSERT_EQ(v4 != nullptr, n.v4 != nullptr);
        ASSERT_EQ(v6 != nullptr, n.v6 != nullptr);
        if (v4 != nullptr) {
            EXPECT_EQ(*v4, n.v4);
        }
        if (v6 != nullptr) {
            EXPECT_EQ(*v6, n.v6);
        }
    }
    EXPECT_EQ(table_.size(), 5u);
    const struct {
        const char* address;
        const char* name;  // null: none
    } addresses[] = {
        {"10.0.0.1", "gate.lan"}, {"10.0.0.2", "Gate.LAN"}, {"fd00::2", "gate.lan"},
        {"fd00::1", "gate.lan"},  {"10.0.0.3", nullptr},   {"10.0.0.4", "ok.lan"},
        {"10.0.0.5", nullptr},    {"10.0.0.9", nullptr},
    };
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.address);
        const std::string* name = table_.name_of(a.address);
        ASSERT_EQ(name != nullptr, a.name != nullptr);
        if (name != nullptr) {
            EXPECT_EQ(*name, a.name);
        }
    }
}

// A name keeps every address of a family the file gives it (on one line or many), each
// once, in file order, up to the bound of an RRset; a final dot is no part of a name.
TEST_F(HostsTable, EveryAddressOfAFamilyInFileOrder) {
    std::string text =
        "10.0.0.1 multi.lan\n"
        "fd00::2 multi.lan\n"
        "10.0.0.2 multi.lan other.lan\n"
        "10.0.0.1 MULTI.lan\n"  // given again: kept once
        "fd00:0::1 multi.lan\n"
        "10.0.0.3 printer.lan. multi.lan.\n"
        "10.0.0.4 twodots..\n";
    for (int i = 0; i < CACHE_SET_MAX + 5; ++i) text += "10.1.0." + std::to_string(i) + " big.lan\n";
    spit(dir_ / "hosts", text);
    ASSERT_TRUE(table_.read((dir_ / "hosts").c_str()));
    const struct {
        const char* name;
        std::vector<std::string> v4, v6;
    } names[] = {
        {"multi.lan", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"fd00::2", "fd00::1"}},
        {"other.lan", {"10.0.0.2"}, {}},
        {"printer.lan", {"10.0.0.3"}, {}},
        {"twodots", {"10.0.0.4"}, {}},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        ASSERT_NE(table_.addresses_of(n.name, false), nullptr);
        EXPECT_EQ(*table_.addresses_of(n.name, false), n.v4);
        EXPECT_EQ(*table_.addresses_of(n.name, true), n.v6);
        // The first of each family is the name's address.
        EXPECT_EQ(*table_.address(n.name, false), n.v4.empty() ? "" : n.v4.front());
        EXPECT_EQ(*table_.address(n.name, true), n.v6.empty() ? "" : n.v6.front());
    }
    // Asked with its final dot, a name is the same name.
    EXPECT_TRUE(table_.contains("printer.lan."));
    EXPECT_TRUE(table_.contains("twodots."));
    EXPECT_EQ(table_.addresses_of("unknown.lan", false), nullptr);
    // The first CACHE_SET_MAX addresses of a family, in file order.
    const std::vector<std::string>* big = table_.addresses_of("big.lan", false);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(big->size(), static_cast<std::size_t>(CACHE_SET_MAX));
    EXPECT_EQ(big->front(), "10.1.0.0");
    EXPECT_EQ(big->back(), "10.1.0." + std::to_string(CACHE_SET_MAX - 1));
    // An address keeps the first name given it, whatever came later.
    for (const auto& [address, name] : {std::pair{"10.0.0.1", "multi.lan"}, std::pair{"10.0.0.2", "multi.lan"},
                                        std::pair{"10.0.0.3", "printer.lan"}, std::pair{"fd00::1", "multi.lan"}}) {
        SCOPED_TRACE(address);
        ASSERT_NE(table_.name_of(address), nullptr);
        EXPECT_EQ(*table_.name_of(address), name);
    }
}

TEST_F(HostsTable, ReadingAgainReplacesTheTableAndAMissingFileEmptiesIt) {
    spit(dir_ / "hosts", "10.0.0.1 a.lan\n");
    ASSERT_TRUE(table_.read((dir_ / "hosts").c_str()));
    spit(dir_ / "hosts", "10.0.0.2 b.lan\n");
    ASSERT_TRUE(table_.read((dir_ / "hosts").c_str()));
    EXPECT_FALSE(table_.contains("a.lan"));
    EXPECT_EQ(table_.name_of("10.0.0.1"), nullptr);
    ASSERT_NE(table_.address("b.lan", false), nullptr);
    EXPECT_EQ(*table_.address("b.lan", false), "10.0.0.2");
    errno = 0;
    EXPECT_FALSE(table_.read((dir_ / "missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(table_.contains("b.lan"));
    EXPECT_EQ(table_.size(), 0u);
    // A directory is no hosts file.
    EXPECT_FALSE(table_.read(dir_.path().c_str()));
}

}  // namespace
