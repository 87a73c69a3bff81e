// The deny file's formats, the matching of names against the list, host names, and the
// watch that decides when a changed file is read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/system_log.h"
#include "local/local_names.h"
#include "support/test_support.h"

namespace {

TEST(LocalName, ValidHostNames) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"laptop", true},          {"my-pc.lan", true},    {"_dmarc.example", true}, {"a.b.c.d", true},
        {"", false},               {"a..b", false},        {".a", false},            {"a.", false},
        {"-a", false},             {"a-", false},          {"a-.b", false},          {"my pc", false},
        {"caf\xC3\xA9", false},    {"a\tb", false},        {"x*y", false},
        {std::string(63, 'a'), true},              {std::string(64, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(local_valid_name(c.name), c.valid) << c.name;
    std::string long_name;
    for (int i = 0; i < 4; ++i) long_name += std::string(62, 'a') + ".";
    long_name += "a";  // 253 characters
    EXPECT_TRUE(local_valid_name(long_name));
    EXPECT_FALSE(local_valid_name(long_name + "a"));
}

TEST(DenyFile, FormatsTable) {
    const std::string text =
        "# StevenBlack-style header\r\n"
        "127.0.0.1 localhost\r\n"
        "::1 localhost ip6-localhost\r\n"
        "255.255.255.255 broadcasthost\r\n"
        "0.0.0.0 0.0.0.0\r\n"
        "0.0.0.0 ads.example\r\n"
        "127.0.0.1 track.example metrics.example # two names, a comment\n"
        "::  v6.example\n"
        "\n"
        "   \t \n"
        "plain.example\n"
        "Trailing.Dot.Example.\n"
        "||adblock.example^\n"
        "ADS.example\n"            // a duplicate in another case
        "0.0.0.0\n"                // an address without a name: invalid
        "two words\n"              // invalid
        "bad_name!.example\n"      // invalid
        "0.0.0.0 ok.example bad!name\n"  // one name taken, the line counted invalid
        "||rule.example^$third-party\n";  // invalid
    const deny_list::load got = deny_list::read(text);
    EXPECT_EQ(got.list.size(), 8u);
    EXPECT_EQ(got.invalid_lines, 5u);
    EXPECT_EQ(got.first_invalid, 15u);
    for (const char* name : {"ads.example", "track.example", "metrics.example", "v6.example", "plain.example",
                             "trailing.dot.example", "adblock.example", "ok.example"})
        EXPECT_TRUE(got.list.blocks(name)) << name;
    for (const char* name : {"localhost", "ip6-localhost", "broadcasthost", "0.0.0.0", "example", "words",
                             "two", "rule.example", "bad_name!.example"})
        EXPECT_FALSE(got.list.blocks(name)) << name;
}

TEST(DenyList, NameMatching) {
    const deny_list::load got = deny_list::read("ads.example\ntracker.co.uk\n0.0.0.0 Mixed.Case.Example\nlan2\n");
    struct {
        const char* name;
        bool blocked;
    } cases[] = {
        {"ads.example", true},
        {"ADS.Example", true},                 // case
        {"www.ads.example", true},             // a subdomain
        {"a.b.c.ads.example", true},
        {"badads.example", false},             // only ends the same way
        {"ads.example.com", false},
        {"example", false},                    // a parent of a listed name
        {"tracker.co.uk", true},
        {"x.tracker.co.uk", true},
        {"co.uk", false},
        {"mixed.case.example", true},
        {"sub.MIXED.case.EXAMPLE", true},
        {"lan2", true},
        {"host.lan2", true},
        {"lan", false},
        {"", false},
        {".", false},
        {"ads.example.", false},               // dotted text carries no trailing dot
    };
    for (const auto& c : cases) EXPECT_EQ(got.list.blocks(c.name), c.blocked) << c.name;
    EXPECT_FALSE(deny_list{}.blocks("ads.example"));
}

TEST(DenyList, ManyNamesAllFoundAndOthersNot) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "0.0.0.0 host" + std::to_string(i) + ".block" + std::to_string(i % 7) + ".test\n";
    const deny_list::load got = deny_list::read(text);
    ASSERT_EQ(got.list.size(), 20000u);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(got.list.blocks("host" + std::to_string(i) + ".block" + std::to_string(i % 7) + ".test")) << i;
        ASSERT_TRUE(got.list.blocks("www.host" + std::to_string(i) + ".block" + std::to_string(i % 7) + ".test"));
        ASSERT_FALSE(got.list.blocks("host" + std::to_string(i) + ".block" + std::to_string((i + 1) % 7) + ".test"));
    }
}

// ---- watching the files ----------------------------------------------------------------

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::trunc | std::ios::binary);
    out << text;
}

