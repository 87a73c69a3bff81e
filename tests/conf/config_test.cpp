#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "conf/config.h"
#include "support/test_support.h"

namespace {

class ConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = {};
        conf_defaults();
    }

    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        spit(p, text);
        return p.string();
    }
    // Loads text as a configuration file and returns what was written to stderr.
    std::string load(const std::string& text) {
        const std::string path = write("nubrik.conf", text);
        ::testing::internal::CaptureStderr();
        conf_load(path.c_str());
        return ::testing::internal::GetCapturedStderr();
    }
    static std::string printout() {
        ::testing::internal::CaptureStdout();
        conf_print();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    scratch_dir dir_{"conf"};
};


TEST(ConfTable, RowsAreCompleteUniqueAndInPrintoutOrder) {
    const std::vector<std::string> expected = {"name_server", "ppp_detect", "purge_time", "deny_file", "cache_file",
                                               "hosts_file", "dhcp_lease_file", "ppp_dev", "debug_file"};
    std::vector<std::string> names;
    std::set<const void*> fields;
    for (const config_option* row = config_options; row->name; ++row) {
        names.emplace_back(row->name);
        EXPECT_TRUE(row->comment && row->value && row->default_value && row->copy && row->parse && row->print)
            << row->name;
        EXPECT_TRUE(fields.insert(row->value).second) << "two rows share a field: " << row->name;
        const std::string comment = row->comment;
        EXPECT_EQ(comment.rfind("# ", 0), 0u) << row->name;
        EXPECT_EQ(comment.back(), '\n') << row->name;
    }
    EXPECT_EQ(names, expected);
}

TEST_F(ConfTest, DefaultsClearDebugAndLeaseFilesAndKeepConfigFile) {
    std::snprintf(config.config_file, sizeof config.config_file, "/some/file");
    config.daemon = 0;
    conf_defaults();
    EXPECT_EQ(config.daemon, 1);
    EXPECT_EQ(config.ppp_detect, 1);
    EXPECT_EQ(config.purge_time, 172800);
    EXPECT_STREQ(config.debug_file, "");
    EXPECT_STREQ(config.dhcp_lease_file, "");
    EXPECT_STREQ(default_config.debug_file, "/var/log/nubrik.debug.log");
    EXPECT_STREQ(config.cache_file, "/var/cache/nubrik.cache");
    EXPECT_STREQ(config.hosts_file, "/etc/hosts");
    EXPECT_STREQ(config.ppp_dev, "/var/run/ppp0.pid");
    EXPECT_STREQ(config.deny_file, "/etc/nubrik.deny");
    EXPECT_STREQ(config.config_file, "/some/file");
}

TEST_F(ConfTest, PrintoutOfDefaultsMatchesGoldenFile) {
    EXPECT_EQ(printout(), slurp(fs::path(NUBRIK_SOURCE_DIR) / "tests/conf/golden/defaults.txt"));
}

TEST_F(ConfTest, PrintoutShowsDefaultAndCurrentValue) {
    load("purge_time = 3600\nppp_detect no\n");
    const std::string out = printout();
    EXPECT_NE(out.find("# param purge_time \n# This will set the purge time, the time for a cached lookup\n"
                       "# become invalid (in seconds)\n#\n# Default : 172800\n#\npurge_time = 3600\n\n"),
              std::string::npos);
    EXPECT_NE(out.find("# Default : yes\n#\nppp_detect = no\n\n"), std::string::npos);
}

TEST_F(ConfTest, PrintoutLoadsBackToTheSameValues) {
    load("name_server 198.18.0.53\npurge_time=-5\nppp_detect=off\ncache_file /tmp/x.cache\n"
         "debug_file /tmp/d.log\ndhcp_lease_file /l\n");
    const std::string first = printout();
    const config_record before = config;
    load(first);
    EXPECT_EQ(printout(), first);
    EXPECT_EQ(config.purge_time, before.purge_time);
    EXPECT_STREQ(config.debug_file, before.debug_file);
}

