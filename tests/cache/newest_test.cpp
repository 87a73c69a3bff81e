// Which line answers for a name: the newest cache line, but the first for a hosts name,
// and none after a "-" line; checked on a table of cache files before and after a purge,
// through the index and through the per-call scan of a file too large to index.
#include <string>
#include <vector>

#include "base/text.h"
#include "cache_test_util.h"

namespace cache_test {
namespace {

using NewestTest = CacheTest;

struct FileCase {
    const char* what;
    std::string file;     // the cache file, after the hosts entries
    const char* name;     // asked
    answer before;        // the lookup before the purge
    answer after;         // and after it
    std::size_t kept;     // the lines for name the purge leaves
};

TEST_F(NewestTest, TableOfCacheFiles) {
    const std::string t = now_text(-5);
    const std::string old = now_text(-100000);
    const std::string hosts = "gate.lan 10.0.0.9 0\n";
    const FileCase cases[] = {
        {"three fields", "a.test 192.0.2.1 " + t + "\n", "a.test", {1, "192.0.2.1"}, {1, "192.0.2.1"}, 1},
        {"four fields", "a.test 192.0.2.1 " + t + " 300\n", "A.TEST", {1, "192.0.2.1"}, {1, "192.0.2.1"}, 1},
        {"duplicates by hand: the newest", "d.test 192.0.2.1 " + t + "\nD.test 192.0.2.2 " + t + "\n", "d.test",
         {1, "192.0.2.2"}, {1, "192.0.2.2"}, 1},
        {"a three-field line replaces a four-field one", "m.test 192.0.2.1 " + t + " 300\nm.test 192.0.2.3 " + t + "\n",
         "m.test", {1, "192.0.2.3"}, {1, "192.0.2.3"}, 1},
        {"replaced, other names between", "r.test 192.0.2.1 " + t + " 60\nx.test 192.0.2.7 " + t +
             "\nr.test 192.0.2.4 " + t + " 120\n", "r.test", {1, "192.0.2.4"}, {1, "192.0.2.4"}, 1},
        {"ended by a - line", "x.test 192.0.2.1 " + t + " 60\nx.test - " + t + "\n", "x.test", {0, ""}, {0, ""}, 0},
        {"a line after the - line", "y.test 192.0.2.1 " + t + "\ny.test - " + t + "\ny.test 192.0.2.5 " + t + " 60\n",
         "y.test", {1, "192.0.2.5"}, {1, "192.0.2.5"}, 1},
        {"the newest is too old: nothing older comes back", "o.test 192.0.2.1 " + t + "\no.test 192.0.2.2 " + old +
             "\n", "o.test", {1, "192.0.2.2"}, {0, ""}, 0},
        {"the newest has two fields: served, then dropped", "p.test 192.0.2.1 " + t + "\np.test 192.0.2.2\n", "p.test",
         {1, "192.0.2.2"}, {0, ""}, 0},
        {"a newer run too wide for an address is passed over", "w.test 192.0.2.1 " + t +
             "\nw.test 12345678901234567890 " + t + "\n", "w.test", {1, "192.0.2.1"}, {1, "192.0.2.1"}, 1},
        {"a hosts name: the hosts entry, whatever follows", "gate.lan 192.0.2.6 " + t + " 60\n", "GATE.lan",
         {1, "10.0.0.9"}, {1, "10.0.0.9"}, 1},
        {"a hosts name ended by hand: still the hosts entry", "gate.lan - " + t + "\n", "gate.lan", {1, "10.0.0.9"},
         {1, "10.0.0.9"}, 1},
    };
    write_file(hosts_, "10.0.0.9 gate.lan\n");
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, "");
        purge(3600);  // the store learns the hosts names
        write_file(cache_, hosts + c.file);
        cache_store unindexed(0);
        unindexed.set_hosts_names({"gate.lan"});
        char ip[DNS_IP_SIZE] = "unchanged";
        EXPECT_EQ(by_name(c.name), c.before);
        EXPECT_EQ((answer{unindexed.lookup_name(config.cache_file, c.name, ip), ip}), c.before);
        purge(3600);
        EXPECT_EQ(by_name(c.name), c.after) << cache();
        EXPECT_EQ((answer{unindexed.lookup_name(config.cache_file, c.name, ip), ip}), c.after);
        EXPECT_EQ(lines_of(cache()).front(), hosts);
        std::size_t lines = 0;
        for (const std::string& line : lines_of(cache()))
            if (ascii_iequal(line.substr(0, line.find(' ')), c.name)) ++lines;
        EXPECT_EQ(lines, c.kept) << cache();
        // What the purge wrote reads back the same after a restart (a new store).
        cache_store restarted;
        restarted.set_hosts_names({"gate.lan"});
        EXPECT_EQ((answer{restarted.lookup_name(config.cache_file, c.name, ip), ip}), c.after);
    }
}

TEST_F(NewestTest, LookupEntryGivesTimeTtlAndHostsOrigin) {
    write_file(hosts_, "10.0.0.9 gate.lan\n");
    purge(3600);
    write_file(cache_, cache() + "a.test 192.0.2.1 1700000000 300\nb.test 192.0.2.2 1700000001\nc.test 192.0.2.3 "
                                 "1700000002 0x\n");
    struct Case {
        const char* name;
        std::uint32_t time, ttl;
        bool hosts;
    } cases[] = {
        {"a.test", 1700000000, 300, false},
        {"b.test", 1700000001, 0, false},
        {"c.test", 1700000002, 0, false},  // a fourth field that is no number: no TTL
        {"gate.lan", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache_hit hit{};
        ASSERT_EQ(store_.lookup_entry(config.cache_file, c.name, &hit, batch_), 1);
        EXPECT_EQ(hit.time, c.time);
        EXPECT_EQ(hit.ttl, c.ttl);
        EXPECT_EQ(hit.hosts, c.hosts);
    }
}

TEST_F(NewestTest, ReplaceAppendsWhereAppendRefuses) {
    begin_batch();
    append("a.test", "192.0.2.1");
    append("a.test", "192.0.2.2");  // an entry exists: refused
    store_.replace(config.cache_file, "a.test", "192.0.2.3", 120, batch_);
    EXPECT_EQ(by_name("a.test"), (answer{1, "192.0.2.3"}));  // seen within the batch
    store_.replace(config.cache_file, "a.test", nullptr, 0, batch_);
    EXPECT_EQ(by_name("a.test"), (answer{0, ""}));
    store_.replace(config.cache_file, "b.test", nullptr, 0, batch_);  // nothing to end
    append("a.test", "192.0.2.4");  // after the end, a miss's answer is appended again
    end_batch();
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 4u) << cache();
    EXPECT_EQ(lines[0].rfind("a.test 192.0.2.1 ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("a.test 192.0.2.3 ", 0), 0u);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " 120\n");
    EXPECT_EQ(lines[2].rfind("a.test - ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("a.test 192.0.2.4 ", 0), 0u);
    EXPECT_EQ(by_name("a.test"), (answer{1, "192.0.2.4"}));
    // "-" is no address an append may write.
    append("c.test", "-");
    EXPECT_EQ(cache().find("c.test"), std::string::npos);
}

}  // namespace
}  // namespace cache_test
