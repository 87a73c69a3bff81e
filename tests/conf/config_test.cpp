/*
 * Checks the configuration code at two times: static assertions prove the option table well formed
 * while this compiles, and the tests then exercise loading, defaults and printing. The fixture
 * tests share the global record config, which each starts from a zeroed and then defaulted state.
 * Text usually travels from a scratch file through conf_load into that record, and is judged by
 * field values, by captured stderr or by the captured output of conf_print. Table tests work on
 * single rows instead, mostly with local records or default_config.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "conf/config.h"
#include "conf/golden_pairs.h"
#include "support/test_support.h"


namespace {

// Gives each test its own scratch directory object and a freshly reset global record, so loads in
// one test do not show in the next.
class ConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroing has to come first: conf_defaults leaves config_file alone, so a path remembered
        // by an earlier test would otherwise survive and serve as the fallback in tests that
        // expect no file.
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
        // Every call reuses the same file name, so a second load in one test replaces the text of
        // the first. GoogleTest allows one stderr capture at a time, so this must not be called
        // while a test is already capturing stderr.
        const std::string path = write("nubrik.conf", text);
        ::testing::internal::CaptureStderr();
        conf_load(path.c_str());
        return ::testing::internal::GetCapturedStderr();
    }
    static std::string printout() {
        ::testing::internal::CaptureStdout();
        conf_print();
        // The capture works on the file descriptor, so text still in the stdio buffer must be
        // flushed before the capture ends or it could be missing from the result.
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    scratch_dir dir_{"conf"};
};

// The table is checked where it is compiled: a row left incomplete, two keys the reader
// cannot tell apart (A-Z folded) or two rows on one field break the build.
template <class T>
constexpr bool same_member(T config_record::*a, T config_record::*b) {
    // Chosen when both members have the same type, because this overload is the more specialized
    // one. Only then can the two pointers be compared at all.
    return a == b;
}
template <class A, class B>
constexpr bool same_member(A config_record::*, B config_record::*) {
    // Members of different types cannot be the same field, and comparing their pointers would not
    // compile, so the answer is fixed here.
    return false;
}
constexpr bool share_field(const config_option& a, const config_option& b) {
    // Visiting both variants at once instantiates the lambda for every pairing of row kinds, and
    // overload resolution on same_member settles each one. An integer row and a boolean row on
    // purge_time are still caught, since it is the member that is compared, not the kind.
    return std::visit([](auto x, auto y) { return same_member(x.member, y.member); }, a.field, b.field);
}
constexpr bool row_complete(const config_option& row) {
    // The null tests come before the string_view below, which must not be built from a null
    // pointer, and before the first character of the name is read.
    if (!row.name || !row.comment || !row.default_text || !*row.name) return false;
    const std::string_view comment = row.comment;
    // The reader skips a line only when '#' stands in column 1, and the line feed keeps the
    // comment from running into the text after it.
    if (!comment.starts_with("# ") || !comment.ends_with('\n')) return false;
    return std::visit([](auto f) { return f.member != nullptr; }, row.field);
}
constexpr bool table_well_formed(std::span<const config_option> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!row_complete(rows[i])) return false;
        // Starting at i + 1 compares each pair once and never a row with itself. An empty table
        // passes.
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            if (ascii_iequal(rows[i].name, rows[j].name) || share_field(rows[i], rows[j])) return false;
        }
    }
    return true;
}
static_assert(table_well_formed(config_options));
// What the check refuses.
constexpr config_option keys_alike[] = {text_option("ppp_dev", "# a\n", "", &config_record::ppp_dev),
                                        text_option("PPP_Dev", "# b\n", "", &config_record::deny_file)};
// Both factories accept purge_time, so the types alone do not stop this table; share_field has to
// find it.
constexpr config_option one_field_twice[] = {integer_option("a", "# a\n", "1", &config_record::purge_time),
                                             boolean_option("b", "# b\n", "yes", &config_record::purge_time)};
constexpr config_option no_marker[] = {text_option("k", "k\n", "", &config_record::ppp_dev)};
// The null member pointer compiles, which is why row_complete looks inside the variant.
constexpr config_option no_field[] = {text_option("k", "# k\n", "", nullptr)};
constexpr config_option no_name[] = {text_option("", "# k\n", "", &config_record::ppp_dev)};
static_assert(!table_well_formed(keys_alike) && !table_well_formed(one_field_twice) &&
              !table_well_formed(no_marker) && !table_well_formed(no_field) && !table_well_formed(no_name));

// A row takes only a field of its kind's type: the mismatched rows below do not compile.
template <auto member>
constexpr bool text_row_compiles = requires { text_option("k", "# k\n", "", member); };
template <auto member>
constexpr bool integer_row_compiles = requires { integer_option("k", "# k\n", "0", member); };
template <auto member>
constexpr bool boolean_row_compiles = requires { boolean_option("k", "# k\n", "no", member); };
template <auto member>
constexpr bool bare_integer_field_compiles = requires { config_option{"k", "# k\n", "0", conf_integer_field{member}}; };
// Each assertion pairs a field that fits with one that does not, so a factory that rejected
// everything would fail here too.
static_assert(text_row_compiles<&config_record::cache_file> && !text_row_compiles<&config_record::purge_time>);
static_assert(integer_row_compiles<&config_record::purge_time> && !integer_row_compiles<&config_record::cache_file>);
static_assert(boolean_row_compiles<&config_record::ppp_detect> && !boolean_row_compiles<&config_record::hosts_file>);
// Builds the row without integer_option, showing that the field type itself refuses a text member,
// not just the factory.
static_assert(bare_integer_field_compiles<&config_record::purge_time> &&
              !bare_integer_field_compiles<&config_record::cache_file>);

TEST(ConfTable, RowsAreCompleteUniqueAndInPrintoutOrder) {
    // The order is part of the expectation: moving a row in the table means changing this list as
    // well.
    const std::vector<std::string> expected = {"name_server", "ppp_detect", "purge_time", "deny_file", "cache_file",
                                               "hosts_file", "dhcp_lease_file", "ppp_dev", "debug_file", "interfaces",
                                               "tls_ca_file", "domain", "resolv_file", "forward_zones"};
    std::vector<std::string> names;
    std::set<const void*> fields;
    for (const config_option& row : config_options) {
        ASSERT_TRUE(row.name && row.comment && row.default_text);
        names.emplace_back(row.name);
        // Only the address inside the global record is taken, so its current values do not matter.
        // Converting to const void* lets fields of different types share one set.
        const void* field = std::visit([](auto f) -> const void* { return &(config.*f.member); }, row.field);
        EXPECT_TRUE(fields.insert(field).second) << "two rows share a field: " << row.name;
        const std::string comment = row.comment;
        EXPECT_EQ(comment.rfind("# ", 0), 0u) << row.name;
        EXPECT_EQ(comment.back(), '\n') << row.name;
    }
    EXPECT_EQ(names, expected);
}

// Each row's parse, copy and print go through its own field and no other byte of the record:
// the default text parsed into a zeroed record, copied into another, and printed back.
TEST(ConfTable, RowOperationsTouchOnlyTheRowsField) {
    for (const config_option& row : config_options) {
        SCOPED_TRACE(row.name);
        config_record parsed{};
        row.parse(row.default_text, parsed);
        config_record copied;
        // The fill differs from the zeros in parsed, so a copy that also wrote zeros outside the
        // field would be noticed.
        std::memset(&copied, 0x5A, sizeof copied);
        const config_record before_copy = copied;
        row.copy(parsed, copied);

        // Finds the byte range of the row's field by address difference. For a text field the size
        // is that of the whole array, so bytes after the terminator are compared as well.
        const auto [offset, size] = std::visit(
            [&](auto f) {
                const auto* base = reinterpret_cast<const unsigned char*>(&parsed);
                const auto* at = reinterpret_cast<const unsigned char*>(&(parsed.*f.member));
                return std::pair{static_cast<std::size_t>(at - base), sizeof(parsed.*f.member)};
            },
            row.field);
        const auto* p = reinterpret_cast<const unsigned char*>(&parsed);
        const auto* c = reinterpret_cast<const unsigned char*>(&copied);
        const auto* b = reinterpret_cast<const unsigned char*>(&before_copy);
        for (std::size_t i = 0; i < sizeof(config_record); ++i) {
            // Inside the range the copy must equal the parsed bytes. Outside it, parsed must still
            // be zero and copied must still match the snapshot taken before the copy.
            if (i >= offset && i < offset + size) {
                ASSERT_EQ(c[i], p[i]) << "byte " << i << " of the field not copied";
            } else {
                ASSERT_EQ(p[i], 0) << "parse wrote byte " << i << " outside the field";
                ASSERT_EQ(c[i], b[i]) << "copy wrote byte " << i << " outside the field";
            }
        }

        char* text = nullptr;
        std::size_t text_size = 0;
        std::FILE* out = open_memstream(&text, &text_size);
        ASSERT_NE(out, nullptr);
        row.print(out, copied);
        // The stream has to be closed before text is read, since that is when the buffer and its
        // size are final. The buffer then belongs to the caller, hence the free.
        std::fclose(out);
        EXPECT_STREQ(text, row.default_text);
        std::free(text);
    }
}

TEST_F(ConfTest, DefaultsClearDebugAndLeaseFilesAndKeepConfigFile) {
    std::snprintf(config.config_file, sizeof config.config_file, "/some/file");
    config.daemon = 0;
    conf_defaults();
    EXPECT_EQ(config.daemon, 1);
    EXPECT_EQ(config.ppp_detect, 1);
    EXPECT_EQ(config.purge_time, 172800);
    // The record in use starts with no debug file although default_config names one. The path in
    // default_config is what the printout shows as the default.
    EXPECT_STREQ(config.debug_file, "");
    EXPECT_STREQ(config.dhcp_lease_file, "");
    EXPECT_STREQ(default_config.debug_file, "/var/log/nubrik.debug.log");
    EXPECT_STREQ(config.cache_file, "/var/cache/nubrik.cache");
    EXPECT_STREQ(config.hosts_file, "/etc/hosts");
    EXPECT_STREQ(config.ppp_dev, "/var/run/ppp0.pid");
    EXPECT_STREQ(config.deny_file, "/etc/nubrik.deny");
    EXPECT_STREQ(config.config_file, "/some/file");
}

TEST(ConfTable, DefaultTextIsWhatThePrintoutShowsAsDefault) {
    for (const config_option& row : config_options) {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        // Prints from default_config rather than config, because conf_defaults clears debug_file
        // in the latter and the text would then differ from the row's default.
        row.print(out, default_config);
        std::fclose(out);
        EXPECT_STREQ(text, row.default_text) << row.name;
        std::free(text);
    }
}

TEST_F(ConfTest, PrintoutMatchesEveryGoldenPair) {
    const auto pairs = golden::pairs();
    ASSERT_FALSE(pairs.empty()) << "no golden pairs in " << golden::directory();
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const std::string expected = slurp(pair.ok);
        ASSERT_FALSE(expected.empty());
        // A pair without a configuration file stands for the plain defaults, set here so that
        // nothing from the previous pair remains. Messages from loading a pair's file are
        // discarded; only the reload of the printout must be silent.
        if (pair.conf.empty()) {
            conf_defaults();
        } else {
            ::testing::internal::CaptureStderr();
            conf_load(pair.conf.c_str());
            ::testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(printout(), expected);
        // The printout is a configuration file that reads back to itself, without a message.
        EXPECT_EQ(load(expected), "");
        EXPECT_EQ(printout(), expected);
    }
}

TEST_F(ConfTest, PrintoutLoadsBackToTheSameValues) {
    load("name_server 198.18.0.53\npurge_time=-5\nppp_detect=off\ncache_file /tmp/x.cache\n"
         "debug_file /tmp/d.log\ndhcp_lease_file /l\n");
    const std::string first = printout();
    // A copy is needed because the next load overwrites config. Comparing fields as well as text
    // catches a value that prints alike but is stored differently.
    const config_record before = config;
    load(first);
    EXPECT_EQ(printout(), first);
    EXPECT_EQ(config.purge_time, before.purge_time);
    EXPECT_STREQ(config.debug_file, before.debug_file);
}

// forward_zones takes the rest of its line: its items are domain=server, and '=' and
// blanks separate words everywhere else.
TEST_F(ConfTest, ForwardZonesTakesTheRestOfTheLine) {
    const struct {
        const char* line;
        const char* value;
    } rows[] = {
        {"forward_zones = corp.example=10.1.1.1,fritz.box=192.168.178.1\n", "corp.example=10.1.1.1,fritz.box=192.168.178.1"},
        {"FORWARD_ZONES corp.example=10.1.1.1, fritz.box=192.168.178.1  \r\n", "corp.example=10.1.1.1, fritz.box=192.168.178.1"},
        {"forward_zones==lan=10.0.0.1\n", "lan=10.0.0.1"},
        {"forward_zones =\n", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        // The second line shows that the rest of the line ends at the line feed, and that an
        // ordinary key still stops at its first word: "= x" is dropped.
        EXPECT_EQ(load(std::string{r.line} + "name_server = 198.18.0.53 = x\n"), "");
        EXPECT_STREQ(config.forward_zones, r.value);
        EXPECT_STREQ(config.name_server, "198.18.0.53");  // the other keys as before
    }
    // The printout reads back to the same value.
    load("forward_zones = corp.example=10.1.1.1,fritz.box=192.168.178.1\n");
    const std::string first = printout();
    load(first);
    EXPECT_STREQ(config.forward_zones, "corp.example=10.1.1.1,fritz.box=192.168.178.1");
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
    // Keys match whole and without regard to case. A line of one word is ignored silently, which
    // is also why a tab, not being a separator, causes no message. Integers keep their leading
    // digits, become 0 without any, and are clamped to the 32-bit range. For booleans, on, yes and
    // 1 give 1, and the other words tried here give 0.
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
        // Each load begins from the defaults, so the cases do not depend on their order.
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
    // "cache_file " takes 11 of the 255 characters, leaving 244 of the 300 for the value.
    EXPECT_EQ(std::string(config.cache_file), std::string(255 - 11, 'v'));
    // Second piece: 56 'v', " purge_time 9" -> key "vvv..." with value purge_time: unknown key.
    const std::string err = load("cache_file " + value + "\n");
    EXPECT_EQ(err, "");  // the second piece is one word only
    const std::string err2 = load("cache_file " + value + " x\n");
    // The second piece starts with the 300 - 244 = 56 characters left over. With " x" after them
    // they become a key with a value, and so are reported.
    EXPECT_EQ(err2, "Unkown config option: \"" + std::string(56, 'v') + "\"\n");
}

TEST_F(ConfTest, TextValueIsAlwaysTerminatedWithinItsField) {
    const std::string value(400, 'x');
    // Calls the setter directly because the line reader would cut first: after "deny_file " a
    // 255-character piece has room for only 245 characters, too few to reach the field's limit.
    conf_set_option("deny_file", value.c_str());
    EXPECT_EQ(std::string(config.deny_file), std::string(255, 'x'));
}

TEST_F(ConfTest, LoadStartsFromDefaultsAndRemembersThePath) {
    const std::string a = write("a.conf", "purge_time 11\nname_server 1.1.1.1\n");
    const std::string b = write("b.conf", "purge_time 22\n");
    // Changed from its default so that the 1 expected below proves conf_load resets the record, as
    // neither file sets it.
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
    // A load that opens no file ends with the defaults, so 11 shows that a.conf was read again.
    // Falling back successfully prints nothing.
    EXPECT_EQ(config.purge_time, 11);
    EXPECT_EQ(std::string(config.config_file), a);
}

TEST_F(ConfTest, NoFileAtAllReportsAndKeepsDefaults) {
    ::testing::internal::CaptureStderr();
    conf_load((dir_ / "missing.conf").c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no config file: No such file or directory\n");
    // A path that could not be opened is not remembered, so the reload below passes an empty
    // string.
    EXPECT_STREQ(config.config_file, "");
    // A reload with no remembered file (a hang-up without -c) behaves the same.
    config.daemon = 0;
    ::testing::internal::CaptureStderr();
    conf_load(config.config_file);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no config file: No such file or directory\n");
    // The defaults are applied even when there is no file to read.
    EXPECT_EQ(config.daemon, 1);
}

TEST_F(ConfTest, ReloadThroughConfigFileReadsTheSameFile) {
    const std::string a = write("a.conf", "purge_time 11\n");
    conf_load(a.c_str());
    write("a.conf", "purge_time 12\n");
    // The argument points into the very record that conf_load resets and writes, so the path must
    // survive the reset. The file was rewritten in between, so 12 can only come from a new read.
    conf_load(config.config_file);
    EXPECT_EQ(config.purge_time, 12);
    EXPECT_EQ(std::string(config.config_file), a);
}

TEST_F(ConfTest, OverlongPathIsRefusedAndNotRemembered) {
    const std::string a = write("a.conf", "purge_time 11\n");
    conf_load(a.c_str());
    // At 301 characters the path is refused with a message, unlike a merely missing file, which
    // falls back silently.
    const std::string longpath = "/" + std::string(300, 'p');
    ::testing::internal::CaptureStderr();
    conf_load(longpath.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("config file path too long"), std::string::npos) << err;
    EXPECT_EQ(config.purge_time, 11);  // fell back to the remembered file
    EXPECT_EQ(std::string(config.config_file), a);
}

}  // namespace
