// The store's append: creation, duplicates, refused texts, torn last lines, write errors.
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>

#include "cache_test_util.h"
#include "dns/dns_message.h"

namespace cache_test {
namespace {

using AppendTest = CacheTest;

// "name ip <time>\n" with a time between the two bounds.
void expect_entry(const std::string& line, const std::string& name, const std::string& ip, long from, long to) {
    // The ASSERT checks here leave only this helper; the calling test goes on after a failure.
    const std::string head = name + " " + ip + " ";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    const std::string time = line.substr(head.size(), line.size() - head.size() - 1);
    ASSERT_FALSE(time.empty());
    // Digits only, so std::stol below can meet neither a sign nor a space, nor throw for text that
    // is no number.
    ASSERT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_GE(std::stol(time), from);
    EXPECT_LE(std::stol(time), to);
}

TEST_F(AppendTest, CreatesTheFileWithOneEntry) {
    // Reading the clock before and after gives bounds that hold even if the second changes during
    // the append.
    const long from = std::time(nullptr);
    append("alpha.example", "192.0.2.7");
    const long to = std::time(nullptr);
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 1u);
    expect_entry(lines[0], "alpha.example", "192.0.2.7", from, to);
    // Checked before the lookup, because a lookup writes a log line of its own.
    EXPECT_TRUE(take_log().empty());  // a successful append logs nothing
    char ip[DNS_IP_SIZE];
    EXPECT_EQ(lookup_name("alpha.example", ip), 1);
    EXPECT_STREQ(ip, "192.0.2.7");
}

// A final dot is no part of a name: an entry given for "beta.example." is written as
// "beta.example" and found under either form, once (the second append finds it present).
TEST_F(AppendTest, NameWithAFinalDotIsWrittenAndFoundWithout) {
    append("beta.example.", "192.0.2.8");
    append("beta.example", "192.0.2.9");
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 1u) << cache();
    EXPECT_EQ(lines[0].rfind("beta.example 192.0.2.8 ", 0), 0u) << lines[0];
    for (const char* name : {"beta.example.", "beta.example", "BETA.example."}) {
        SCOPED_TRACE(name);
        char ip[DNS_IP_SIZE];
        EXPECT_EQ(lookup_name(name, ip), 1);
        EXPECT_STREQ(ip, "192.0.2.8");
    }
}

TEST_F(AppendTest, NameAlreadyPresentInAnyCaseWritesNothing) {
    const std::string before = "Alpha.Example 192.0.2.1 5\nhost 192.0.2.2 0\n";
    for (const char* name : {"alpha.example", "ALPHA.EXAMPLE", "HOST"}) {
        SCOPED_TRACE(name);
        // Written anew for each name, so that one failing case does not spoil the next.
        write_file(cache_, before);
        append(name, "198.51.100.1");
        // Comparing the whole file also shows that the stored address and time are not updated.
        EXPECT_EQ(cache(), before);
    }
    // A different name goes to the end, after every earlier line.
    append("beta.example", "198.51.100.2");
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 3u);
    expect_entry(lines[2], "beta.example", "198.51.100.2", 0, std::time(nullptr));
}

TEST_F(AppendTest, RefusesTextsTheLineFormatCannotCarry) {
    struct Case {
        const char* what;
        std::string name, ip;
    } cases[] = {
        {"empty name", "", "192.0.2.1"},
        {"empty address", "a.example", ""},
        {"space in name", "evil 192.0.2.66", "192.0.2.1"},
        {"tab in name", "a\tb", "192.0.2.1"},
        {"LF in name", "x\nforged.example 192.0.2.66 9999999999", "192.0.2.1"},
        {"CR in name", "a\rb", "192.0.2.1"},
        {"control byte in name", "a\x01", "192.0.2.1"},
        {"DEL in name", "a\x7f", "192.0.2.1"},
        {"space in address", "a.example", "192.0.2.1 0"},
        {"LF in address", "a.example", "192.0.2.1\n"},
        {"over-long entry", std::string(CACHE_LINE_LIMIT - 14, 'n'), "192.0.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        append(c.name.c_str(), c.ip.c_str());
        EXPECT_FALSE(fs::exists(cache_));
        const std::vector<std::string> log = take_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].rfind("Not caching: ", 0), 0u) << log[0];
    }
    // The refused texts stand in the log line escaped: it stays one line.
    append("x\nforged", "192.0.2.1 0");
    EXPECT_EQ(take_log(), (std::vector<std::string>{"Not caching: name or address is empty or holds a space or control "
                                                    "character: x\\010forged 192.0.2.1\\0320\n"}));
    const std::string long_address(CACHE_LINE_LIMIT, '1');
    append("n\xC3\xA9", long_address.c_str());
    EXPECT_EQ(take_log(), (std::vector<std::string>{"Not caching: the entry would be longer than " +
                                                    std::to_string(CACHE_LINE_LIMIT) + " characters: n\\195\\169\n"}));
    // Bytes from 0x80 up are ordinary name bytes.
    append("caf\xC3\xA9.example", "192.0.2.1");
    EXPECT_EQ(lines_of(cache()).size(), 1u);
}

