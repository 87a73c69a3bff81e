// The negative entries: "name NXDOMAIN time ttl" (no such name, both families) and
// "name NODATA time ttl A|AAAA" (no address of one family). Which line answers, written by
// hand or by the store, through the index and the per-call scan, before and after a purge
// and after a power cut in the middle of one; malformed negative lines are passed over
// with a log line.
#include <string>
#include <vector>

#include "cache_test_util.h"

namespace cache_test {
namespace {

using NegativeTest = CacheTest;

// What the lookup of one family says: found, the address, and the negative kind.
struct said {
    int found;
    std::string ip;
    cache_negative negative;
    bool operator==(const said&) const = default;
};

std::ostream& operator<<(std::ostream& os, const said& s) {
    return os << s.found << " '" << s.ip << "' negative " << static_cast<int>(s.negative);
}

said lookup(cache_store& store, const char* name, cache_family family, cache_batch* batch = nullptr) {
    cache_hit hit{};
    const int found = store.lookup_entry(config.cache_file, name, &hit, batch, family);
    return {found, hit.ip, hit.negative};
}

constexpr cache_negative none = cache_negative::none, nx = cache_negative::nxdomain, nodata = cache_negative::nodata;

TEST_F(NegativeTest, TableOfLines) {
    const std::string t = now_text(-5);
    struct row {
        const char* what;
        std::string file;
        said v4, v6;  // for n.test
        bool logged;  // a line was passed over with a log line
    };
    const row rows[] = {
        {"NXDOMAIN answers both families", "n.test NXDOMAIN " + t + " 900\n", {1, "", nx}, {1, "", nx}, false},
        {"any letter case", "N.TEST nxdomain " + t + " 900\n", {1, "", nx}, {1, "", nx}, false},
        {"NODATA for AAAA: the A entry stays", "n.test 192.0.2.1 " + t + " 300\nn.test NODATA " + t + " 900 AAAA\n",
         {1, "192.0.2.1", none}, {1, "", nodata}, false},
        {"NODATA for A with an IPv6 entry", "n.test fd00::1 " + t + " 300\nn.test NODATA " + t + " 900 A\n",
         {1, "", nodata}, {1, "fd00::1", none}, false},
        {"an address after NXDOMAIN: the name exists, with the other family only",
         "n.test NXDOMAIN " + t + " 900\nn.test 192.0.2.2 " + t + " 300\n", {1, "192.0.2.2", none}, {1, "", none}, false},
        {"NODATA after NXDOMAIN: the name exists", "n.test NXDOMAIN " + t + " 900\nn.test NODATA " + t + " 900 AAAA\n",
         {1, "", none}, {1, "", nodata}, false},
        {"NXDOMAIN after addresses ends both", "n.test 192.0.2.1 " + t + " 300\nn.test fd00::1 " + t +
             " 300\nn.test NXDOMAIN " + t + " 900\n", {1, "", nx}, {1, "", nx}, false},
        {"without a TTL: passed over", "n.test 192.0.2.1 " + t + "\nn.test NXDOMAIN " + t + "\n",
         {1, "192.0.2.1", none}, {1, "", none}, true},
        {"NODATA of another type: not about addresses", "n.test NODATA " + t + " 900 MX\n", {0, "", none},
         {0, "", none}, false},
        {"NODATA of a word that is no type: passed over", "n.test NODATA " + t + " 900 NOTATYPE\n", {0, "", none},
         {0, "", none}, true},
        {"NODATA without its type: passed over", "n.test NODATA " + t + " 900\n", {0, "", none}, {0, "", none}, true},
        {"NXDOMAIN with more after it: passed over", "n.test NXDOMAIN " + t + " 900 junk\n", {0, "", none},
         {0, "", none}, true},
        {"a - line ends a negative entry", "n.test NXDOMAIN " + t + " 900\nn.test - " + t + "\n", {0, "", none},
         {0, "", none}, false},
    };
    config.debug_file[0] = '\0';
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set(config.debug_file, log_.string());
        take_log();
        write_file(cache_, r.file);
        cache_store unindexed(0);
        for (cache_store* s : {&store_, &unindexed}) {
            EXPECT_EQ(lookup(*s, "n.test", cache_family::ipv4), r.v4);
            EXPECT_EQ(lookup(*s, "n.test", cache_family::ipv6), r.v6);
        }
        bool logged = false;
        for (const std::string& line : take_log()) logged = logged || line.find("passed over") != std::string::npos;
        EXPECT_EQ(logged, r.logged);
        // The purge keeps what answers, and it reads the same afterwards.
        purge(3600);
        EXPECT_EQ(lookup(store_, "n.test", cache_family::ipv4), r.v4) << cache();
        EXPECT_EQ(lookup(store_, "n.test", cache_family::ipv6), r.v6) << cache();
    }
}

TEST_F(NegativeTest, WrittenByTheStoreInABatchAndReadBack) {
    write_file(cache_, "");
    write_file(hosts_, "10.0.0.9 gate.lan\n");
    purge(3600);
    begin_batch();
    store_.record_negative(config.cache_file, "gone.test", true, cache_family::ipv4, 900, batch_);
    store_.append(config.cache_file, "v4.test", "192.0.2.4", batch_, 300);
    store_.record_negative(config.cache_file, "v4.test", false, cache_family::ipv6, 600, batch_);
    store_.record_negative(config.cache_file, "gate.lan", true, cache_family::ipv4, 900, batch_);  // a hosts name
    // Seen within the batch, before the write.
    EXPECT_EQ(lookup(store_, "gone.test", cache_family::ipv6, batch_), (said{1, "", nx}));
    end_batch();
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 4u) << cache();
    EXPECT_EQ(lines[1].substr(0, 19), "gone.test NXDOMAIN ");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " 900\n");
    EXPECT_EQ(lines[3].substr(0, 15), "v4.test NODATA ");
    EXPECT_EQ(lines[3].substr(lines[3].size() - 10), " 600 AAAA\n");
    cache_store restarted;
    EXPECT_EQ(lookup(restarted, "v4.test", cache_family::ipv4), (said{1, "192.0.2.4", none}));
    EXPECT_EQ(lookup(restarted, "v4.test", cache_family::ipv6), (said{1, "", nodata}));
    EXPECT_EQ(lookup(restarted, "gate.lan", cache_family::ipv4), (said{1, "10.0.0.9", none}));
    cache_hit hit{};
    ASSERT_EQ(restarted.lookup_entry(config.cache_file, "gone.test", &hit), 1);
    EXPECT_EQ(hit.ttl, 900u);
}

TEST_F(NegativeTest, PowerCutInAPurgeLosesNoNegativeEntry) {
    // A purge cut short: ".old" holds the whole previous file, the cache file a partial
    // rewrite and a later append, torn in two.
    const std::string t = now_text(-5);
    write_file(hosts_, "");
    write_file(old_path(), "gone.test NXDOMAIN " + t + " 900\nv4.test 192.0.2.4 " + t + " 300\n");
    write_file(cache_, "gone.test NXDOMAIN " + t + " 900\nv4.test NODATA " + t + " 600 AAAA\nhalf.test NXDOM");
    purge(3600);
    EXPECT_FALSE(fs::exists(old_path()));
    EXPECT_EQ(lookup(store_, "gone.test", cache_family::ipv4), (said{1, "", nx})) << cache();
    EXPECT_EQ(lookup(store_, "v4.test", cache_family::ipv6), (said{1, "", nodata})) << cache();
    EXPECT_EQ(lookup(store_, "v4.test", cache_family::ipv4), (said{1, "192.0.2.4", none})) << cache();
    EXPECT_EQ(lookup(store_, "half.test", cache_family::ipv4), (said{0, "", none})) << cache();
}

}  // namespace
}  // namespace cache_test
