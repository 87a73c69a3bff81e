// Batches: lookups and appends that share one cache_batch, up to the store's end of it,
// see each other, the appends reach the file in one write, a failed write is logged and forgotten,
// and changes made to the file by hand count from the next batch.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <csignal>
#include <cstring>
#include <string>

#include "cache_test_util.h"
#include "dns/dns_message.h"

namespace cache_test {
namespace {

using BatchTest = CacheTest;

// Calls of write() on descriptors other than the standard streams, which is how the store
// writes its appends. Counted here rather than from the kernel's figure for the whole
// process (/proc/self/io), which also counts the sanitizers' own raw writes to their
// check pipes and so is not this code's count in a sanitizer build.
std::atomic<long> file_writes{0};
long write_calls() { return file_writes.load(); }

}  // namespace
}  // namespace cache_test

// Stands in for the C library's write() in this test program: counts, then makes the same
// system call.
extern "C" ssize_t write(int fd, const void* data, std::size_t size) {
    if (fd > 2) ++cache_test::file_writes;
    return ::syscall(SYS_write, fd, data, size);
}

namespace cache_test {
namespace {

// "name ip <digits>\n"?
bool is_entry(const std::string& line, const std::string& name, const std::string& ip) {
    const std::string head = name + " " + ip + " ";
    return line.rfind(head, 0) == 0 && line.size() > head.size() + 1 && line.back() == '\n' &&
           line.find_first_not_of("0123456789", head.size()) == line.size() - 1;
}

TEST_F(BatchTest, LookupsSeeTheAppendsOfTheirBatch) {
    const std::string before = "host.lan 192.0.2.1 0\n";
    write_file(cache_, before);
    begin_batch();
    EXPECT_EQ(by_name("new.example"), (answer{0, ""}));
    append("new.example", "198.18.0.1");
    append("other.example", "198.18.0.2");
    EXPECT_EQ(by_name("NEW.example"), (answer{1, "198.18.0.1"}));
    EXPECT_EQ(by_address("198.18.0.2"), (answer{1, "other.example"}));
    EXPECT_EQ(by_name("host.lan"), (answer{1, "192.0.2.1"}));
    EXPECT_EQ(cache(), before);  // collected, not written yet
    end_batch();
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(is_entry(lines[1], "new.example", "198.18.0.1")) << lines[1];
    EXPECT_TRUE(is_entry(lines[2], "other.example", "198.18.0.2")) << lines[2];
    EXPECT_EQ(by_name("new.example"), (answer{1, "198.18.0.1"}));
    EXPECT_EQ(by_address("198.18.0.1"), (answer{1, "new.example"}));
}

TEST_F(BatchTest, DuplicateRuleCoversTheBatch) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> appends;
        std::vector<std::pair<std::string, std::string>> written;
    } cases[] = {
        {"same name twice", {{"dup.example", "198.18.0.1"}, {"dup.example", "198.18.0.2"}}, {{"dup.example", "198.18.0.1"}}},
        {"other letter case", {{"Dup.Example", "198.18.0.1"}, {"DUP.EXAMPLE", "198.18.0.2"}}, {{"Dup.Example", "198.18.0.1"}}},
        {"already in the file", {{"HOST.lan", "198.18.0.1"}}, {}},
        {"two names, one address",
         {{"a.example", "198.18.0.1"}, {"b.example", "198.18.0.1"}, {"A.example", "198.18.0.3"}},
         {{"a.example", "198.18.0.1"}, {"b.example", "198.18.0.1"}}},
    };
    const std::string before = "host.lan 192.0.2.1 0\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, before);
        begin_batch();
        for (const auto& [name, ip] : c.appends) append(name.c_str(), ip.c_str());
        // Within the batch, the first append of a name answers.
        if (!c.written.empty()) {
            EXPECT_EQ(by_name(c.written[0].first), (answer{1, c.written[0].second}));
        }
        end_batch();
        const std::vector<std::string> lines = lines_of(cache());
        ASSERT_EQ(lines.size(), 1 + c.written.size());
        EXPECT_EQ(lines[0], before);
        for (std::size_t i = 0; i < c.written.size(); ++i)
            EXPECT_TRUE(is_entry(lines[1 + i], c.written[i].first, c.written[i].second)) << lines[1 + i];
    }
}

