// The command line, the usage text and the exit statuses, through the built binary; and
// get_options in process for the order in which -c and -d apply.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/golden_pairs.h"
#include "daemon/command_line.h"
#include "support/test_support.h"

namespace {

std::string usage_text() {
    return std::string("\n") + "usage : " + NUBRIK_BINARY + " [-c <config-file>] [-d] [-h] [-P]\n" +
           "\t-c <config-file>\tread configuration from <config-file>\n" +
           "\t-d \t\trun in debug (=non-daemon) mode.\n" +
           "\t-P \t\tprint configuration on stdout and exit.\n" + "\t-h \t\tthis message.\n";
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class CommandLine : public ::testing::Test {
protected:
    scratch_dir dir_{"cmdline"};

    // A configuration file that points every path into the scratch directory.
    fs::path write_config(const std::string& extra = "") {
        const fs::path conf = dir_ / "nubrik.conf";
        spit(conf, "name_server = 127.0.0.2\nppp_detect = no\ncache_file = " + (dir_ / "cache").string() +
                       "\nhosts_file = " + (dir_ / "hosts").string() + "\ndebug_file = " +
                       (dir_ / "debug.log").string() + "\n" + extra);
        return conf;
    }
};

TEST_F(CommandLine, UsageErrorsExitOneWithTheUsageText) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool exact;  // only the usage text (no diagnostic of the option scanner before it)
    };
    const Case cases[] = {
        {"-h", {"-h"}, true},
        {"-h after -d", {"-d", "-h"}, true},
        {"unknown option", {"-x"}, false},
        {"-c without argument", {"-c"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_nubrik(c.args, dir_.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.exact) {
            EXPECT_EQ(r.err, usage_text());
        } else {
            EXPECT_TRUE(ends_with(r.err, usage_text())) << r.err;
            EXPECT_GT(r.err.size(), usage_text().size()) << "no diagnostic before the usage text";
        }
        EXPECT_FALSE(fs::exists(dir_ / "cache"));
    }
}

TEST_F(CommandLine, PrintoutOfEveryGoldenPair) {
    const auto pairs = golden::pairs();
    ASSERT_FALSE(pairs.empty());
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        std::vector<std::string> args{"-P"};
        if (!pair.conf.empty()) args = {"-c", pair.conf.string(), "-P"};
        const auto r = run_nubrik(args, dir_.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, slurp(pair.ok));
        if (pair.conf.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(CommandLine, PrintoutOfALoadedFileOpensNothing) {

    const fs::path conf = write_config("purge_time = 3600\n");
    const auto loaded = run_nubrik({"-c", conf.string(), "-P"}, dir_.path());
    EXPECT_EQ(loaded.status, 0);
    EXPECT_NE(loaded.out.find("# Default : 172800\n#\npurge_time = 3600\n"), std::string::npos) << loaded.out;
    EXPECT_NE(loaded.out.find("name_server = 127.0.0.2\n"), std::string::npos);
    // Nothing is opened before the printout: no cache purge, no log line.
    EXPECT_FALSE(fs::exists(dir_ / "cache"));
    EXPECT_FALSE(fs::exists(dir_ / "debug.log"));
}

TEST_F(CommandLine, ScanStopsAtTheFirstNonOption) {
    // "-d foo -P": the scan ends at foo, so the daemon runs in the foreground and prints
    // nothing. It binds port 53: only inside a namespace of our own.
    if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
    const fs::path conf = write_config();
    const pid_t pid = spawn_nubrik({"-c", conf.string(), "-d", "foo", "-P"}, dir_.path());
    ASSERT_TRUE(wait_for_text(dir_ / "debug.log", "cache_add_hosts_entreies()")) << slurp(dir_ / "stderr");
    ::kill(pid, SIGTERM);
    const auto r = collect(pid, dir_.path());
    EXPECT_EQ(r.signal, SIGTERM) << "the daemon was not running: status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.out.find("# param"), std::string::npos);
    // In the foreground the log is echoed on stderr.
    EXPECT_NE(r.err.find("enter cache_purge()\n"), std::string::npos) << r.err;
}

TEST_F(CommandLine, PrintoutShowsAnIPv6NameServerAsWritten) {
    for (const char* server : {"2001:db8::53", "fe80::1%lo", "FD00:0:0::53"}) {
        const fs::path conf = write_config(std::string("name_server = ") + server + "\n");
        const auto printed = run_nubrik({"-c", conf.string(), "-P"}, dir_.path());
        EXPECT_EQ(printed.status, 0);
        EXPECT_NE(printed.out.find(std::string("\nname_server = ") + server + "\n"), std::string::npos) << printed.out;
    }
}

TEST_F(CommandLine, PortTakenBindFailureExitsOneAndPrintoutStillWorks) {
    if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
    const unique_fd blocker{::socket(AF_INET, SOCK_DGRAM, 0)};
    ASSERT_GE(blocker.get(), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const fs::path conf = write_config();
    // The printout opens no socket, so it works while the port is taken.
    const auto printed = run_nubrik({"-c", conf.string(), "-P"}, dir_.path());
    EXPECT_EQ(printed.status, 0);
    EXPECT_NE(printed.out.find("name_server = 127.0.0.2\n"), std::string::npos);
    for (const bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "-d" : "detaching");
        std::vector<std::string> args{"-c", conf.string()};
        if (foreground) args.push_back("-d");
        const auto r = run_nubrik(args, dir_.path());
        EXPECT_EQ(r.status, 1);
        const std::string line = "dns_init: bind: Could not bind to port : Address already in use\n";
        EXPECT_EQ(count_of(slurp(dir_ / "debug.log"), line), 1u);
        // The reason reaches the terminal exactly once: as the echoed log line in the
        // foreground, as a line of its own when the process would have detached.
        EXPECT_EQ(count_of(r.err, line), 1u) << r.err;
        if (!foreground) {
            EXPECT_EQ(r.err, line);
        }
        fs::remove(dir_ / "debug.log");
    }
}

// get_options in process: -d is applied after every -c, and only the last -c counts.
class GetOptions : public CommandLine {
protected:
    dns_start parse(std::vector<std::string> args) {
        args.insert(args.begin(), "nubrik");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return get_options(static_cast<int>(args.size()), argv.data());
    }
};

TEST_F(GetOptions, ForegroundAndLoadOrder) {
    const fs::path a = dir_ / "a.conf";
    const fs::path b = dir_ / "b.conf";
    spit(a, "purge_time = 100\nhosts_file = /a/hosts\n");
    spit(b, "purge_time = 200\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int daemon;
        int purge_time;
        const char* hosts_file;
    };
    const Case cases[] = {
        {"no options", {}, 1, 172800, "/etc/hosts"},
        {"-d before -c", {"-d", "-c", a.string()}, 0, 100, "/a/hosts"},
        {"-d after -c", {"-c", a.string(), "-d"}, 0, 100, "/a/hosts"},
        {"-c a -c b", {"-c", a.string(), "-c", b.string()}, 1, 200, "/etc/hosts"},
        {"scan stops at a word", {"-c", a.string(), "word", "-d"}, 1, 100, "/a/hosts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config = {};
        EXPECT_EQ(parse(c.args), dns_start::serve);
        EXPECT_EQ(config.daemon, c.daemon);
        EXPECT_EQ(config.purge_time, c.purge_time);
        EXPECT_STREQ(config.hosts_file, c.hosts_file);
    }
    config = {};
    conf_defaults();
}

TEST_F(GetOptions, PrintoutAndUsageAreReportedNotEnded) {
    // The process ends in main only: get_options says what it did.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-P"}), dns_start::printed);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("name_server"), std::string::npos);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"-x"}), dns_start::usage);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("usage : "), std::string::npos);
    config = {};
    conf_defaults();
}

}  // namespace