struct GrammarCase {
    const char* name;
    const char* text;
    const char* expect_server;  // name_server after the load
    std::int32_t expect_purge;
    std::int32_t expect_ppp;
    const char* expect_stderr;
};

TEST_F(ConfTest, LineGrammar) {
    const GrammarCase cases[] = {
        {"equals", "name_server=1.2.3.4\n", "1.2.3.4", 172800, 1, ""},
        {"blanks", "name_server 1.2.3.4\n", "1.2.3.4", 172800, 1, ""},
        {"mixed separators", "  name_server = = 1.2.3.4  extra words\n", "1.2.3.4", 172800, 1, ""},
        {"key case folded", "NAME_Server 1.2.3.4\nPURGE_TIME 7\n", "1.2.3.4", 7, 1, ""},
        {"prefix key unknown", "name_serv 1.2.3.4\n", "9.9.9.9", 172800, 1, "Unkown config option: \"name_serv\"\n"},
        {"longer key unknown", "name_servers 1.2.3.4\n", "9.9.9.9", 172800, 1,
         "Unkown config option: \"name_servers\"\n"},
        {"comment in column 1", "#name_server 1.2.3.4\n", "9.9.9.9", 172800, 1, ""},
        {"marker not in column 1", " # name_server\n", "9.9.9.9", 172800, 1, "Unkown config option: \"#\"\n"},
        {"single word ignored", " name_server\n", "9.9.9.9", 172800, 1, ""},
        {"tab joins a word", "name_server\t1.2.3.4\n", "9.9.9.9", 172800, 1, ""},
        {"CR LF", "name_server 1.2.3.4\r\npurge_time 5\r\n", "1.2.3.4", 5, 1, ""},
        {"last line without LF", "purge_time 5\nname_server 1.2.3.4", "1.2.3.4", 5, 1, ""},
        {"last value wins", "purge_time 5\npurge_time 6\n", "9.9.9.9", 6, 1, ""},
        {"key without value keeps default", "name_server\n", "9.9.9.9", 172800, 1, ""},
        {"integer with trailing text", "purge_time 12abc\n", "9.9.9.9", 12, 1, ""},
        {"integer without digits", "purge_time abc\n", "9.9.9.9", 0, 1, ""},
        {"negative integer", "purge_time -5\n", "9.9.9.9", -5, 1, ""},
        {"integer clamped high", "purge_time 99999999999\n", "9.9.9.9", 2147483647, 1, ""},
        {"integer clamped low", "purge_time -99999999999999999999\n", "9.9.9.9", -2147483647 - 1, 1, ""},
        {"bool ON", "ppp_detect ON\n", "9.9.9.9", 172800, 1, ""},
        {"bool Yes", "ppp_detect Yes\n", "9.9.9.9", 172800, 1, ""},
        {"bool 1", "ppp_detect 1\n", "9.9.9.9", 172800, 1, ""},
        {"bool true", "ppp_detect true\n", "9.9.9.9", 172800, 0, ""},
        {"bool 2", "ppp_detect 2\n", "9.9.9.9", 172800, 0, ""},
        {"bool 01", "ppp_detect 01\n", "9.9.9.9", 172800, 0, ""},
        {"bool off", "ppp_detect off\n", "9.9.9.9", 172800, 0, ""},
    };
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = load(c.text);
        EXPECT_STREQ(config.name_server, c.expect_server);
        EXPECT_EQ(config.purge_time, c.expect_purge);
        EXPECT_EQ(config.ppp_detect, c.expect_ppp);
        EXPECT_EQ(err, c.expect_stderr);
    }
}

TEST_F(ConfTest, OverlongLineIsReadInPiecesOf255) {
    // The value is cut where the first 255-character piece ends; the rest is a line of its own.
    const std::string value(300, 'v');
    load("cache_file " + value + " purge_time 9\n");
    EXPECT_EQ(std::string(config.cache_file), std::string(255 - 11, 'v'));
    // Second piece: 56 'v', " purge_time 9" -> key "vvv..." with value purge_time: unknown key.
    const std::string err = load("cache_file " + value + "\n");
    EXPECT_EQ(err, "");  // the second piece is one word only
    const std::string err2 = load("cache_file " + value + " x\n");
    EXPECT_EQ(err2, "Unkown config option: \"" + std::string(56, 'v') + "\"\n");
}