TEST_F(BatchTest, OneWritePerBatch) {
    config.debug_file[0] = '\0';  // no log: the cache file gets the only writes
    write_file(cache_, "host.lan 192.0.2.1 0\n");
    char ip[DNS_IP_SIZE];
    ASSERT_EQ(lookup_name("host.lan", ip), 1);

    // Outside a batch every append is a write of its own: the count sees each one.
    long start = write_calls();
    for (int i = 0; i < 10; ++i) append(("single" + std::to_string(i)).c_str(), "198.18.1.1");
    EXPECT_EQ(write_calls() - start, 10);

    start = write_calls();
    begin_batch();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "batch" + std::to_string(i) + ".example";
        append(name.c_str(), "198.18.2.2");
        EXPECT_EQ(lookup_name(name.c_str(), ip), 1) << name;
        append("single3", "198.18.9.9");  // present: nothing to write
    }
    EXPECT_EQ(write_calls() - start, 0);
    end_batch();
    EXPECT_EQ(write_calls() - start, 1);
    EXPECT_EQ(lines_of(cache()).size(), 31u);

    // A batch of lookups alone writes nothing.
    start = write_calls();
    begin_batch();
    EXPECT_EQ(lookup_name("batch7.example", ip), 1);
    end_batch();
    EXPECT_EQ(write_calls() - start, 0);
}

TEST_F(BatchTest, FullBufferIsWrittenEarlyAndNothingIsLost) {
    config.debug_file[0] = '\0';
    write_file(cache_, "");
    const long start = write_calls();
    std::vector<std::string> names;
    begin_batch();
    for (int i = 0; i < 700; ++i) {
        names.push_back(std::string(200, 'x') + "." + std::to_string(i));
        append(names.back().c_str(), "198.18.3.3");
        EXPECT_EQ(by_name(names.front()), (answer{1, "198.18.3.3"}));
        EXPECT_EQ(by_name(names.back()), (answer{1, "198.18.3.3"}));
    }
    end_batch();
    const long writes = write_calls() - start;
    EXPECT_GT(writes, 1);  // the buffer is bounded
    EXPECT_LT(writes, 20);
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(is_entry(lines[i], names[i], "198.18.3.3")) << i;
}

TEST_F(BatchTest, FailedWriteIsLoggedAndTheIndexFollowsTheFile) {
    std::string before;
    for (int i = 0; i < 200; ++i) before += "h" + std::to_string(i) + ".example 192.0.2." + std::to_string(i % 250) + " 5\n";
    write_file(cache_, before);
    // Room for 60 more bytes in any file: the batch's three entries (about 90 bytes)
    // cannot be written whole; the short log stays far below the limit.
    const int status = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{before.size() + 60, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        begin_batch();
        for (const char* name : {"lost1.example", "lost2.example", "lost3.example"}) append(name, "198.18.4.4");
        if (by_name("lost2.example") != answer{1, "198.18.4.4"}) _exit(3);
        end_batch();
        // Nothing of the failed write is served; the file's entries still are.
        if (by_name("lost2.example") != answer{0, ""} || by_address("198.18.4.4") != answer{0, ""}) _exit(4);
        if (by_name("h7.example") != answer{1, "192.0.2.7"}) _exit(5);
        // The next batch appends what fits.
        begin_batch();
        append("fits.example", "198.18.4.5");
        end_batch();
        if (by_name("fits.example") != answer{1, "198.18.4.5"}) _exit(6);
        _exit(0);
    });
    EXPECT_EQ(status, 0);
    const std::string after = cache();
    ASSERT_EQ(after.substr(0, before.size()), before);
    const std::vector<std::string> added = lines_of(after.substr(before.size()));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(is_entry(added[0], "fits.example", "198.18.4.5")) << added[0];
    const std::vector<std::string> log = take_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "Could not append to cache file : File too large\n"), log.end());
}

