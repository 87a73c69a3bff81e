// cache_purge and cache_add_hosts_entries: ages, order, messages, failures, the hosts
// file grammar.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "cache_test_util.h"
#include "dns/dns_message.h"

namespace cache_test {
namespace {

using PurgeTest = CacheTest;

const std::string hosts_text = "192.0.2.7 alpha.example alpha # gateway\n::1 localhost\n";
const std::string hosts_entries = "alpha.example 192.0.2.7 0\nalpha 192.0.2.7 0\nlocalhost ::1 0\n";

TEST_F(PurgeTest, FirstStartWritesTheHostsEntriesAlone) {
    write_file(hosts_, hosts_text);
    purge(3600);
    EXPECT_EQ(cache(), hosts_entries);
    EXPECT_FALSE(fs::exists(old_path()));
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "enter cache_purge()\n",
                              "Could not open old cache file : No such file or directory\n",
                              "cache_add_hosts_entreies()\n",
                              "cache_add_hosts_entreies(): done\n",
                          }));
}

TEST_F(PurgeTest, NoHostsFileStillKeepsTheYoungEntries) {
    const std::string young = "young.example 192.0.2.1 " + now_text(-10) + "\n";
    write_file(cache_, young + "stale.example 192.0.2.2 " + now_text(-7200) + "\n");
    purge(3600);
    EXPECT_EQ(cache(), young);
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "enter cache_purge()\n",
                              "cache_add_hosts_entreies()\n",
                              "can not open 'hosts'-file  : No such file or directory\n",
                          }));
}

TEST_F(PurgeTest, AgesAgainstPurgeTime) {
    struct Case {
        const char* what;
        std::int32_t purge_time;
        long delta;  // time field relative to now
        bool kept;
    } cases[] = {
        {"zero keeps nothing", 0, 0, false},
        {"one second younger survives", 1000, -999, true},
        {"exactly purge_time is dropped", 1000, -1000, false},
        {"older is dropped", 1000, -5000, false},
        // A clock set back, or not set yet after a boot: the entry's age is unknown.
        {"future stamp is kept", 1000, 100, true},
        {"a stamp 50 years ahead is kept", 1000, 50L * 365 * 86400, true},
        {"negative keeps an old stamp", -1, -1700000000L, true},
        {"negative keeps a future stamp", -1, 100, true},
        {"negative keeps time 0", -2, -static_cast<long>(std::time(nullptr)), true},
    };
    write_file(hosts_, "192.0.2.7 h\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The age counts whole seconds: repeat when the clock ticked during the round.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::time_t start = std::time(nullptr);
            // Both families by the same rule.
            const std::string entry = "e.example 192.0.2.1 " + now_text(c.delta) + "\ne.example fd00::1 " +
                                      now_text(c.delta) + "\nf.example 2001:db8::7 " + now_text(c.delta) + "\n";
            write_file(cache_, entry);
            purge(c.purge_time);
            if (std::time(nullptr) != start) continue;
            EXPECT_EQ(cache(), "h 192.0.2.7 0\n" + (c.kept ? entry : ""));
            break;
        }
    }
}

TEST_F(PurgeTest, KeptEntriesAreNormalisedButTheirTimeTextStays) {
    const std::string t = now_text(-5);
    write_file(cache_,
               "   lead.example   192.0.2.1   000" + t + "\n" +  // leading zeros, runs of spaces
                   "extra.example 192.0.2.2 " + t + " more fields here\n" + "crlf.example 192.0.2.3 +" + t +
                   "\r\n" + "tab\tname 192.0.2.4 " + t + "\n" + "final.example 192.0.2.5 " + t);
    purge(3600);
    EXPECT_EQ(cache(), "lead.example 192.0.2.1 000" + t + "\n" + "extra.example 192.0.2.2 " + t + "\n" +
                           "crlf.example 192.0.2.3 +" + t + "\n" + "tab\tname 192.0.2.4 " + t + "\n" +
                           "final.example 192.0.2.5 " + t + "\n");
}

TEST_F(PurgeTest, MalformedLinesAreDropped) {
    const std::string t = now_text(-5);
    // (A negative time, "-" + t, reads as 2^32 - t: a time in the future, which is kept.)
    write_file(cache_, "alone\n\n   \nnotime 192.0.2.1\nspace 192.0.2.2 \nword 192.0.2.3 abc\nold 192.0.2.4 -1\n"
                       "over 192.0.2.5 " + std::string(300, '9') + "\n" + std::string(254, 'p') +
                           "ghost 192.0.2.6 " + t + "\n" + "good 192.0.2.7 " + t + "\ntorn 192.0");
    purge(3600);
    EXPECT_EQ(cache(), "good 192.0.2.7 " + t + "\n");
}

