/*
 * Checks where debug log lines go and how they look, with debug_log_follow() binding the log to a
 * path and a flag owned by the fixture. The tests change those two fields, log, and compare the
 * file and the captured stderr with text that starts with the process ID prefix. The binding is
 * shared by the whole program, so it is put back to the configuration's fields after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/debug_log.h"
#include "conf/config.h"
#include "support/test_support.h"

namespace {

class DebugLogTest : public ::testing::Test {
protected:
    // The log follows two fields of the test's own, as it follows the configuration's.
    void SetUp() override {
        // The log keeps following the fields, so a test can change them later without binding
        // again.
        debug_log_follow(file_, &detached_);
        prefix_ = "[ " + std::to_string(getpid()) + " ]: ";
    }
    // Back to the configuration's fields, which the other tests of the program set.
    void TearDown() override { debug_log_follow(config.debug_file, &config.daemon); }
    void use_file(const fs::path& p) { std::snprintf(file_, sizeof file_, "%s", p.c_str()); }
    char file_[256] = "";
    std::int32_t detached_ = 1;
    scratch_dir dir_{"log"};
    std::string prefix_;
};

TEST_F(DebugLogTest, RoutingByDebugFileAndDaemon) {
    struct Case {
        const char* name;
        bool file;
        int daemon;
        bool in_file, on_stderr;
    } cases[] = {
        {"no file, detached", false, 1, false, false},
        {"no file, foreground", false, 0, false, true},
        {"file, detached", true, 1, true, false},
        {"file, foreground", true, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = dir_ / (std::string(c.name) + ".log");
        // Emptied for each case, so that a case without a file does not inherit the path of the
        // one before.
        file_[0] = '\0';
        if (c.file) use_file(log);
        detached_ = c.daemon;
        ::testing::internal::CaptureStderr();
        debug_log("value %d %s\n", 42, "x");
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string line = prefix_ + "value 42 x\n";
        EXPECT_EQ(err, c.on_stderr ? line : "");
        EXPECT_EQ(fs::exists(log) ? slurp(log) : "", c.in_file ? line : "");
    }
}

TEST_F(DebugLogTest, LinesAppendAndMissingFileIsCreatedAgain) {
    const fs::path log = dir_ / "d.log";
    use_file(log);
    debug_log("one");  // no line end: the next prefix follows directly
    debug_log("two\n");
    EXPECT_EQ(slurp(log), prefix_ + "one" + prefix_ + "two\n");
    // Removing the file between two calls shows that the log does not go on writing to a file it
    // opened earlier.
    fs::remove(log);
    debug_log("three\n");
    EXPECT_EQ(slurp(log), prefix_ + "three\n");
}

TEST_F(DebugLogTest, UnopenableFileReportsOnStderrOnly) {
    const fs::path log = dir_ / "no-such-dir" / "d.log";
    use_file(log);
    // In the foreground the line itself would normally reach stderr too; the exact comparison
    // shows that only the report does.
    detached_ = 0;
    ::testing::internal::CaptureStderr();
    debug_log("lost\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not open log file " + log.string() + "\n");
}

TEST_F(DebugLogTest, LongLineIsCutTo1023Characters) {
    const fs::path log = dir_ / "d.log";
    use_file(log);
    const std::string message(2000, 'm');
    debug_log("%s\n", message.c_str());
    const std::string got = slurp(log);
    // The limit includes the prefix, and the line end is lost with the rest of the message.
    EXPECT_EQ(got.size(), 1023u);
    EXPECT_EQ(got, prefix_ + std::string(1023 - prefix_.size(), 'm'));
}

TEST(DebugLogUnbound, WritesNothingUntilItFollowsFields) {
    debug_log_follow(nullptr, nullptr);
    EXPECT_FALSE(debug_log_active());
    ::testing::internal::CaptureStderr();
    debug_log("nowhere\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Without this, tests that run later would log nothing.
    debug_log_follow(config.debug_file, &config.daemon);
}

TEST_F(DebugLogTest, PerrorAddsTheSystemText) {
    const fs::path log = dir_ / "d.log";
    use_file(log);
    // Set directly before the call, since the text is made from errno. The second message shows
    // that the text follows even a line end in the caller's message.
    errno = ENOENT;
    debug_perror("fork");
    errno = EACCES;
    debug_perror("msg\n");
    EXPECT_EQ(slurp(log), prefix_ + "fork : No such file or directory\n" + prefix_ + "msg\n : Permission denied\n");
}

}  // namespace
