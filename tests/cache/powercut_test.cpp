// Interrupted purges: the recovery from a ".old" left behind, set up state by state, and
// a kill test that SIGKILLs a child looping appends and purges at random moments.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "cache_test_util.h"
#include "dns/dns_message.h"

namespace cache_test {
namespace {

using RecoveryTest = CacheTest;

// Checks the cache file line by line: "name address time\n" or "name address time ttl\n",
// single spaces, a decimal time and TTL. Returns the address of every name (the newest
// entry of each, the one a lookup gives).
std::map<std::string, std::string> parse_well_formed(const std::string& text, std::size_t* duplicates) {
    std::map<std::string, std::string> out;
    *duplicates = 0;
    for (const std::string& line : lines_of(text)) {
        EXPECT_EQ(line.back(), '\n') << "line without LF: " << line;
        EXPECT_LE(line.size(), static_cast<std::size_t>(CACHE_LINE_LIMIT));
        const std::size_t a = line.find(' ');
        const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos || a == 0 || b == a + 1) {
            ADD_FAILURE() << "malformed line: " << line;
            continue;
        }
        const std::string rest = line.substr(b + 1, line.size() - b - 2);
        const std::size_t c = rest.find(' ');
        const std::string time = rest.substr(0, c);
        EXPECT_FALSE(time.empty()) << line;
        EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << "malformed line: " << line;
        if (c != std::string::npos) {
            const std::string ttl = rest.substr(c + 1);
            EXPECT_FALSE(ttl.empty()) << line;
            EXPECT_EQ(ttl.find_first_not_of("0123456789"), std::string::npos) << "malformed line: " << line;
        }
        const auto [it, fresh] = out.emplace(line.substr(0, a), line.substr(a + 1, b - a - 1));
        if (!fresh) {
            ++*duplicates;
            it->second = line.substr(a + 1, b - a - 1);
        }
    }
    return out;
}

struct RecoveryCase {
    const char* what;
    std::string old_file;    // left as "<cache>.old"
    bool cache_exists;
    std::string cache_file;  // the partial cache file
    std::string expected;    // after the purge (the hosts entry comes first)
};

TEST_F(RecoveryTest, PurgeTakesTheEntriesOfAnInterruptedPurge) {
    const std::string t = now_text(-5);
    const std::string a = "a.example 192.0.2.1 " + t + "\n";
    const std::string b = "b.example 192.0.2.2 " + t + "\n";
    const std::string c = "c.example 192.0.2.3 " + t + "\n";
    const std::string x = "x.example 192.0.2.24 " + t + "\n";  // appended after the interruption
    const std::string stale = "stale.example 192.0.2.9 1\n";
    const std::string hosts = "h 192.0.2.7 0\n";
    const std::string full = hosts + a + stale + b + c;
    const RecoveryCase cases[] = {
        {"killed after the move", full, false, "", hosts + a + b + c},
        {"killed while writing the new file", full, true, hosts + a + "b.exa", hosts + a + b + c},
        {"killed before .old was deleted", full, true, hosts + a + b + c, hosts + a + b + c},
        {"appends after the interruption", full, true, hosts + a + x, hosts + a + b + c + x},
        {"killed during an earlier merge", full + x + "x.exam", true, hosts + a + x, hosts + a + b + c + x},
        {"partial with messy spacing", full, true, "  x.example   192.0.2.24  " + t + "\r\n", hosts + a + b + c + x},
    };
    write_file(hosts_, "192.0.2.7 h\n");
    for (const RecoveryCase& rc : cases) {
        SCOPED_TRACE(rc.what);
        write_file(old_path(), rc.old_file);
        if (rc.cache_exists)
            write_file(cache_, rc.cache_file);
        else
            fs::remove(cache_);
        purge(3600);
        EXPECT_EQ(cache(), rc.expected);
        EXPECT_FALSE(fs::exists(old_path()));
        const std::vector<std::string> log = take_log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "enter cache_purge()\n");
        EXPECT_EQ(log[1], "cache_purge(): '" + old_path().string() +
                              "' is left from an interrupted purge, taking its entries\n");
    }
}

TEST_F(RecoveryTest, TypedAndNegativeLinesSurviveAnInterruptedPurge) {
    const std::string t = now_text(-5), u = now_text(-2);
    const std::string mx = "m.example MX " + t + " 300 10 mx1.m.example.\nm.example MX " + t + " 300 20 mx2.m.example.\n";
    const std::string sig = "m.example RRSIG " + t + " 300 MX 8 2 300 20270101000000 20260101000000 1 m.example. c2ln\n";
    const std::string nx = "n.example NXDOMAIN " + t + " 900 SOA example. ns.example. h.example. 1 2 3 4 5\n";
    const std::string txt = "m.example TXT " + u + " 60 \"v=spf1 -all\"\n";  // appended after the interruption
    const std::string hosts = "h 192.0.2.7 0\n";
    const std::string full = hosts + mx + sig + nx;
    const RecoveryCase cases[] = {
        {"killed after the move", full, false, "", full},
        {"killed in the middle of a run", full, true, hosts + "m.example MX " + t + " 300 10 mx1.m.example.\nm.exa",
         full},
        {"a typed append after the interruption", full, true, hosts + mx + txt, full + txt},
        {"a typed append cut short after the interruption", full, true, hosts + mx + txt.substr(0, txt.size() - 4),
         full},
    };
    write_file(hosts_, "192.0.2.7 h\n");
    for (const RecoveryCase& rc : cases) {
        SCOPED_TRACE(rc.what);
        write_file(old_path(), rc.old_file);
        if (rc.cache_exists)
            write_file(cache_, rc.cache_file);
        else
            fs::remove(cache_);
        purge(3600);
        EXPECT_EQ(cache(), rc.expected);
        EXPECT_FALSE(fs::exists(old_path()));
        // The run answers whole, the negative entry with its SOA.
        cache_set set;
        ASSERT_EQ(store_.lookup_set(config.cache_file, "m.example", 15, &set), 1);
        EXPECT_EQ(set.count, 3);
        EXPECT_EQ(set.signatures, 1);
        ASSERT_EQ(store_.lookup_set(config.cache_file, "n.example", 15, &set), 1);
        EXPECT_EQ(set.hit.negative, cache_negative::nxdomain);
        EXPECT_EQ(set.soa_text(), "example. ns.example. h.example. 1 2 3 4 5");
    }
}