TEST_F(ConfTest, TextValueIsAlwaysTerminatedWithinItsField) {
    const std::string value(400, 'x');
    conf_set_option("deny_file", value.c_str());
    EXPECT_EQ(std::string(config.deny_file), std::string(255, 'x'));
}

TEST_F(ConfTest, LoadStartsFromDefaultsAndRemembersThePath) {
    const std::string a = write("a.conf", "purge_time 11\nname_server 1.1.1.1\n");
    const std::string b = write("b.conf", "purge_time 22\n");
    config.daemon = 0;
    conf_load(a.c_str());
    EXPECT_EQ(config.daemon, 1);
    EXPECT_EQ(config.purge_time, 11);
    conf_load(b.c_str());
    EXPECT_EQ(config.purge_time, 22);
    EXPECT_STREQ(config.name_server, "9.9.9.9");  // the first file's settings are gone
    EXPECT_EQ(std::string(config.config_file), b);
}

TEST_F(ConfTest, UnopenablePathFallsBackToTheRememberedFile) {
    const std::string a = write("a.conf", "purge_time 11\n");
    conf_load(a.c_str());
    ::testing::internal::CaptureStderr();
    conf_load((dir_ / "missing.conf").c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(config.purge_time, 11);
    EXPECT_EQ(std::string(config.config_file), a);
}

TEST_F(ConfTest, NoFileAtAllReportsAndKeepsDefaults) {
    ::testing::internal::CaptureStderr();
    conf_load((dir_ / "missing.conf").c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no config file: No such file or directory\n");
    EXPECT_STREQ(config.config_file, "");
    // A reload with no remembered file (a hang-up without -c) behaves the same.
    config.daemon = 0;
    ::testing::internal::CaptureStderr();
    conf_load(config.config_file);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no config file: No such file or directory\n");
    EXPECT_EQ(config.daemon, 1);
}

TEST_F(ConfTest, ReloadThroughConfigFileReadsTheSameFile) {
    const std::string a = write("a.conf", "purge_time 11\n");
    conf_load(a.c_str());
    write("a.conf", "purge_time 12\n");
    conf_load(config.config_file);
    EXPECT_EQ(config.purge_time, 12);
    EXPECT_EQ(std::string(config.config_file), a);
}

TEST_F(ConfTest, OverlongPathIsRefusedAndNotRemembered) {
    const std::string a = write("a.conf", "purge_time 11\n");
    conf_load(a.c_str());
    const std::string longpath = "/" + std::string(300, 'p');
    ::testing::internal::CaptureStderr();
    conf_load(longpath.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("config file path too long"), std::string::npos) << err;
    EXPECT_EQ(config.purge_time, 11);  // fell back to the remembered file
    EXPECT_EQ(std::string(config.config_file), a);
}

// Through the binary: the options that need neither socket nor daemon.
std::string run(const std::string& args, int* status) {
    const std::string cmd = std::string(NUBRIK_BINARY) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST_F(ConfTest, BinaryPrintsDefaultsAndLoadedFile) {
    int status = -1;
    EXPECT_EQ(run("-P", &status), slurp(fs::path(NUBRIK_SOURCE_DIR) / "tests/conf/golden/defaults.txt"));
    EXPECT_EQ(status, 0);
    const std::string a = write("a.conf", "purge_time 3600\ndebug_file /tmp/nubrik-x.log\n");
    const std::string out = run("-c " + a + " -P", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("# Default : 172800\n#\npurge_time = 3600\n"), std::string::npos);
    EXPECT_NE(out.find("# Default : /var/log/nubrik.debug.log\n#\ndebug_file = /tmp/nubrik-x.log\n"),
              std::string::npos);
}

}  // namespace