// Sets the file's modification time to seconds before now_ns.
void age_file(const fs::path& p, std::int64_t now_ns, int seconds) {
    const timespec t{static_cast<time_t>(now_ns / 1'000'000'000 - seconds), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(FileWatch, ReadsAChangedFileOnceItIsWhole) {
    const scratch_dir dir{"local"};
    const fs::path f = dir.path() / "leases";
    file_watch w;
    std::int64_t now = wall_ns();
    EXPECT_TRUE(w.due(f.c_str(), now));  // the first check reads (a missing file: no leases)
    w.done();
    EXPECT_FALSE(w.due(f.c_str(), now + 1'000'000'000));

    write_file(f, "part");  // just written: not yet
    now = wall_ns();
    EXPECT_FALSE(w.due(f.c_str(), now));
    EXPECT_TRUE(w.due(f.c_str(), now + 1'000'000'000));  // the same a check later: whole
    w.done();
    EXPECT_FALSE(w.due(f.c_str(), now + 2'000'000'000));

    write_file(f, "longer text");
    age_file(f, wall_ns(), 5);  // its last change long ago: read at once
    EXPECT_TRUE(w.due(f.c_str(), wall_ns()));
    w.done();

    write_file(f, "a");
    now = wall_ns();
    EXPECT_FALSE(w.due(f.c_str(), now));
    write_file(f, "ab");  // still being written at the next check (file times lag the clock a little)
    EXPECT_FALSE(w.due(f.c_str(), now + 500'000'000));
    EXPECT_TRUE(w.due(f.c_str(), now + 1'500'000'000));

    w.reset();
    EXPECT_TRUE(w.due(f.c_str(), now));
}

TEST(LocalNames, StartReloadAndChangeSwapTheListWhole) {
    std::string log;
    system_log_capture(&log);
    const scratch_dir dir{"local"};
    const fs::path deny = dir.path() / "deny", leases = dir.path() / "leases";
    write_file(deny, "old.example\nbad name line\n");
    write_file(leases, "0 m 192.168.1.10 laptop *\n0 m 192.168.1.11 bad!name *\n");
    local_names names;
    std::int64_t now = wall_ns();
    names.start(leases.c_str(), deny.c_str(), ".LAN.", now);
    EXPECT_EQ(names.domain(), "lan");
    EXPECT_EQ(names.blocked_names(), 1u);
    EXPECT_TRUE(names.blocks("x.old.example"));
    EXPECT_EQ(names.leases().size(), 1u);
    EXPECT_EQ(names.leases().find_name("laptop.lan", false, now / 1'000'000'000).text, "192.168.1.10");
    EXPECT_NE(log.find("deny_file " + deny.string() + ": 1 invalid lines skipped (the first: line 2)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("deny_file " + deny.string() + ": 1 names blocked"), std::string::npos) << log;
    EXPECT_NE(log.find("lease host name \"bad!name\" is no valid DNS name: skipped"), std::string::npos) << log;

    // A change: the old list answers until the new one is whole, then the new one alone.
    write_file(deny, "new.example\n");
    age_file(deny, now, 5);
    now += 1'000'000'000;
    names.check(now);
    EXPECT_TRUE(names.blocks("old.example") || names.blocks("new.example"));
    names.wait_loaded();
    EXPECT_FALSE(names.blocks("old.example"));
    EXPECT_TRUE(names.blocks("new.example"));

    // The lease file grows: read at the next check once whole.
    write_file(leases, "0 m 192.168.1.10 laptop *\n0 m 192.168.1.12 desk *\n0 m 192.168.1.11 bad!name *\n");
    age_file(leases, now, 5);
    now += 1'000'000'000;
    names.check(now);
    EXPECT_EQ(names.leases().find_address("192.168.1.12", now / 1'000'000'000).text, "desk.lan");
    // An invalid name is logged once, not at every read.
    std::size_t logged = 0;
    for (std::size_t at = 0; (at = log.find("\"bad!name\"", at)) != std::string::npos; ++at) ++logged;
    EXPECT_EQ(logged, 1u);

    // A reload with the files gone: nothing blocked, no leases, each said once.
    names.reload((dir.path() / "none1").c_str(), (dir.path() / "none2").c_str(), "", now);
    names.wait_loaded();
    EXPECT_EQ(names.blocked_names(), 0u);
    EXPECT_EQ(names.leases().size(), 0u);
    EXPECT_FALSE(names.local_only("laptop"));
    EXPECT_NE(log.find("nothing is blocked"), std::string::npos) << log;
    EXPECT_NE(log.find("none1: No such file or directory: no leases"), std::string::npos) << log;
    system_log_capture(nullptr);
}

TEST(LocalNames, LocalOnlyNames) {
    local_names names;
    names.start("", "", "lan", wall_ns());
    for (const char* n : {"printer", "lan", "LAN", "x.lan", "a.b.Lan"}) EXPECT_TRUE(names.local_only(n)) << n;
    for (const char* n : {"", "example.com", "x.plan", "lan.com", "plan.org"}) EXPECT_FALSE(names.local_only(n)) << n;
    EXPECT_EQ(names.under_domain("printer.LAN"), "printer");
    EXPECT_EQ(names.under_domain("a.b.lan"), "");
    EXPECT_EQ(names.under_domain("lan"), "");
}

}  // namespace