TEST_F(RecoveryTest, UnreadableOldFileEndsThePurgeWithTheCacheFileUntouched) {
    fs::create_directories(old_path());
    const std::string before = "a.example 192.0.2.1 " + now_text() + "\n";
    write_file(cache_, before);
    purge(3600);
    EXPECT_EQ(cache(), before);
    const std::vector<std::string> log = take_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], "Could not open old cache file : Is a directory\n");
}

TEST_F(RecoveryTest, KilledAtRandomMomentsLosesNothingAndWritesNoMalformedLine) {
    // The child of one round: appends fresh names (every other one with a TTL), replaces
    // an earlier name's entry every fifth step (as a refresh does), purging every few
    // steps, and reports every call that has returned (its entry is then complete) as one
    // 4-byte write: i for the append of name i; 2000 + i before and 1000 + i after the
    // replacement of name i - 2 (killed in between, either address may stand).
    const auto name_of = [](int round, std::int32_t i) {
        return "r" + std::to_string(round) + "-" + std::to_string(i) + ".example";
    };
    const auto ip_of = [](int round, std::int32_t i, bool replaced) {
        return "10." + std::to_string(round % 250) + "." + std::to_string(replaced ? 1 : 0) + "." + std::to_string(i);
    };
    const auto append_and_purge_until_killed = [&, this](int report, int round, std::int32_t purge_time) {
        for (std::int32_t i = 0; i < 40; ++i) {
            store_.append(config.cache_file, name_of(round, i).c_str(), ip_of(round, i, false).c_str(), batch_,
                          i % 2 == 0 ? 300 : 0);
            if (write(report, &i, sizeof i) != sizeof i) _exit(3);
            if (i % 5 == 4) {
                const std::int32_t begun = 2000 + i;
                if (write(report, &begun, sizeof begun) != sizeof begun) _exit(3);
                store_.replace(config.cache_file, name_of(round, i - 2).c_str(), ip_of(round, i - 2, true).c_str(),
                               600, batch_);
                const std::int32_t tag = 1000 + i;
                if (write(report, &tag, sizeof tag) != sizeof tag) _exit(3);
            }
            if (i % 4 == 3) purge(purge_time);
        }
        _exit(0);
    };
    constexpr std::int32_t purge_time = 100000;
    constexpr int rounds = 200;
    config.debug_file[0] = '\0';  // the children log nothing
    write_file(hosts_, "192.0.2.7 gw gw.lan\n");
    const std::uint32_t seed = std::random_device{}();
    std::mt19937 random(seed);
    std::cout << "kill test seed " << seed << "\n";

    std::map<std::string, std::string> complete;  // every entry reported complete so far
    std::map<std::string, std::string> either;    // a replacement begun, not reported done
    int recoveries = 0, finished_children = 0;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            append_and_purge_until_killed(fds[1], round, purge_time);
        }
        close(fds[1]);
        // Mostly short delays (inside the first appends and purges), sometimes longer ones.
        const unsigned delay = round % 10 == 0 ? random() % 40000 : random() % 4000;
        usleep(delay);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ++finished_children;
        }
        std::int32_t i = 0;
        while (read(fds[0], &i, sizeof i) == sizeof i) {
            if (i >= 2000) {
                either[name_of(round, i - 2002)] = ip_of(round, i - 2002, true);
            } else if (i >= 1000) {
                complete[name_of(round, i - 1002)] = ip_of(round, i - 1002, true);
                either.erase(name_of(round, i - 1002));
            } else {
                complete[name_of(round, i)] = ip_of(round, i, false);
            }
        }
        close(fds[0]);

        // The restart: the daemon purges once at start-up.
        if (fs::exists(old_path())) ++recoveries;
        purge(purge_time);
        ASSERT_FALSE(fs::exists(old_path())) << "round " << round;
        const std::string text = cache();
        ASSERT_EQ(text.rfind("gw 192.0.2.7 0\ngw.lan 192.0.2.7 0\n", 0), 0u) << "round " << round;
        std::size_t duplicates = 0;
        const std::map<std::string, std::string> present = parse_well_formed(text, &duplicates);
        EXPECT_EQ(duplicates, 0u) << "round " << round;
        for (const auto& [name, ip] : complete) {
            const auto it = present.find(name);
            ASSERT_NE(it, present.end()) << name << " lost in round " << round << " (seed " << seed << ")";
            const auto maybe = either.find(name);
            const std::string& expected = maybe != either.end() && it->second == maybe->second ? maybe->second : ip;
            ASSERT_EQ(it->second, expected) << name;
            ASSERT_EQ(by_name(name), (answer{1, expected})) << name;
        }
        if (HasFailure()) break;
    }
    std::cout << "kill test: " << rounds << " rounds, " << complete.size() << " complete entries, " << recoveries
              << " restarts found an interrupted purge, " << finished_children << " children finished\n";
    RecordProperty("recoveries", recoveries);
}

}  // namespace
}  // namespace cache_test
