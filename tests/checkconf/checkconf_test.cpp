// The configuration checker: a table of {file content, expected report, exit status}, each
// case checked in a child process with the rights of an ordinary user (nobody, when the test
// runs as root), as the service's own user would run it; and the program itself.
#include <gtest/gtest.h>

#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <string>
#include <vector>

#include "checkconf/checkconf.h"
#include "conf/config.h"
#include "support/test_support.h"


namespace {

// Serves as user id and group id alike: the child passes it to setgid and setuid, and SetUp gives
// the cache directory to it with chown. The two uses have to agree, or the child could not write
// where the cases expect it to.
constexpr uid_t NOBODY = 65534;

// Works on its own copy of text and returns it. from must not be empty: an empty string is found
// at every position, so the loop would never end. The callers pass the two-character markers %F
// and %D.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself holds from is not
    // replaced again. With from "%D" and to "/tmp/x", the text "%D/a %D/b" matches at 0, and the
    // next search starts at 6.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// What one child left behind: its exit code and all it wrote to the pipe.
struct check_result {
    // Stays -1 when no pipe could be made, and is -1 too when the child was ended by a signal. An
    // exit code lies between 0 and 255, so -1 cannot be mistaken for one.
    int status = -1;
    std::string report;
};

// Runs body in a child that has given up root, so that the file checks see what an
// ordinary user sees; what body writes to the descriptor it is given comes back, with the
// child's exit status.
template <class Body>
check_result as_ordinary_user(Body body) {
    // fds[0] is the end the parent reads, fds[1] the one the child writes. Each process closes the
    // end it does not use.
    int fds[2];
    // Without a pipe there is nothing to run: the result keeps its default status of -1, which
    // matches no expected status, so the test fails instead of passing on an empty report.
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    // The child leaves through _exit on each path here, so it runs neither the exit handlers nor
    // the static destructors it inherited from the test program, and it does not return into the
    // test loop. _exit flushes no stdio buffers either, so a body that writes through a stream
    // must close or flush it itself.
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: setgroups and setgid need root's rights, so they come before setuid,
        // which gives those rights up for good. Without setgroups the child would keep root's
        // supplementary groups and might read files closed to an ordinary user. If a step fails
        // the child ends with 99 and checks nothing, since results obtained as root would mean
        // little. A test that is not run as root skips all three calls.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(99);
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end by now. While it held one open, read would
    // never see the end of the data, and the loop below would hang after the child had gone.
    check_result r;
    // The pipe is emptied before waitpid is called. In the other order, a report larger than the
    // pipe can hold would block the child in its write while the parent waited for it to exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // waitpid also collects the ended child, so that the many cases of the table do not leave
    // zombies behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit has an exit code. A child killed by a signal, as by a crash in the
    // checker, gives -1 and so fails the comparison with the expected status.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// conf_check(path), as the service's user runs it.
check_result check_as_ordinary_user(const std::string& path) {
    // Capturing path by reference is enough: the child works on its own copy of the parent's
    // memory, and the parent stays in this call until the child has ended.
    return as_ordinary_user([&](int fd) {
        // conf_check reports to a stdio stream, so the bare pipe descriptor is wrapped in one.
        std::FILE* report = ::fdopen(fd, "w");
        const int status = conf_check(path.c_str(), report, false);
        // Needed for the report to arrive: text written to a pipe stream sits in the stream's
        // buffer, and the _exit that follows would drop it. fclose writes it out and closes the
        // descriptor.
        std::fclose(report);
        // Becomes the child's exit code, and so the status the test compares.
        return status;
    });
}

// A copy of the daemon that the ordinary user can run wherever the build tree lies (a
// tree under /root, mode 0700, is out of its reach), removed when the test program ends.
const std::string& daemon_for_ordinary_user() {
    // The initializer runs once, at the first call, and later calls return the same path. That
    // first call has to be made in the parent: a child's copy of this variable is lost when the
    // child ends, and an ordinary user's child might not be able to read the binary in the build
    // tree.
    static const std::string path = [] {
        // The process id in the name keeps test programs that run at the same time out of each
        // other's directory.
        const fs::path dir = fs::temp_directory_path() / ("nubrik-checkconf-bin-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // Mode 0755 is set explicitly because the umask may have narrowed the mode at creation,
        // and the ordinary user must be able to search the directory to reach the file in it.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        const fs::path copy = dir / "nubrik";
        // overwrite_existing lets the copy succeed when an earlier process with the same id left
        // its file behind; without it copy_file would throw.
        fs::copy_file(NUBRIK_BINARY, copy, fs::copy_options::overwrite_existing);
        // The copy gets mode 0755 as well, whatever the build gave the original, so that a user
        // who is neither its owner nor in its group can execute it.
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // atexit takes a plain function pointer, so the lambda may capture nothing and has to
        // build the directory name anew. The expression must stay the same as the one for dir
        // above, or the directory would be left behind.
        std::atexit([] {
            // Selects the overload of remove_all that does not throw for file system errors. An
            // exception leaving an exit handler would end the program through std::terminate and
            // spoil the result of tests that had passed.
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("nubrik-checkconf-bin-" + std::to_string(::getpid())),
                           ignored);
        });
        return copy.string();
    }();
    return path;
}

// The daemon's own reading of the file, `nubrik -c path -P`, as the service's user.
check_result daemon_printout_as_ordinary_user(const std::string& path) {
    // Fetched before the fork, so that the copy is made once, by the parent with the parent's
    // rights. Inside the lambda the child would try to make it after giving up root.
    const std::string& binary = daemon_for_ordinary_user();
    // The pipe takes the place of standard output, which survives execl, so the printout ends up
    // in the report of the result.
    return as_ordinary_user([&](int fd) {
        ::dup2(fd, 1);
        // Standard error goes to /dev/null, so whatever the daemon writes there does not mix with
        // the printout or appear in the test's output.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 2);
        ::execl(binary.c_str(), binary.c_str(), "-c", path.c_str(), "-P", static_cast<char*>(nullptr));
        // Reached only when execl failed, because a successful execl does not return. 98 differs
        // from the 99 of a failed change of user, so the status tells the two apart.
        return 98;
    });
}

// Lays out the files and directories the cases refer to through %D. GoogleTest builds a new
// fixture object for each test, so each test starts with a scratch directory object of its own and
// may add files to it freely.
class CheckConf : public ::testing::Test {
protected:
    // Each entry made here stands for one condition a configured path can meet: a usable file, a
    // file with bad lines, a directory without write permission, an unreadable file and a writable
    // directory.
    void SetUp() override {
        // Readable and searchable for the ordinary user the checks run as.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        // A valid hosts file that the first lines of most cases point to. It doubles as the plain
        // file in the cases that name it as a directory or as a lease file.
        spit(dir_ / "hosts", "127.0.0.1 localhost\n");
        spit(dir_ / "deny", "# blocked\n0.0.0.0 ads.example\n0.0.0.0\nbad name\n");
        // Two leases in the ISC dhcpd format. The first is valid; the host name of the second
        // holds a blank, so it is the one the report calls no valid DNS name.
        spit(dir_ / "leases",
             "lease 192.168.1.10 {\n  ends never;\n  binding state active;\n  client-hostname \"laptop\";\n}\n"
             "lease 192.168.1.11 {\n  ends never;\n  binding state active;\n  client-hostname \"my pc\";\n}\n");
        fs::create_directory(dir_ / "ro");
        // Mode 0555: nobody may write, not even the owner. Root passes over permission bits, so
        // the "not writable" case depends on the child having given up root.
        fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        spit(dir_ / "secret", "127.0.0.1 localhost\n");
        // Mode 0600 for the owner alone. With the test running as root and the check as nobody,
        // opening the file fails with "Permission denied", as the unreadable hosts file case
        // expects.
        fs::permissions(dir_ / "secret", fs::perms::owner_read | fs::perms::owner_write);
        // A directory made by root would not be writable for the child, and each case that uses
        // the default cache line would then report it. So it is handed to the user the child turns
        // into.
        if (::geteuid() == 0) {
            fs::path cache_dir = dir_ / "cache";
            fs::create_directory(cache_dir);
            // A fatal failure in SetUp keeps GoogleTest from running the test body, so a failed
            // chown shows up as one clear error and not as a wrong report in case after case.
            ASSERT_EQ(::chown(cache_dir.c_str(), NOBODY, NOBODY), 0);
        } else {
            // Here the child keeps the test's own user, who owns the new directory, so no change
            // of owner is needed.
            fs::create_directory(dir_ / "cache");
        }
    }
    // Turns "%F:4: unknown key" into the path of nubrik.conf in the scratch directory followed by
    // ":4: unknown key". It serves file contents and expected lines alike, so both name the same
    // paths. %P is not replaced here: it stands for a whole content and is handled in the loop
    // over the cases.
    std::string expand(const std::string& text) const {
        return replace_all(replace_all(text, "%F", (dir_ / "nubrik.conf").string()), "%D", dir_.path().string());
    }

    scratch_dir dir_{"checkconf"};
};

// The -P printout after reading text, as the daemon writes it.
std::string printout_of(const std::string& text) {
    // Must be a writable array, not a pointer to a literal: mkstemp replaces the six X in place,
    // and path then holds the name of the file it created.
    char path[] = "/tmp/nubrik-checkconf-printout-XXXXXX";
    const int fd = ::mkstemp(path);
    // An empty string as the result means that no temporary file could be made.
    if (fd < 0) return "";
    ::close(fd);
    // mkstemp has already created the file, so its descriptor is not needed and the text is
    // written by name.
    spit(path, text);
    conf_load(path);
    ::unlink(path);
    ::testing::internal::CaptureStdout();
    // Prints what the conf_load above has set. The two share the configuration held in this
    // process, not the file, which is why the file can be removed before the printing.
    conf_print();
    // Pushes out text still waiting in the stdio buffer, so that it reaches the captured output
    // before that is read back.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// One row of the table. The same content is read twice, by the checker and by the daemon: report
// and status are what the checker must say, daemon is what the daemon must print. This ties each
// statement such as "the daemon takes it as 48" to what the daemon does.
struct check_case {
    // Shown by SCOPED_TRACE with a failure, and so the way to find the failing row.
    const char* name;
    std::string content;               // %D: the scratch directory
    std::vector<std::string> report;   // %F: the file, %D: the scratch directory
    // 1 as soon as the report holds a problem, 0 when it is empty or holds nothing but lines
    // marked as warnings.
    int status;
    std::vector<std::string> daemon;   // lines of the daemon's -P printout of the same file
    bool prefix = true;                // lines 1 to 3 put the cache and the hosts file into %D and
                                       // set name_server, unless the case sets them itself
};

// The three lines every case begins with; a key the case sets itself gets a comment line
// instead, so that the case's own lines are always 4 and on.
std::string prefix_for(const std::string& content) {
    // Looks for the key at the very start or right after a line end, with no regard to what
    // follows it. "hosts_file" followed by a tab therefore counts as set, which lets that case
    // show the daemon falling back to /etc/hosts. "name_sever" does not count as name_server, so
    // the usual upstream line stays in the file.
    const auto sets = [&](const std::string& key) {
        return content.starts_with(key) || content.find("\n" + key) != std::string::npos;
    };
    std::string out;
    // Without this line the built-in /var/cache/nubrik.cache would apply, and an ordinary user
    // gets a problem reported for its directory, as the case for the built-in path shows.
    out += sets("cache_file") ? "# cache_file: the case's\n" : "cache_file = %D/cache/nubrik.cache\n";
    out += sets("hosts_file") ? "# hosts_file: the case's\n" : "hosts_file = %D/hosts\n";
    out += sets("name_server") ? "# name_server: the case's\n" : "name_server = 198.18.0.53\n";
    return out;
}

TEST_F(CheckConf, ReportsExactlyWhatTheDaemonReadsOtherwise) {
    const std::string long_value(300, 'x');
    // The adjacent literals join into one report line. The 4 is the case's first line, after the
    // three lines that prefix_for puts in front.
    const std::string placeholder =
        "%F:4: warning: name_server is 9.9.9.9, the built-in placeholder (a public resolver): set your provider's "
        "name server";
    // Used by the cases that name %D/fifo. Nothing ever writes to it, so a blocking open for
    // reading would hang; that those cases finish at all is part of what they show.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
    fs::create_directory(dir_ / "logdir");
    // Line numbers in the reports count the three lines put in front, unless prefix is false. The
    // byte-order mark case needs that, since the mark must be the first bytes of the file. The NUL
    // case passes its length because a plain literal would end at the NUL: 15 characters, the NUL,
    // " junk" and the line end make 22, and the NUL stands at column 16. Where the daemon ignores
    // a line, the expected value is the one in force before it, such as 172800 for purge_time.
    const check_case cases[] = {
        // What is read as it is written.
        {"the printout of the defaults, with the paths of the case", "%P", {}, 0, {"name_server = 198.18.0.53"}},
        {"clean file", "ppp_detect = no\npurge_time 3600\ndebug_file=%D/cache/debug.log\n", {}, 0,
         {"ppp_detect = no", "purge_time = 3600", "debug_file = %D/cache/debug.log"}},
        {"key case and boolean case", "PPP_Detect = Yes\nPurge_Time 60\n", {}, 0,
         {"ppp_detect = yes", "purge_time = 60"}},
        {"CR LF line ends", "purge_time = 60\r\nppp_detect = no\r\n", {}, 0, {"purge_time = 60", "ppp_detect = no"}},
        {"trailing blanks", "ppp_detect = no  \npurge_time = 60 \n", {}, 0, {"ppp_detect = no", "purge_time = 60"}},
        {"a comment after the value", "ppp_detect = no   # permanent line\n", {}, 0, {"ppp_detect = no"}},
        {"boolean on", "ppp_detect = on\n", {}, 0, {"ppp_detect = yes"}},
        {"boolean off", "ppp_detect = off\n", {}, 0, {"ppp_detect = no"}},
        {"boolean 1", "ppp_detect = 1\n", {}, 0, {"ppp_detect = yes"}},
        {"boolean 0", "ppp_detect = 0\n", {}, 0, {"ppp_detect = no"}},
        {"boolean false", "ppp_detect = FALSE\n", {}, 0, {"ppp_detect = no"}},
        {"negative integer is a number", "purge_time = -5\n",
         {"%F:4: warning: purge_time -5: the next purge empties the cache"}, 0, {"purge_time = -5"}},
        {"a key given twice with the same value", "purge_time = 60\npurge_time 60\n", {}, 0, {"purge_time = 60"}},
        {"empty value where the value in force is empty, as the printout writes it",
         "debug_file = \ndhcp_lease_file =\n", {}, 0, {"debug_file = ", "dhcp_lease_file = "}},
        {"interfaces that exist", "interfaces = lo\n", {}, 0, {"interfaces = lo"}},
        {"a link file in a missing directory while the link is not tested", "ppp_detect = no\nppp_dev = %D/no/ppp0.pid\n",
         {}, 0, {"ppp_dev = %D/no/ppp0.pid"}},
        // Warnings: read as written, but worth a word; the check passes.
        {"the placeholder upstream", "name_server = 9.9.9.9\n", {placeholder}, 0, {"name_server = 9.9.9.9"}},
        {"purge time 0", "purge_time = 0\n", {"%F:4: warning: purge_time 0: the next purge empties the cache"}, 0,
         {"purge_time = 0"}},
        {"an interface that is not there now", "interfaces = lo,nosuch9\n",
         {"%F:4: warning: interfaces: no interface nosuch9 now; its subnets are served once it is there"}, 0,
         {"interfaces = lo,nosuch9"}},
        // Problems: the daemon reads the line otherwise than it says.
        {"misspelt key", "name_sever = 198.18.0.53\n",
         {"%F:4: unknown key \"name_sever\" (did you mean name_server?)"}, 1, {"name_server = 198.18.0.53"}},
        {"unknown key far from every name", "colour = blue\n", {"%F:4: unknown key \"colour\""}, 1, {}},
        {"integer with a unit", "purge_time = 48h\n",
         {"%F:4: purge_time: \"48h\" is not a whole number; the daemon takes it as 48"}, 1, {"purge_time = 48"}},
        {"integer without digits", "purge_time = two\n",
         {"%F:4: purge_time: \"two\" is not a whole number; the daemon takes it as 0"}, 1, {"purge_time = 0"}},
        {"integer clamped", "purge_time = 99999999999\n",
         {"%F:4: purge_time: 99999999999 is beyond the 32-bit range; the daemon takes it as 2147483647"}, 1,
         {"purge_time = 2147483647"}},
        {"boolean true", "ppp_detect = true\n", {"%F:4: ppp_detect: the daemon takes \"true\" as no"}, 1,
         {"ppp_detect = no"}},
        {"boolean that says neither", "ppp_detect = maybe\n",
         {"%F:4: ppp_detect: \"maybe\" is neither yes nor no; the daemon takes it as no"}, 1, {"ppp_detect = no"}},
        {"a quoted path", "ppp_dev = \"/var/run/ppp0.pid\"\n",
         {"%F:4: ppp_dev: the daemon keeps the quotes as part of the value: it uses \"/var/run/ppp0.pid\", quotes "
          "included"},
         1, {"ppp_dev = \"/var/run/ppp0.pid\""}},
        {"a quoted number", "purge_time = '60'\n",
         {"%F:4: purge_time: the daemon keeps the quotes as part of the value: it takes '60' as 0"}, 1,
         {"purge_time = 0"}},
        {"a quoted boolean", "ppp_detect = \"no\"\n",
         {"%F:4: ppp_detect: the daemon keeps the quotes as part of the value: it takes \"no\" as no"}, 1,
         {"ppp_detect = no"}},
        {"name server by name", "name_server = dns.isp.example\n",
         {"%F:4: name_server: \"dns.isp.example\" is neither an IPv4 address in dotted-quad form nor an IPv6 address"}, 1,
         {"name_server = dns.isp.example"}},
        {"name server of three parts", "name_server = 192.0.2\n",
         {"%F:4: name_server: \"192.0.2\" is neither an IPv4 address in dotted-quad form nor an IPv6 address"}, 1,
         {"name_server = 192.0.2"}},
        {"name server over IPv6 loopback: a loop", "name_server = ::1\n",
         {"%F:4: name_server: ::1 is an address of this machine: forwarding to it would loop, so the daemon "
          "refuses it and answers every miss with a server failure"},
         1, {"name_server = ::1"}},
        {"IPv6 name server", "name_server = 2001:db8::53\n", {}, 0, {"name_server = 2001:db8::53"}},
        {"link-local IPv6 name server with its interface", "name_server = fe80::1%lo\n", {}, 0,
         {"name_server = fe80::1%lo"}},
        {"link-local IPv6 name server on no interface", "name_server = fe80::1%nosuchif0\n",
         {"%F:4: name_server: \"fe80::1%nosuchif0\" is neither an IPv4 address in dotted-quad form nor an IPv6 "
          "address"},
         1, {"name_server = fe80::1%nosuchif0"}},
        {"interface behind a global IPv6 address", "name_server = 2001:db8::53%lo\n",
         {"%F:4: name_server: \"2001:db8::53%lo\" is neither an IPv4 address in dotted-quad form nor an IPv6 "
          "address"},
         1, {"name_server = 2001:db8::53%lo"}},
        {"a list of name servers", "name_server = 198.18.0.53,fd00::53,198.18.1.53\n", {}, 0,
         {"name_server = 198.18.0.53,fd00::53,198.18.1.53"}},
        {"a list with a name, a loop and a repeat in it",
         "name_server = 198.18.0.53,dns.isp.example,127.0.0.1,198.18.0.53\n",
         {"%F:4: name_server: \"dns.isp.example\" is neither an IPv4 address in dotted-quad form nor an IPv6 address",
          "%F:4: name_server: \"198.18.0.53\": given twice: asked at its first place only",
          "%F:4: name_server: 127.0.0.1 is an address of this machine: forwarding to it would loop, so the daemon "
          "refuses it and asks the others"},
         1, {"name_server = 198.18.0.53,dns.isp.example,127.0.0.1,198.18.0.53"}},
        {"blanks in the list: the daemon reads up to the first", "name_server = 198.18.0.53, 198.18.1.53\n",
         {"%F:4: name_server: the daemon ignores what follows the value: \"198.18.1.53\"",
          "%F:4: name_server: \"\": an empty item"},
         1, {"name_server = 198.18.0.53,"}},
        {"per-domain servers", "forward_zones = corp.example=198.18.5.1,198.18.5.2,fritz.box=198.18.6.1\n", {}, 0,
         {"forward_zones = corp.example=198.18.5.1,198.18.5.2,fritz.box=198.18.6.1"}},
        {"per-domain servers that cannot be used", "forward_zones = 198.18.5.9,corp..example=198.18.5.1,lan=127.0.0.1\n",
         {"%F:4: forward_zones: \"198.18.5.9\": a server before any domain",
          "%F:4: forward_zones: \"corp..example=198.18.5.1\": not a domain name",
          "%F:4: forward_zones: lan=127.0.0.1 is an address of this machine: forwarding to it would loop, so the "
          "daemon refuses it"},
         1, {"forward_zones = 198.18.5.9,corp..example=198.18.5.1,lan=127.0.0.1"}},
        {"a resolv file not there yet", "resolv_file = %D/ppp/resolv.conf\n",
         {"%F:4: warning: resolv_file %D/ppp/resolv.conf: not there now; name_server is used until it is"}, 0,
         {"resolv_file = %D/ppp/resolv.conf"}},
        {"a resolv file that is a FIFO", "resolv_file = %D/fifo\n",
         {"%F:4: resolv_file %D/fifo: a FIFO, not a regular file: the daemon cannot use it"}, 1,
         {"resolv_file = %D/fifo"}},
        {"an interface as the link", "ppp_dev = lo\n", {}, 0, {"ppp_dev = lo"}},
        {"an interface not there yet", "ppp_dev = nosuchppp0\n",
         {"%F:4: warning: ppp_dev: no interface nosuchppp0 now; the link counts as down until it is there, up and has "
          "an address"},
         0, {"ppp_dev = nosuchppp0"}},
        {"no interface can have the name", "ppp_dev = ppp0.pid-of-the-dialer\n",
         {"%F:4: ppp_dev: \"ppp0.pid-of-the-dialer\" holds no '/', so it names an interface, but no interface can "
          "have that name (at most 15 characters, no blank or ':'): the link never counts as up"},
         1, {"ppp_dev = ppp0.pid-of-the-dialer"}},
        // DNS over TLS: the address with a port, the certificate's name or a key's pin.
        {"TLS name server with a name", "name_server = 198.18.0.53@853#dns.test\n", {}, 0,
         {"name_server = 198.18.0.53@853#dns.test"}},
        {"TLS name server with a pin, its '=' taken for a separator",
         "name_server = 198.18.0.53^sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n", {}, 0,
         {"name_server = 198.18.0.53^sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"}},
        {"TLS name server with nothing to verify", "name_server = 198.18.0.53@853\n",
         {"%F:4: name_server: \"198.18.0.53@853\": a TLS upstream needs the name its certificate carries (#NAME) "
          "or the pin of its key (^sha256/BASE64)"},
         1, {"name_server = 198.18.0.53@853"}},
        {"TLS name server with a name that is none", "name_server = 198.18.0.53#dns..test\n",
         {"%F:4: name_server: \"198.18.0.53#dns..test\": the TLS name \"dns..test\" is no host name"}, 1,
         {"name_server = 198.18.0.53#dns..test"}},
        {"TLS name server by name", "name_server = dns.test#dns.test\n",
         {"%F:4: name_server: \"dns.test#dns.test\" is neither an IPv4 address in dotted-quad form nor an IPv6 "
          "address"},
         1, {"name_server = dns.test#dns.test"}},
        {"TLS name server on loopback: a loop", "name_server = 127.0.0.1#dns.test\n",
         {"%F:4: name_server: 127.0.0.1#dns.test is an address of this machine: forwarding to it would loop, so the "
          "daemon refuses it and answers every miss with a server failure"},
         1, {"name_server = 127.0.0.1#dns.test"}},
        {"a CA file that is not there", "tls_ca_file = %D/no/ca.pem\n",
         {"%F:4: tls_ca_file %D/no/ca.pem: No such file or directory: no TLS upstream can be verified, so none is "
          "asked"},
         1, {"tls_ca_file = %D/no/ca.pem"}},
        {"name server on loopback: a loop", "name_server = 127.0.0.1\n",
         {"%F:4: name_server: 127.0.0.1 is an address of this machine: forwarding to it would loop, so the daemon "
          "refuses it and answers every miss with a server failure"},
         1, {"name_server = 127.0.0.1"}},
        {"name server elsewhere on 127/8: a loop", "name_server = 127.3.2.1\n",
         {"%F:4: name_server: 127.3.2.1 is an address of this machine: forwarding to it would loop, so the daemon "
          "refuses it and answers every miss with a server failure"},
         1, {"name_server = 127.3.2.1"}},
        {"the unspecified IPv4 address: a loop", "name_server = 0.0.0.0\n",
         {"%F:4: name_server: 0.0.0.0 is an address of this machine: forwarding to it would loop, so the daemon "
          "refuses it and answers every miss with a server failure"},
         1, {"name_server = 0.0.0.0"}},
        {"the unspecified IPv6 address: a loop", "name_server = ::\n",
         {"%F:4: name_server: :: is an address of this machine: forwarding to it would loop, so the daemon "
          "refuses it and answers every miss with a server failure"},
         1, {"name_server = ::"}},
        {"IPv4-mapped loopback: a loop", "name_server = ::ffff:127.0.0.1\n",
         {"%F:4: name_server: ::ffff:127.0.0.1 is an address of this machine: forwarding to it would loop, so the daemon "
          "refuses it and answers every miss with a server failure"},
         1, {"name_server = ::ffff:127.0.0.1"}},
        {"IPv4-mapped unspecified address: a loop", "name_server = ::ffff:0.0.0.0\n",
         {"%F:4: name_server: ::ffff:0.0.0.0 is an address of this machine: forwarding to it would loop, so the daemon "
          "refuses it and answers every miss with a server failure"},
         1, {"name_server = ::ffff:0.0.0.0"}},
        {"IPv4-mapped address elsewhere", "name_server = ::ffff:198.18.0.53\n", {}, 0, {"name_server = ::ffff:198.18.0.53"}},
        {"a key given twice with different values", "purge_time = 60\npurge_time = 120\n",
         {"%F:5: purge_time is given twice: line 4 sets 60, line 5 sets 120; the daemon uses line 5's 120"}, 1,
         {"purge_time = 120"}},
        {"the last setting of a key is the one checked", "cache_file = %D/missing/a\ncache_file = %D/cache/b\n",
         {"%F:5: cache_file is given twice: line 4 sets %D/missing/a, line 5 sets %D/cache/b; the daemon uses line "
          "5's %D/cache/b"},
         1, {"cache_file = %D/cache/b"}},
        {"a NUL byte", std::string("purge_time = 60\0 junk\n", 22),
         {"%F:4: a NUL byte at column 16: the daemon reads the line only up to it"}, 1, {"purge_time = 60"}},
        {"a byte-order mark",
         "\xEF\xBB\xBFppp_detect = no\ncache_file = %D/cache/nubrik.cache\nhosts_file = %D/hosts\n"
         "name_server = 198.18.0.53\n",
         {"%F:1: a byte-order mark (bytes EF BB BF) starts the file: the daemon reads \"\357\273\277ppp_detect\" "
          "as the first key, an unknown one, and ignores the line"},
         1, {"ppp_detect = yes"}, false},
        {"tab between key and value", "purge_time\t60\n",
         {"%F:4: a tab between key and value: the daemon reads \"purge_time\\t60\" as one word and ignores the line"},
         1, {"purge_time = 172800"}},
        {"tab, then a separator", "purge_time\t60 = 5\n",
         {"%F:4: a tab between key and value: the daemon reads \"purge_time\\t60\" as one word, an unknown key"}, 1,
         {"purge_time = 172800"}},
        {"key without value", "\nhosts_file\n",
         {"%F:5: hosts_file has no value: the daemon ignores the line and keeps /etc/hosts"}, 1,
         {"hosts_file = /etc/hosts"}},
        {"integer key without value", "purge_time =\n",
         {"%F:4: purge_time has no value: the daemon ignores the line and keeps 172800"}, 1,
         {"purge_time = 172800"}},
        {"empty value after a line that set one", "debug_file = %D/cache/debug.log\ndebug_file =\n",
         {"%F:5: debug_file has no value: the daemon ignores the line and keeps %D/cache/debug.log"}, 1,
         {"debug_file = %D/cache/debug.log"}},
        {"unknown key without value", "name_sever\n", {"%F:4: unknown key \"name_sever\" (did you mean name_server?)"},
         1, {}},
        {"comment marker after a blank", " # the upstream\n",
         {"%F:4: '#' starts a comment only in the first column: the daemon reads \"#\" as a key"}, 1, {}},
        {"words after the value", "dhcp_lease_file = /var/lib/dhcp/leases the server's\n",
         {"%F:4: dhcp_lease_file: the daemon ignores what follows the value: \"the server's\""}, 1,
         {"dhcp_lease_file = /var/lib/dhcp/leases"}},
        {"line read in two pieces", "deny_file = " + long_value + "\n",
         {"%F:4: line of 255 characters or more: the daemon reads the rest as a line of its own",
          "%F:4: unknown key \"" + std::string(300 - (255 - 12), 'x') + "\"",
          "%F:4: warning: deny_file " + std::string(255 - 12, 'x') + ": No such file or directory: nothing is blocked"},
         1, {"deny_file = " + std::string(255 - 12, 'x')}},
        {"cache directory missing", "cache_file = %D/missing/nubrik.cache\n",
         {"%F:4: cache_file %D/missing/nubrik.cache: directory %D/missing: No such file or directory"}, 1,
         {"cache_file = %D/missing/nubrik.cache"}},
        {"cache directory not writable", "cache_file = %D/ro/nubrik.cache\n",
         {"%F:4: cache_file %D/ro/nubrik.cache: directory %D/ro is not writable: Permission denied"}, 1,
         {"cache_file = %D/ro/nubrik.cache"}},
        {"cache directory is a file", "cache_file = %D/hosts/nubrik.cache\n",
         {"%F:4: cache_file %D/hosts/nubrik.cache: directory %D/hosts: Not a directory"}, 1,
         {"cache_file = %D/hosts/nubrik.cache"}},
        {"cache file is a directory", "cache_file = %D/cache/\n",
         {"%F:4: cache_file %D/cache/: a directory, not a regular file: the daemon cannot use it"}, 1,
         {"cache_file = %D/cache/"}},
        {"cache file is a FIFO", "cache_file = %D/fifo\n",
         {"%F:4: cache_file %D/fifo: a FIFO, not a regular file: the daemon cannot use it"}, 1,
         {"cache_file = %D/fifo"}},
        {"cache file is a device", "cache_file = /dev/zero\n",
         {"%F:4: cache_file /dev/zero: a device, not a regular file: the daemon cannot use it"}, 1,
         {"cache_file = /dev/zero"}},
        {"debug log directory missing", "debug_file = %D/log/debug.log\n",
         {"%F:4: debug_file %D/log/debug.log: directory %D/log: No such file or directory"}, 1,
         {"debug_file = %D/log/debug.log"}},
        {"debug log is a directory", "debug_file = %D/cache\n",
         {"%F:4: debug_file %D/cache: a directory, not a regular file: the daemon cannot use it"}, 1,
         {"debug_file = %D/cache"}},
        {"debug log is a FIFO", "debug_file = %D/fifo\n",
         {"%F:4: debug_file %D/fifo: a FIFO, not a regular file: the daemon cannot use it"}, 1,
         {"debug_file = %D/fifo"}},
        {"hosts file missing: the daemon does without it", "hosts_file = %D/nohosts\n",
         {"%F:4: warning: hosts_file %D/nohosts: No such file or directory: no names from a hosts file"}, 0,
         {"hosts_file = %D/nohosts"}},
        {"deny and lease files missing", "deny_file = %D/nodeny\ndhcp_lease_file = %D/noleases\n",
         {"%F:4: warning: deny_file %D/nodeny: No such file or directory: nothing is blocked",
          "%F:5: warning: dhcp_lease_file %D/noleases: No such file or directory: no leases until the DHCP server "
          "writes it"},
         0, {"deny_file = %D/nodeny", "dhcp_lease_file = %D/noleases"}},
        {"deny file with invalid lines, lease file with an invalid name and one of no format",
         "deny_file = %D/deny\ndhcp_lease_file = %D/leases\n",
         {"%F:4: warning: deny_file %D/deny: 2 lines give no name and are skipped (the first: line 3)",
          "%F:5: warning: dhcp_lease_file %D/leases: lease host name \"my pc\" is no valid DNS name: skipped"},
         0, {"deny_file = %D/deny"}},
        {"lease file of no known format", "dhcp_lease_file = %D/hosts\n",
         {"%F:4: warning: dhcp_lease_file %D/hosts: no leases in a format the daemon reads (ISC dhcpd, dnsmasq, Kea "
          "CSV)"},
         0, {"dhcp_lease_file = %D/hosts"}},
        {"a domain with a bad character", "domain = l*n\n",
         {"%F:4: domain: \"l*n\" is no DNS name (labels of letters, digits and '-' between dots): the daemon uses no "
          "domain"},
         1, {"domain = l*n"}},
        {"a domain", "domain = .Lan.\n", {}, 0, {"domain = .Lan."}},
        {"hosts file unreadable", "hosts_file = %D/secret\n", {"%F:4: hosts_file %D/secret: Permission denied"}, 1,
         {"hosts_file = %D/secret"}},
        {"hosts file is a device", "hosts_file = /dev/zero\n",
         {"%F:4: hosts_file /dev/zero: a device, not a regular file: the daemon cannot use it"}, 1,
         {"hosts_file = /dev/zero"}},
        {"hosts file is a FIFO", "hosts_file = %D/fifo\n",
         {"%F:4: hosts_file %D/fifo: a FIFO, not a regular file: the daemon cannot use it"}, 1,
         {"hosts_file = %D/fifo"}},
        {"link file in a directory that does not exist", "ppp_dev = %D/no/ppp0.pid\n",
         {"%F:4: ppp_dev %D/no/ppp0.pid: directory %D/no: No such file or directory: the link never counts as up"},
         1, {"ppp_dev = %D/no/ppp0.pid"}},
        {"link file is a directory", "ppp_dev = %D/cache\n",
         {"%F:4: ppp_dev %D/cache: a directory, not a regular file: the link counts as up whenever it opens"}, 1,
         {"ppp_dev = %D/cache"}},
        {"link file is a FIFO", "ppp_dev = %D/fifo\n",
         {"%F:4: ppp_dev %D/fifo: a FIFO, not a regular file: the link counts as up whenever it opens"}, 1,
         {"ppp_dev = %D/fifo"}},
        {"interfaces with an empty name", "interfaces = lo,\n", {"%F:4: interfaces: an empty name between commas"}, 1,
         {"interfaces = lo,"}},
        {"built-in cache path outside the service's directories", "hosts_file = %D/hosts\nname_server = 198.18.0.53\n",
         {"%F: cache_file /var/cache/nubrik.cache (the built-in default): directory /var/cache is not writable: "
          "Permission denied"},
         1, {"cache_file = /var/cache/nubrik.cache"}, false},
        {"every mistake of a hand-written file, in line order",
         "name_sever = 198.18.0.53\npurge_time = 48h\nppp_detect = true\nname_server = dns.isp.example\n"
         "hosts_file\t%D/hosts\n",
         {"%F:4: unknown key \"name_sever\" (did you mean name_server?)",
          "%F:5: purge_time: \"48h\" is not a whole number; the daemon takes it as 48",
          "%F:6: ppp_detect: the daemon takes \"true\" as no",
          "%F:7: name_server: \"dns.isp.example\" is neither an IPv4 address in dotted-quad form nor an IPv6 address",
          "%F:8: a tab between key and value: the daemon reads \"hosts_file\\t%D/hosts\" as one word and ignores "
          "the line"},
         1, {"purge_time = 48", "ppp_detect = no", "name_server = dns.isp.example", "hosts_file = /etc/hosts"}},
    };
    // The cases run in order in one scratch directory and each overwrites nubrik.conf, so a case
    // may rely on what SetUp and the lines above made, but not on another case.
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        // For a case without the prefix the content is the whole file, and line numbers count from
        // its own first line.
        std::string content = c.prefix ? prefix_for(c.content) : "";
        // For "%P" the file becomes the three lines followed by the full printout those lines lead
        // to. Each of the three keys is then given twice with the same value, and the empty report
        // expected shows two things: the printout can be read back as a configuration, and equal
        // repeats are no problem.
        content += c.content == "%P" ? printout_of(expand(content)) : c.content;
        spit(dir_ / "nubrik.conf", expand(content));
        // Mode 0644, whatever the umask, so that the child can read a file that belongs to root.
        fs::permissions(dir_ / "nubrik.conf", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
        std::string expected;
        // Joined into one string with a line end after each line, so the comparison below also
        // catches a missing line, an extra one and a wrong order. No expected lines means that the
        // checker must write nothing.
        for (const std::string& line : c.report) expected += expand(line) + "\n";
        const check_result r = check_as_ordinary_user((dir_ / "nubrik.conf").string());
        // EXPECT and not ASSERT, so a failing case does not keep the rest of the table from
        // running.
        EXPECT_EQ(r.report, expected);
        EXPECT_EQ(r.status, c.status);
        // The daemon's own reading beside it: the values the report names are the ones it uses.
        const check_result printout = daemon_printout_as_ordinary_user((dir_ / "nubrik.conf").string());
        // The daemon prints its values and exits with 0 even for files the checker rejects: it
        // runs on what it could read. A 98 or 99 here would mean that it was not started at all.
        EXPECT_EQ(printout.status, 0);
        // Each line is searched with a line end on both sides, so it must match as a whole:
        // "purge_time = 60" is not found in "purge_time = 600", and the blank at the end of
        // "debug_file = " counts too.
        for (const std::string& line : c.daemon)
            EXPECT_NE(printout.report.find("\n" + expand(line) + "\n"), std::string::npos)
                << "the daemon does not read " << expand(line);
    }
}

// When the file itself is unusable, the report is one line about it, without a line number, and
// the status is 1. The values that would then apply are not checked as well, so no further
// messages follow.
TEST_F(CheckConf, FileThatCannotBeReadIsReportedAlone) {
    const check_result r = check_as_ordinary_user((dir_ / "absent.conf").string());
    EXPECT_EQ(r.report, expand("%D/absent.conf: No such file or directory\n"));
    EXPECT_EQ(r.status, 1);
    // 301 characters with the slash, beyond the limit of 256. The file need not exist, because the
    // message is about the length and not about a missing file.
    const std::string overlong = "/" + std::string(300, 'p');
    const check_result r2 = check_as_ordinary_user(overlong);
    EXPECT_EQ(r2.report, overlong + ": a path of 256 characters or more, which the daemon refuses\n");
    EXPECT_EQ(r2.status, 1);

    // A directory, an unreadable file and a FIFO as the configuration, each beside the
    // daemon's reading of it: the built-in defaults (and a FIFO does not stop either).
    spit(dir_ / "unreadable.conf", "purge_time = 60\n");
    // Mode 0600, so that nobody cannot open it. The 60 inside differs from the built-in value,
    // which lets the printout show whether the file was read.
    fs::permissions(dir_ / "unreadable.conf", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::mkfifo((dir_ / "fifo.conf").c_str(), 0666), 0);
    // path is used as it stands, while report is expanded in the loop. The messages start with %D
    // and not %F because none of these files is nubrik.conf.
    const struct {
        std::string path, report;
    } unusable[] = {
        {dir_.path().string(), "%D: a directory, not a regular file: the daemon cannot read it and runs on the "
                               "built-in defaults\n"},
        {(dir_ / "unreadable.conf").string(), "%D/unreadable.conf: Permission denied\n"},
        {(dir_ / "fifo.conf").string(), "%D/fifo.conf: a FIFO, not a regular file: the daemon cannot read it and runs "
                                        "on the built-in defaults\n"},
    };
    // The checker and the daemon get the same path, so the claim that the daemon runs on the
    // built-in defaults is tested against the daemon itself.
    for (const auto& c : unusable) {
        SCOPED_TRACE(c.path);
        const check_result r3 = check_as_ordinary_user(c.path);
        EXPECT_EQ(r3.report, expand(c.report));
        EXPECT_EQ(r3.status, 1);
        const check_result printout = daemon_printout_as_ordinary_user(c.path);
        // 172800 is the built-in purge_time. For unreadable.conf a 60 here would mean that the
        // daemon had read the file after all.
        EXPECT_NE(printout.report.find("\npurge_time = 172800\n"), std::string::npos);
    }
}

// The packaged configuration before the first start of a fresh install: the directories the
// unit makes at start are not there yet, and are not reported; the placeholder upstream is
// a warning only.
TEST_F(CheckConf, PackagedFilePassesOnAFreshInstall) {
    // Where one of the directories exists, the machine is no longer in the state before a first
    // start, and the checks below would not show how missing directories are treated. So the test
    // is skipped there.
    if (fs::exists("/var/cache/nubrik") || fs::exists("/var/log/nubrik"))
        GTEST_SKIP() << "the service's directories exist here already";
    const std::string packaged = std::string(NUBRIK_SOURCE_DIR) + "/tests/conf/golden/packaged.ok";
    std::string text = slurp(packaged);
    // Adds a log path in the second directory the unit makes, so that both directories are covered
    // by the checks below.
    text += "debug_file = /var/log/nubrik/debug.log\n";
    spit(dir_ / "nubrik.conf", text);
    const check_result r = check_as_ordinary_user((dir_ / "nubrik.conf").string());
    // The placeholder warning is expected in the report and still leaves the status at 0, as
    // warnings do.
    EXPECT_EQ(r.status, 0);
    // Searches for a part of the text instead of comparing the whole report, so that other
    // warnings, which may depend on the machine, do not fail the test. The report is added to the
    // failure message for that reason.
    EXPECT_NE(r.report.find("warning: name_server is 9.9.9.9, the built-in placeholder"), std::string::npos)
        << r.report;
    // Neither directory exists at this point, so a mention of its path would mean that the checker
    // had complained about something the service's start will create.
    EXPECT_EQ(r.report.find("/var/cache/nubrik"), std::string::npos) << r.report;
    EXPECT_EQ(r.report.find("/var/log/nubrik"), std::string::npos) << r.report;
    // The unit still makes both directories.
    const std::string unit = slurp(std::string(NUBRIK_SOURCE_DIR) + "/packaging/nubrik.service");
    // Keeping quiet about the missing directories is right only as long as systemd creates them:
    // CacheDirectory=nubrik gives /var/cache/nubrik and LogsDirectory=nubrik gives
    // /var/log/nubrik. If the unit loses one of these lines, this test fails and the exception in
    // the checker has to be looked at again.
    EXPECT_NE(unit.find("\nCacheDirectory=nubrik\n"), std::string::npos);
    EXPECT_NE(unit.find("\nLogsDirectory=nubrik\n"), std::string::npos);
}

// The program: problems on stderr, the values in force on stdout in the -P format (the
// daemon's own printout of the same file), none with -q; FILE defaults to /etc/nubrik.conf.
TEST_F(CheckConf, ProgramPrintsTheValuesInForceAndExitsWithTheVerdict) {
    const std::string conf = (dir_ / "nubrik.conf").string();
    spit(conf, expand("cache_file = %D/cache/nubrik.cache\nhosts_file = %D/hosts\npurge_time = 48h\n"
                      "name_server = 198.18.0.53\n"));
    // Taken from the daemon for the same file, as the reference for the checker's stdout. The test
    // therefore needs no list of keys and defaults of its own.
    const std::string daemon_printout = run_nubrik({"-c", conf, "-P"}, dir_.path()).out;
    // Makes sure that the reference holds real values. If the daemon had printed nothing, a
    // checker that printed nothing would pass the comparison further down.
    ASSERT_NE(daemon_printout.find("purge_time = 48\n"), std::string::npos);

    const auto r = run_program(NUBRIK_CHECKCONF, {conf}, dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, conf + ":3: purge_time: \"48h\" is not a whole number; the daemon takes it as 48\n");
    // The values are printed even though the file has a problem, and purge_time appears as the 48
    // the daemon uses, not as the "48h" in the file.
    EXPECT_EQ(r.out, daemon_printout);

    // The same file without its faulty line, so that there is nothing to report.
    spit(conf, expand("cache_file = %D/cache/nubrik.cache\nhosts_file = %D/hosts\nname_server = 198.18.0.53\n"));
    // With -q and no problem both streams stay empty and the verdict is in the exit status alone,
    // which suits use in scripts.
    const auto quiet = run_program(NUBRIK_CHECKCONF, {"-q", conf}, dir_.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    // More than one FILE is a usage error. It also ends with 1, so the status alone does not tell
    // it from a file with problems; the text on stderr does.
    const auto usage = run_program(NUBRIK_CHECKCONF, {"a", "b"}, dir_.path());
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.err.find("usage : "), std::string::npos);
    // What the program says about the default path can be predicted only while no such file
    // exists. On a machine that has one, this part is left out.
    if (!fs::exists("/etc/nubrik.conf")) {
        const auto fallback = run_program(NUBRIK_CHECKCONF, {"-q"}, dir_.path());
        EXPECT_EQ(fallback.status, 1);
        // The path in the message proves which file was tried when none was given, and the message
        // still comes out with -q.
        EXPECT_EQ(fallback.err, "/etc/nubrik.conf: No such file or directory\n");
    }
}

}  // namespace
