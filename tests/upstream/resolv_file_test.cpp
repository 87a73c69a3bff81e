// The resolv.conf reader and the change watch of the file a link writes its servers to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "upstream/resolv_file.h"

namespace {

// Feeds resolv.conf texts to resolv_parse and compares the addresses kept and the numbers of the
// lines it could not use, both in file order. A second test points a resolv_watch at a path in a
// scratch directory, then writes, replaces and removes the file there. Each changed() call is
// judged against what the call before it saw, so the steps of that test depend on their order.
TEST(ResolvFile, NameserverLinesInOrder) {
    struct row {
        const char* name;
        const char* text;
        std::vector<std::string> servers;
        std::vector<int> unusable_lines;
    };
    const row rows[] = {
        {"pppd usepeerdns", "nameserver 198.18.0.1\nnameserver 198.18.0.2\n", {"198.18.0.1", "198.18.0.2"}, {}},
        {"other lines and comments", "# by dhclient\n; old\nsearch lan\noptions edns0\ndomain x\n"
                                     "nameserver\t198.18.0.1 # the ISP's\n",
         {"198.18.0.1"}, {}},
        {"commented-out server", "#nameserver 198.18.0.9\nnameserver 198.18.0.1\n", {"198.18.0.1"}, {}},
        {"CR LF and no last line end", "nameserver 198.18.0.1\r\nnameserver fd00::1", {"198.18.0.1", "fd00::1"}, {}},
        {"keyword must be followed by a blank", "nameservers 198.18.0.1\nnameserver198.18.0.2\n", {}, {}},
        {"keyword is case-sensitive, indentation is not one", "NameServer 198.18.0.1\n nameserver 198.18.0.2\n",
         {}, {}},
        {"unusable address", "nameserver dns.example\nnameserver 198.18.0.1\nnameserver 1.2.3\n", {"198.18.0.1"},
         {1, 3}},
        {"repeat once", "nameserver 198.18.0.1\nnameserver 198.18.0.1\n", {"198.18.0.1"}, {}},
        {"empty", "", {}, {}},
        {"no address", "nameserver \n", {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const resolv_servers got = resolv_parse(r.text);
        std::vector<std::string> servers;
        for (const auto& s : got.servers) servers.push_back(s.text);
        EXPECT_EQ(servers, r.servers);
        std::vector<int> lines;
        for (const auto& u : got.unusable) lines.push_back(u.first);
        EXPECT_EQ(lines, r.unusable_lines);
    }
}

TEST(ResolvFile, WatchSeesWrittenChangedRemoved) {
    scratch_dir dir{"resolv"};
    const std::string path = (dir / "resolv.conf").string();
    resolv_watch w;
    // The file does not exist yet, and the first look still counts as a change.
    w.watch(path);
    EXPECT_TRUE(w.changed());  // the first look
    EXPECT_FALSE(w.changed());
    spit(path, "nameserver 198.18.0.1\n");
    EXPECT_TRUE(w.changed());
    EXPECT_FALSE(w.changed());
    // Same size, rewritten in place: the modification time differs.
    ::usleep(20'000);
    spit(path, "nameserver 198.18.0.2\n");
    EXPECT_TRUE(w.changed());
    // Replaced by rename, as the programs that write it do.
    spit(path + ".new", "nameserver 198.18.0.3\n");
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_TRUE(w.changed());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // A missing file is a state of its own: its removal is reported once, then the watch is quiet
    // again.
    EXPECT_TRUE(w.changed());
    EXPECT_FALSE(w.changed());
}

}  // namespace
