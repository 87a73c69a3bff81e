// The configuration checker: a table of {file content, expected report, exit status}, each
// case checked in a child process with the rights of an ordinary user (nobody, when the test
// runs as root), as the service's own user would run it; and the program itself.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checkconf/checkconf.h"
#include "conf/config.h"
#include "support/test_support.h"


namespace {

constexpr uid_t NOBODY = 65534;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

struct check_result {
    int status = -1;
    std::string report;
};

// conf_check(path) in a child that has given up root, so that the file checks see what an
// ordinary user sees; the report comes back through a pipe.
check_result check_as_ordinary_user(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(99);
        std::FILE* report = ::fdopen(fds[1], "w");
        const int status = conf_check(path.c_str(), report, false);
        std::fclose(report);
        ::_exit(status);
    }
    ::close(fds[1]);
    check_result r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class CheckConf : public ::testing::Test {
protected:
    void SetUp() override {
        // Readable and searchable for the ordinary user the checks run as.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        spit(dir_ / "hosts", "127.0.0.1 localhost\n");
        fs::create_directory(dir_ / "ro");
        fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        spit(dir_ / "secret", "127.0.0.1 localhost\n");
        fs::permissions(dir_ / "secret", fs::perms::owner_read | fs::perms::owner_write);
        if (::geteuid() == 0) {
            fs::path cache_dir = dir_ / "cache";
            fs::create_directory(cache_dir);
            ASSERT_EQ(::chown(cache_dir.c_str(), NOBODY, NOBODY), 0);
        } else {
            fs::create_directory(dir_ / "cache");
        }
    }
    std::string expand(const std::string& text) const {
        return replace_all(replace_all(text, "%F", (dir_ / "nubrik.conf").string()), "%D", dir_.path().string());
    }

    scratch_dir dir_{"checkconf"};
};

// The -P printout after reading text, as the daemon writes it.
std::string printout_of(const std::string& text) {
    char path[] = "/tmp/nubrik-checkconf-printout-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "";
    ::close(fd);
    spit(path, text);
    conf_load(path);
    ::unlink(path);
    ::testing::internal::CaptureStdout();
    conf_print();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

struct check_case {
    const char* name;
    std::string content;               // %D: the scratch directory
    std::vector<std::string> report;   // %F: the file, %D: the scratch directory
    int status;
    bool prefix = true;                // lines 1 and 2 put the cache and the hosts file into %D
};

TEST_F(CheckConf, ReportsEveryProblemWithItsLine) {
    const std::string long_value(300, 'x');
    const check_case cases[] = {
        {"the printout of the defaults, with the paths of the case", "%P", {}, 0},
        {"clean file", "name_server = 198.18.0.53\nppp_detect = no\npurge_time 3600\ndebug_file=%D/cache/debug.log\n",
         {}, 0},
        {"key case and boolean case as the daemon takes them", "PPP_Detect = Yes\nppp_detect NO\n", {}, 0},
        {"CR LF line ends", "name_server = 198.18.0.53\r\npurge_time = 60\r\n", {}, 0},
        {"misspelt key", "name_sever = 198.18.0.53\n",
         {"%F:3: unknown key \"name_sever\" (did you mean name_server?)"}, 1},
        {"unknown key far from every name", "colour = blue\n", {"%F:3: unknown key \"colour\""}, 1},
        {"integer with a unit", "purge_time = 48h\n",
         {"%F:3: purge_time: \"48h\" is not a whole number; the daemon takes it as 48"}, 1},
        {"integer without digits", "purge_time = two\n",
         {"%F:3: purge_time: \"two\" is not a whole number; the daemon takes it as 0"}, 1},
        {"integer clamped", "purge_time = 99999999999\n",
         {"%F:3: purge_time: 99999999999 is beyond the 32-bit range; the daemon takes it as 2147483647"}, 1},
        {"negative integer is a number", "purge_time = -5\n", {}, 0},
        {"boolean true", "ppp_detect = true\n",
         {"%F:3: ppp_detect: \"true\" is neither yes nor no; the daemon takes it as no"}, 1},
        {"boolean on", "ppp_detect = on\n",
         {"%F:3: ppp_detect: \"on\" is neither yes nor no; the daemon takes it as yes"}, 1},
        {"name server by name", "name_server = dns.isp.example\n",
         {"%F:3: name_server: \"dns.isp.example\" is neither an IPv4 address in dotted-quad form nor an IPv6 address"}, 1},
        {"name server of three parts", "name_server = 192.0.2\n",
         {"%F:3: name_server: \"192.0.2\" is neither an IPv4 address in dotted-quad form nor an IPv6 address"}, 1},
        {"IPv6 name server", "name_server = 2001:db8::53\n", {}, 0},
        {"link-local IPv6 name server with its interface", "name_server = fe80::1%lo\n", {}, 0},
        {"link-local IPv6 name server on no interface", "name_server = fe80::1%nosuchif0\n",
         {"%F:3: name_server: \"fe80::1%nosuchif0\" is neither an IPv4 address in dotted-quad form nor an IPv6 "
          "address"}, 1},
        {"interface behind a global IPv6 address", "name_server = 2001:db8::53%lo\n",
         {"%F:3: name_server: \"2001:db8::53%lo\" is neither an IPv4 address in dotted-quad form nor an IPv6 "
          "address"}, 1},
        {"IPv6 name server cut short", "name_server = 2001:db8::53::\n",
         {"%F:3: name_server: \"2001:db8::53::\" is neither an IPv4 address in dotted-quad form nor an IPv6 "
          "address"}, 1},
        {"tab between key and value", "name_server\t198.18.0.53\n",
         {"%F:3: a tab between key and value: the daemon reads \"name_server\\t198.18.0.53\" as one word and "
          "ignores the line"},
         1},
        {"tab, then a separator", "purge_time\t60 = 5\n",
         {"%F:3: a tab between key and value: the daemon reads \"purge_time\\t60\" as one word, an unknown key"}, 1},
        {"key without value", "\nhosts_file\n",
         {"%F:4: hosts_file has no value: the daemon ignores the line and keeps %D/hosts"}, 1},
        {"integer key without value", "purge_time =\n",
         {"%F:3: purge_time has no value: the daemon ignores the line and keeps 172800"}, 1},
        {"empty value where the value in force is empty, as the printout writes it",
         "debug_file = \ndhcp_lease_file =\n", {}, 0},
        {"empty value after a line that set one", "debug_file = %D/cache/debug.log\ndebug_file =\n",
         {"%F:4: debug_file has no value: the daemon ignores the line and keeps %D/cache/debug.log"}, 1},
        {"unknown key without value", "name_sever\n", {"%F:3: unknown key \"name_sever\" (did you mean name_server?)"},
         1},
        {"comment marker after a blank", " # the upstream\n",
         {"%F:3: '#' starts a comment only in the first column: the daemon reads \"#\" as a key"}, 1},
        {"words after the value", "dhcp_lease_file = /var/lib/dhcp/leases # the server's\n",
         {"%F:3: dhcp_lease_file: the daemon ignores what follows the value: \"# the server's\""}, 1},
        {"line read in two pieces", "deny_file = " + long_value + "\n",
         {"%F:3: line of 255 characters or more: the daemon reads the rest as a line of its own",
          "%F:3: unknown key \"" + std::string(300 - (255 - 12), 'x') + "\""},
         1},
        {"cache directory missing", "cache_file = %D/missing/nubrik.cache\n",
         {"%F:3: cache_file %D/missing/nubrik.cache: directory %D/missing: No such file or directory"}, 1},
        {"cache directory not writable", "cache_file = %D/ro/nubrik.cache\n",
         {"%F:3: cache_file %D/ro/nubrik.cache: directory %D/ro is not writable: Permission denied"}, 1},
        {"cache directory is a file", "cache_file = %D/hosts/nubrik.cache\n",
         {"%F:3: cache_file %D/hosts/nubrik.cache: directory %D/hosts: Not a directory"}, 1},
        {"debug log directory missing", "debug_file = %D/log/debug.log\n",
         {"%F:3: debug_file %D/log/debug.log: directory %D/log: No such file or directory"}, 1},
        {"hosts file missing", "hosts_file = %D/nohosts\n",
         {"%F:3: hosts_file %D/nohosts: No such file or directory"}, 1},
        {"hosts file unreadable", "hosts_file = %D/secret\n", {"%F:3: hosts_file %D/secret: Permission denied"}, 1},
        {"the last setting of a key is the one checked", "cache_file = %D/missing/a\ncache_file = %D/cache/b\n",
         {}, 0},
        {"built-in cache path outside the service's directories", "hosts_file = %D/hosts\n",
         {"%F: cache_file /var/cache/nubrik.cache (the built-in default): directory /var/cache is not writable: "
          "Permission denied"},
         1, false},
        {"every mistake of a hand-written file, in line order",
         "name_sever = 198.18.0.53\npurge_time = 48h\nppp_detect = true\nname_server = dns.isp.example\n"
         "hosts_file\t%D/hosts\n",
         {"%F:3: unknown key \"name_sever\" (did you mean name_server?)",
          "%F:4: purge_time: \"48h\" is not a whole number; the daemon takes it as 48",
          "%F:5: ppp_detect: \"true\" is neither yes nor no; the daemon takes it as no",
          "%F:6: name_server: \"dns.isp.example\" is neither an IPv4 address in dotted-quad form nor an IPv6 address",
          "%F:7: a tab between key and value: the daemon reads \"hosts_file\\t%D/hosts\" as one word and ignores "
          "the line"},
         1},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = c.prefix ? "cache_file = %D/cache/nubrik.cache\nhosts_file = %D/hosts\n" : "";
        content += c.content == "%P" ? printout_of(expand(content)) : c.content;
        spit(dir_ / "nubrik.conf", expand(content));
        fs::permissions(dir_ / "nubrik.conf", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
        std::string expected;
        for (const std::string& line : c.report) expected += expand(line) + "\n";
        const check_result r = check_as_ordinary_user((dir_ / "nubrik.conf").string());
        EXPECT_EQ(r.report, expected);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(CheckConf, FileThatCannotBeReadIsReportedAlone) {
    const check_result r = check_as_ordinary_user((dir_ / "absent.conf").string());
    EXPECT_EQ(r.report, expand("%D/absent.conf: No such file or directory\n"));
    EXPECT_EQ(r.status, 1);
    const std::string overlong = "/" + std::string(300, 'p');
    const check_result r2 = check_as_ordinary_user(overlong);
    EXPECT_EQ(r2.report, overlong + ": a path of 256 characters or more, which the daemon refuses\n");
    EXPECT_EQ(r2.status, 1);
}

// The program: problems on stderr, the values in force on stdout in the -P format (the
// daemon's own printout of the same file), none with -q; FILE defaults to /etc/nubrik.conf.
TEST_F(CheckConf, ProgramPrintsTheValuesInForceAndExitsWithTheVerdict) {
    const std::string conf = (dir_ / "nubrik.conf").string();
    spit(conf, expand("cache_file = %D/cache/nubrik.cache\nhosts_file = %D/hosts\npurge_time = 48h\n"));
    const std::string daemon_printout = run_nubrik({"-c", conf, "-P"}, dir_.path()).out;
    ASSERT_NE(daemon_printout.find("purge_time = 48\n"), std::string::npos);

    const auto r = run_program(NUBRIK_CHECKCONF, {conf}, dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, conf + ":3: purge_time: \"48h\" is not a whole number; the daemon takes it as 48\n");
    EXPECT_EQ(r.out, daemon_printout);

    spit(conf, expand("cache_file = %D/cache/nubrik.cache\nhosts_file = %D/hosts\n"));
    const auto quiet = run_program(NUBRIK_CHECKCONF, {"-q", conf}, dir_.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    const auto usage = run_program(NUBRIK_CHECKCONF, {"a", "b"}, dir_.path());
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.err.find("usage : "), std::string::npos);
    if (!fs::exists("/etc/nubrik.conf")) {
        const auto fallback = run_program(NUBRIK_CHECKCONF, {"-q"}, dir_.path());
        EXPECT_EQ(fallback.status, 1);
        EXPECT_EQ(fallback.err, "/etc/nubrik.conf: No such file or directory\n");
    }
}

}  // namespace