TEST_F(PurgeTest, HostsChangesTakeEffectAtTheNextPurge) {
    write_file(hosts_, "192.0.2.1 one two\n");
    purge(3600);
    append("appended.example", "192.0.2.50");
    append("three", "192.0.2.51");  // cached before the hosts file names it
    const std::string appended = lines_of(cache())[2];
    write_file(hosts_, "192.0.2.1 two\n192.0.2.3 three\n");
    purge(3600);
    // The cache line of a name the hosts file now gives goes: the hosts entry stands for it.
    EXPECT_EQ(cache(), "two 192.0.2.1 0\nthree 192.0.2.3 0\n" + appended);
    char ip[DNS_IP_SIZE];
    EXPECT_EQ(lookup_name("one", ip), 0);
    EXPECT_EQ(lookup_name("three", ip), 1);
    EXPECT_STREQ(ip, "192.0.2.3");
    // A negative purge_time keeps every entry, but the earlier lines of the hosts names
    // (the previous import, the cache line of a name the hosts file now gives) go: only
    // the import's own entries stand for them.
    purge(-1);
    EXPECT_EQ(cache(), "two 192.0.2.1 0\nthree 192.0.2.3 0\n" + appended);
}

TEST_F(PurgeTest, MoveFailureLeavesTheCacheFileUntouched) {
    // A file name of 252 characters is fine, but with ".old" it exceeds the name limit.
    const fs::path here = fs::current_path();
    fs::current_path(dir_);
    const std::string name(252, 'c');
    set(config.cache_file, name);
    write_file(hosts_, hosts_text);
    const std::string before = "a.example 192.0.2.1 " + now_text() + "\n";
    write_file(dir_ / name, before);
    purge(3600);
    fs::current_path(here);
    EXPECT_EQ(read_file(dir_ / name), before);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"enter cache_purge()\n",
                                                    "Could not move cache file : File name too long\n"}));
}

TEST_F(PurgeTest, DirectoryInPlaceOfTheCacheFileIsLeftAlone) {
    fs::create_directories(cache_ / "inside");
    write_file(hosts_, hosts_text);
    purge(3600);
    EXPECT_TRUE(fs::is_directory(cache_ / "inside"));
    EXPECT_FALSE(fs::exists(old_path()));
    EXPECT_EQ(take_log(), (std::vector<std::string>{"enter cache_purge()\n",
                                                    "Could not open old cache file : Is a directory\n",
                                                    "Could not open new cache file : Is a directory\n"}));
}