TEST_F(BatchTest, HandEditsCountFromTheNextBatch) {
    write_file(cache_, "aaa.example 192.0.2.1 0\n");
    begin_batch();
    EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.1"}));
    write_file(cache_, "aaa.example 192.0.2.2 0\n");  // same size, same inode, same tick
    EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.1"}));
    end_batch();
    begin_batch();
    EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.2"}));
    EXPECT_EQ(by_address("192.0.2.2"), (answer{1, "aaa.example"}));
    end_batch();
    // An edit while appends wait: the file keeps it, and the batch's appends follow it.
    begin_batch();
    append("bbb.example", "192.0.2.3");
    write_file(cache_, "aaa.example 192.0.2.4 0\nccc.example 192.0.2.5 0\n");
    end_batch();
    begin_batch();
    EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.4"}));
    EXPECT_EQ(by_name("ccc.example"), (answer{1, "192.0.2.5"}));
    EXPECT_EQ(by_name("bbb.example"), (answer{1, "192.0.2.3"}));
    end_batch();
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(is_entry(lines[2], "bbb.example", "192.0.2.3")) << lines[2];
}

TEST_F(BatchTest, ForgottenIndexIsReadAgainWithinTheBatch) {
    write_file(cache_, "aaa.example 192.0.2.1 0\n");
    begin_batch();
    EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.1"}));
    append("bbb.example", "192.0.2.2");
    store_.forget();
    // The collected append is still written, and the file answers again.
    EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.1"}));
    EXPECT_EQ(by_address("192.0.2.2"), (answer{1, "bbb.example"}));
    end_batch();
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_entry(lines[1], "bbb.example", "192.0.2.2")) << lines[1];
}

TEST_F(BatchTest, TornLastLineIsHandledBeforeTheWrite) {
    struct Case {
        const char* what;
        std::string before, kept;
    } cases[] = {
        {"cut in the address", "a 192.0.2.1 5\ntorn 192.0", "a 192.0.2.1 5\n"},
        {"cut in the time: completed", "a 192.0.2.1 5\ntorn 192.0.2.9 17", "a 192.0.2.1 5\ntorn 192.0.2.9 17\n"},
        {"only a torn line", "torn 19", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, c.before);
        begin_batch();
        append("one.example", "198.18.5.1");
        append("two.example", "198.18.5.2");
        EXPECT_EQ(by_name("two.example"), (answer{1, "198.18.5.2"}));
        end_batch();
        const std::string after = cache();
        EXPECT_EQ(after.substr(0, c.kept.size()), c.kept);
        const std::vector<std::string> added = lines_of(after.substr(std::min(after.size(), c.kept.size())));
        ASSERT_EQ(added.size(), 2u);
        EXPECT_TRUE(is_entry(added[0], "one.example", "198.18.5.1")) << added[0];
        EXPECT_TRUE(is_entry(added[1], "two.example", "198.18.5.2")) << added[1];
        EXPECT_EQ(by_name("one.example"), (answer{1, "198.18.5.1"}));
        EXPECT_EQ(by_name("torn"), (answer{c.kept.find("torn") != std::string::npos ? 1 : 0,
                                            c.kept.find("torn") != std::string::npos ? "192.0.2.9" : ""}));
    }
}

TEST_F(BatchTest, PurgeAndPathChangeSeeTheCollectedAppends) {
    write_file(hosts_, "10.0.0.9 gate\n");
    write_file(cache_, "");
    begin_batch();
    append("young.example", "198.18.6.1");
    purge(3600);
    EXPECT_EQ(by_name("young.example"), (answer{1, "198.18.6.1"}));
    EXPECT_EQ(by_name("gate"), (answer{1, "10.0.0.9"}));
    append("later.example", "198.18.6.2");
    // A reload may point the cache elsewhere: what was collected goes to the old file.
    const fs::path other = dir_ / "other";
    set(config.cache_file, other.string());
    EXPECT_EQ(by_name("later.example"), (answer{0, "unchanged"}));  // no such file yet
    append("elsewhere.example", "198.18.6.3");
    EXPECT_EQ(by_name("elsewhere.example"), (answer{1, "198.18.6.3"}));
    end_batch();
    const std::vector<std::string> lines = lines_of(cache());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "gate 10.0.0.9 0\n");
    EXPECT_TRUE(is_entry(lines[1], "young.example", "198.18.6.1")) << lines[1];
    EXPECT_TRUE(is_entry(lines[2], "later.example", "198.18.6.2")) << lines[2];
    const std::vector<std::string> moved = lines_of(read_file(other));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(is_entry(moved[0], "elsewhere.example", "198.18.6.3")) << moved[0];
}

}  // namespace
}  // namespace cache_test