TEST_F(AppendTest, LongestNameReadsBack) {
    // The longest name a question carries (254 characters of text) fits a line.
    const std::string name(DNS_NAME_SIZE - 1, 'm');
    append(name.c_str(), "192.0.2.1");
    char ip[DNS_IP_SIZE];
    EXPECT_EQ(lookup_name(name.c_str(), ip), 1);
    char found[DNS_NAME_SIZE];
    EXPECT_EQ(lookup_ip("192.0.2.1", found), 1);
    EXPECT_EQ(std::string(found), name);
}

TEST_F(AppendTest, UnopenableFileIsLoggedWithoutLineEnd) {
    const std::string path = (dir_ / "missing" / "cache").string();
    set(config.cache_file, path);
    append("a.example", "192.0.2.1");
    char ip[DNS_IP_SIZE];
    // Run only for its log line, which shows where the unfinished message ends.
    lookup_name("next", ip);
    // The message has no line end: the next log line follows on the same line.
    EXPECT_EQ(read_file(log_), prefix_ + "Could not open cache file '" + path + "' for writing" + prefix_ +
                                   "cache_lookup_name(next)\n");
    // The missing directory is not created either.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(AppendTest, TornLastLineNeverGluesOntoTheEntry) {
    struct Case {
        const char* what;
        std::string before;
        std::string kept;  // what stays of before
    } cases[] = {
        {"ends in LF", "a 192.0.2.1 5\n", "a 192.0.2.1 5\n"},
        {"cut in the address", "a 192.0.2.1 5\ntorn 192.0", "a 192.0.2.1 5\n"},
        {"cut in the name", "a 192.0.2.1 5\nto", "a 192.0.2.1 5\n"},
        {"cut after the address", "a 192.0.2.1 5\ntorn 192.0.2.9 ", "a 192.0.2.1 5\n"},
        {"cut in the time: completed", "a 192.0.2.1 5\ntorn 192.0.2.9 17", "a 192.0.2.1 5\ntorn 192.0.2.9 17\n"},
        {"CR LF file", "a 192.0.2.1 5\r\n", "a 192.0.2.1 5\r\n"},
        {"hand-written without LF", "hand 192.0.2.8 0", "hand 192.0.2.8 0\n"},
        {"only a torn line", "torn 19", ""},
        {"over-long torn line", std::string(CACHE_LINE_LIMIT + 50, 'x'), std::string(CACHE_LINE_LIMIT + 50, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, c.before);
        append("fresh", "192.0.2.99");
        const std::string after = cache();
        EXPECT_EQ(after.substr(0, c.kept.size()), c.kept);
        const std::vector<std::string> added = lines_of(after.substr(std::min(after.size(), c.kept.size())));
        ASSERT_EQ(added.size(), 1u);
        expect_entry(added[0], "fresh", "192.0.2.99", 0, std::time(nullptr));
    }
}

TEST_F(AppendTest, ShortWriteIsUndone) {
    const std::string before = "a 192.0.2.1 5\n";
    // Runs in a child process, so the file size limit and the ignored signal do not reach the
    // other tests.
    write_file(cache_, before);
    // Room for a few bytes only: the entry cannot be written whole.
    const int status = in_child([&] {
        // By default this signal ends the process when a write passes the limit; ignored, the
        // write fails and append has to deal with it.
        std::signal(SIGXFSZ, SIG_IGN);
        // The file holds 14 bytes, so the limit is 20 and at most 6 bytes of the new entry can be
        // written.
        const rlimit limit{before.size() + 6, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        append("new.example", "192.0.2.2");
    });
    // A status other than 0 also shows that the limit could not be set, which the child reports
    // with exit code 2.
    EXPECT_EQ(status, 0);
    // The bytes that did fit must be gone again, leaving the earlier entry untouched.
    EXPECT_EQ(cache(), before);
}

}  // namespace
}  // namespace cache_test