TEST_F(PurgeTest, CreationFailureMovesTheOldFileBack) {
    write_file(hosts_, hosts_text);
    const std::string before = "a.example 192.0.2.1 " + now_text() + "\nb.example 192.0.2.2 1\n";
    write_file(cache_, before);
    // With one descriptor left, the purge can open the cache file but not create the new one.
    // No member call of the fixture in the child: the sanitizers' checks of one need
    // descriptors of their own.
    const int status = in_child([&store = store_] {
        const int lowest = dup(0);
        close(lowest);
        const rlimit limit{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        cache_purge(store, config.cache_file, config.hosts_file, 3600);
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(cache(), before);
    EXPECT_FALSE(fs::exists(old_path()));
    EXPECT_EQ(take_log(), (std::vector<std::string>{"enter cache_purge()\n",
                                                    "Could not open new cache file : Too many open files\n"}));
}

TEST_F(PurgeTest, WriteFailureMovesTheOldFileBack) {
    // A hosts file larger than the file size limit: the new file cannot be written whole.
    std::string hosts;
    for (int i = 0; i < 200; ++i) hosts += "192.0.2.1 host" + std::to_string(i) + ".example\n";
    write_file(hosts_, hosts);
    const std::string before = "a.example 192.0.2.1 " + now_text() + "\n";
    write_file(cache_, before);
    const int status = in_child([this] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        purge(3600);
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(cache(), before);
    EXPECT_FALSE(fs::exists(old_path()));
    const std::vector<std::string> log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Could not write new cache file : File too large\n");
}

struct HostsCase {
    const char* what;
    std::string hosts;
    std::string entries;
};

TEST_F(PurgeTest, HostsFileGrammar) {
    const HostsCase cases[] = {
        {"names and a comment", "192.0.2.7 alpha.example alpha # gateway\n",
         "alpha.example 192.0.2.7 0\nalpha 192.0.2.7 0\n"},
        {"tabs separate", "192.0.2.8\tbeta\t\tb2 \t b3\n", "beta 192.0.2.8 0\nb2 192.0.2.8 0\nb3 192.0.2.8 0\n"},
        {"comment, blank and address-only lines", "# 192.0.2.1 commented\n\n \t\n192.0.2.2\n#x\n", ""},
        {"last line without LF", "192.0.2.9 first\n192.0.2.10 last", "first 192.0.2.9 0\nlast 192.0.2.10 0\n"},
        {"CR LF", "192.0.2.11 crlf\r\n", "crlf 192.0.2.11 0\n"},
        {"IPv6", "::1 localhost ip6-localhost\n", "localhost ::1 0\nip6-localhost ::1 0\n"},
        {"# inside a field", "192.0.2.12 a#b #c d\n", "a#b 192.0.2.12 0\n"},
        {"leading blanks", "  \t192.0.2.13 lead\n", "lead 192.0.2.13 0\n"},
        // The name is absolute either way: written as a question names it.
        {"a final dot", "192.0.2.18 printer.lan. Scanner. .\n", "printer.lan 192.0.2.18 0\nScanner 192.0.2.18 0\n. 192.0.2.18 0\n"},
        // Every line gives its entries: a name of two lines and two addresses of a family.
        {"a name on two lines", "192.0.2.19 two.lan\n192.0.2.20 two.lan\n192.0.2.19 two.lan\n",
         "two.lan 192.0.2.19 0\ntwo.lan 192.0.2.20 0\ntwo.lan 192.0.2.19 0\n"},
        {"over-long line passed over whole",
         "192.0.2.14 " + std::string(CACHE_LINE_LIMIT, 'h') + " 192.0.2.66 ghost\n192.0.2.15 next\n", "next 192.0.2.15 0\n"},
        // A hosts line at the limit gives an entry two characters longer: it could never be read back.
        {"entry longer than a cache line", "192.0.2.16 " + std::string(CACHE_LINE_LIMIT - 12, 'e') + "\n192.0.2.17 ok\n",
         "ok 192.0.2.17 0\n"},
    };
    for (const HostsCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(hosts_, c.hosts);
        const fs::path out_path = dir_ / "out";
        std::FILE* out = std::fopen(out_path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        cache_add_hosts_entries(config.hosts_file, out);
        std::fclose(out);
        EXPECT_EQ(read_file(out_path), c.entries);
        EXPECT_EQ(take_log(), (std::vector<std::string>{"cache_add_hosts_entreies()\n",
                                                        "cache_add_hosts_entreies(): done\n"}));
    }
}

// A line whose first field is no address gives no entry (and says so): "-" would read as
// the cache's line for a name that does not exist, and hide the name's real line.
TEST_F(PurgeTest, HostsLinesWithoutAnAddressAreSkipped) {
    const struct {
        const char* what;
        std::string hosts;
        std::string entries;
        std::vector<std::string> skipped;  // the first fields named in the log
    } cases[] = {
        {"the no-entry marker", "- router\n192.0.2.1 router\n", "router 192.0.2.1 0\n", {"-"}},
        {"a name", "router 192.0.2.1\n", "", {"router"}},
        {"three parts", "192.0.2 short\n", "", {"192.0.2"}},
        {"a part too large", "192.0.2.300 big\n", "", {"192.0.2.300"}},
        {"IPv6 with a zone", "fe80::1%eth0 zoned\n", "", {"fe80::1%eth0"}},
        {"not IPv6", "fd00::1::2 bad6\nfd00::2 good6\n", "good6 fd00::2 0\n", {"fd00::1::2"}},
        {"a control byte, escaped", std::string("192.0.2.1\x01 ctl\n"), "", {"192.0.2.1\\001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(hosts_, c.hosts);
        write_file(cache_, "");
        purge(3600);
        EXPECT_EQ(cache(), c.entries);
        std::vector<std::string> expected{"enter cache_purge()\n", "cache_add_hosts_entreies()\n"};
        for (const std::string& field : c.skipped)
            expected.push_back("hosts file: \"" + field + "\" is not an address, line skipped\n");
        expected.push_back("cache_add_hosts_entreies(): done\n");
        EXPECT_EQ(take_log(), expected);
    }
    // The name of a "-" line in the hosts file is found with the address its real line gives.
    write_file(hosts_, "- router\n192.0.2.1 router\nfd00::1 router\n");
    purge(3600);
    EXPECT_EQ(by_name("router"), (answer{1, "192.0.2.1"}));
    EXPECT_EQ(by_name6("router"), (answer{1, "fd00::1"}));
}

// The hosts file's IPv6 lines are imported like its IPv4 lines, ahead of the cache's
// entries (whose lines of a hosts name go), and each family answers its own query type.
TEST_F(PurgeTest, HostsIPv6LinesAnswerAAAAFirst) {
    write_file(hosts_, "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\nfd00::1 gw.lan\n");
    write_file(cache_, "gw.lan fd00::99 " + now_text() + "\ngw.lan 192.0.2.1 " + now_text() + "\n");
    purge(3600);
    EXPECT_EQ(cache(), "localhost 127.0.0.1 0\nlocalhost ::1 0\nip6-localhost ::1 0\nip6-loopback ::1 0\n"
                       "gw.lan fd00::1 0\n");
    EXPECT_EQ(by_name("localhost"), (answer{1, "127.0.0.1"}));
    EXPECT_EQ(by_name6("localhost"), (answer{1, "::1"}));
    EXPECT_EQ(by_name6("ip6-localhost"), (answer{1, "::1"}));
    EXPECT_EQ(by_name("ip6-localhost"), (answer{1, ""}));  // IPv6 only: a hit without address
    EXPECT_EQ(by_name6("gw.lan"), (answer{1, "fd00::1"}));  // the hosts line stands first
    EXPECT_EQ(by_name("gw.lan"), (answer{1, ""}));
    EXPECT_EQ(by_address("::1"), (answer{1, "localhost"}));
    EXPECT_EQ(by_address("fd00::99"), (answer{0, ""}));
    // An IPv6 append for a hosts name of IPv4 only answers its AAAA queries.
    append("localhost", "fd00::2");
    EXPECT_EQ(by_name6("localhost"), (answer{1, "::1"}));
}

// A file without IPv6 lines (odd lines included) answers A queries as it does without
// the IPv6 entries; the IPv6 lookup finds every name, with no address.
TEST_F(PurgeTest, FileOfTheEarlierFormatReadsUnchanged) {
    const std::string old = "a.example 192.0.2.1 1700000000\nb.example 192.0.2.2 0\nwide.example 1234567890.1234567890 0\n"
                            "odd.example host.name 0\nB.EXAMPLE 192.0.2.9 0\n";
    write_file(cache_, old);
    EXPECT_EQ(by_name("a.example"), (answer{1, "192.0.2.1"}));
    EXPECT_EQ(by_name("b.example"), (answer{1, "192.0.2.9"}));  // the newest line
    EXPECT_EQ(by_name("wide.example"), (answer{0, ""}));
    EXPECT_EQ(by_name("odd.example"), (answer{0, ""}));  // no address: passed over
    EXPECT_EQ(by_name6("b.example"), (answer{1, ""}));
    EXPECT_EQ(by_name6("wide.example"), (answer{0, ""}));
    EXPECT_EQ(by_address("192.0.2.9"), (answer{1, "B.EXAMPLE"}));
    purge(-1);  // keeps every answering line
    EXPECT_EQ(cache(), "a.example 192.0.2.1 1700000000\nB.EXAMPLE 192.0.2.9 0\n");
}

TEST_F(PurgeTest, InterleavedAppendsAndPurgesLoseNoYoungEntry) {
    write_file(hosts_, "192.0.2.1 gw\n");
    write_file(cache_, "old.example 192.0.2.2 " + now_text(-7200) + "\nrecent.example 192.0.2.3 " + now_text(-60) +
                           "\n");
    std::vector<std::string> expected{"recent.example"};
    for (int round = 0; round < 40; ++round) {
        const std::string name = "n" + std::to_string(round) + ".example";
        append(name.c_str(), ("198.51.100." + std::to_string(round)).c_str());
        expected.push_back(name);
        if (round % 3 == 0) purge(3600);
        if (round % 7 == 0) append(expected[round / 2].c_str(), "203.0.113.1");  // duplicate
        for (std::size_t i = 0; i < expected.size(); ++i) {
            char ip[DNS_IP_SIZE];
            ASSERT_EQ(lookup_name(expected[i].c_str(), ip), 1) << expected[i] << " after round " << round;
            EXPECT_STRNE(ip, "203.0.113.1");
        }
        char ip[DNS_IP_SIZE];
        EXPECT_EQ(lookup_name("gw", ip), 1);
    }
    char ip[DNS_IP_SIZE];
    EXPECT_EQ(lookup_name("old.example", ip), 0);
    EXPECT_FALSE(fs::exists(old_path()));
}

}  // namespace
}  // namespace cache_test
