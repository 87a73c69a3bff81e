// The reading rules and the two lookups, on cache files written by the tests.
#include <cstring>
#include <string>

#include "cache_test_util.h"
#include "dns/dns_message.h"

namespace cache_test {
namespace {

using LookupTest = CacheTest;

// Longer than CACHE_LINE_LIMIT by itself, so a line that holds it is over the limit however short
// the name and address in front of it are.
const std::string long_pad(CACHE_LINE_LIMIT + 50, 'x');

// One row of ByName: file becomes the whole cache file, query is the name asked for, and found and
// ip are the expected return value and buffer. A row that expects a miss has "" as ip, because a
// miss in an existing file must empty the buffer.
struct NameCase {
    const char* what;
    std::string file;
    std::string query;
    int found;
    const char* ip;
};

TEST_F(LookupTest, ByName) {
    const NameCase cases[] = {
        {"letter case is ignored", "alpha.example 192.0.2.7 0\n", "Alpha.EXAMPLE", 1, "192.0.2.7"},
        {"only A-Z fold", "\xC4x 192.0.2.7 0\n", "\xE4x", 0, ""},
        {"the newest entry wins", "dup 192.0.2.1 1700000000\ndup 192.0.2.2 1800000000\n", "DUP", 1, "192.0.2.2"},
        {"a fourth field (TTL) is no part of the address", "ttl 192.0.2.30 1700000000 300\n", "ttl", 1, "192.0.2.30"},
        {"a - line ends the entry", "gone 192.0.2.31 1700000000 300\ngone - 1700000100\n", "gone", 0, ""},
        {"a line after the - line answers", "back 192.0.2.31 5 60\nback - 6\nback 192.0.2.32 7 60\n", "back", 1,
         "192.0.2.32"},
        {"a later run of 20 is passed over", "big2 192.0.2.13 0\nbig2 12345678901234567890 0\n", "big2", 1,
         "192.0.2.13"},
        {"an old time is still a hit", "old 192.0.2.3 1\n", "old", 1, "192.0.2.3"},
        {"no time field, run stops at LF", "notime 192.0.2.4\n", "notime", 1, "192.0.2.4"},
        {"CR LF reads like LF", "crlf 192.0.2.5\r\n", "crlf", 1, "192.0.2.5"},
        {"a line with only a name", "alone\n", "alone", 0, ""},
        {"blank lines match nothing", "\n\n \nb 192.0.2.6 0\n", "b", 1, "192.0.2.6"},
        {"IPv6 hosts entry: empty address", "v6 ::1 0\n", "v6", 1, ""},
        {"leading spaces", "   lead 192.0.2.8 0\n", "lead", 1, "192.0.2.8"},
        {"runs of spaces", "multi    192.0.2.9    0\n", "multi", 1, "192.0.2.9"},
        {"tab is no separator", "tab\tname 192.0.2.10 0\n", "tab", 0, ""},
        {"tab belongs to the name", "tab\tname 192.0.2.10 0\n", "tab\tname", 1, "192.0.2.10"},
        {"run stops at a hyphen", "h 192.0.2.11-x 0\n", "h", 1, "192.0.2.11"},
        {"letters in the run: no address, passed over", "l ab.CD.9 0\n", "l", 0, ""},
        {"an octet over 255: passed over", "h 198.18.0.300 0 300\n", "h", 0, ""},
        {"a fifth part: passed over", "h 198.18.0.1.5 0\n", "h", 0, ""},
        {"a line passed over leaves the one before", "h 198.18.0.1 0\nh 198.18.0.300 0 300\n", "h", 1,
         "198.18.0.1"},
        {"the name must match whole", "alphabet 192.0.2.12 0\n", "alpha", 0, ""},
        {"a name field with trailing space", "sp \n", "sp", 1, ""},
        {"the widest dotted quad", "fit 255.255.255.255 0\n", "fit", 1, "255.255.255.255"},
        {"run of 20 is passed over", "big 12345678901234567890 0\nbig 192.0.2.13 0\n", "big", 1, "192.0.2.13"},
        {"over-long line passed over whole", "over 192.0.2.14 " + long_pad + "\nover 192.0.2.15 0\n", "over", 1,
         "192.0.2.15"},
        {"later piece of an over-long line", std::string(CACHE_LINE_LIMIT, 'a') + "ghost 192.0.2.16 0\n", "ghost", 0, ""},
        {"last line without LF, three fields", "end 192.0.2.17 5", "end", 1, "192.0.2.17"},
        {"last line without LF, cut short", "ok 192.0.2.1 5\ntorn 192.0.2", "torn", 0, ""},
        {"a name with LF never equals", "alone\n", "alone\n", 0, ""},
        // A name written with its final dot (or dots) is the same name.
        {"a final dot is no part of the name", "printer.lan. 192.0.2.40 0\n", "PRINTER.lan", 1, "192.0.2.40"},
        {"a learned line with a final dot", "www.test. 192.0.2.41 1700000000 300\n", "www.test", 1, "192.0.2.41"},
        {"two final dots: both go", "twodots.. 192.0.2.42 0\n", "twodots", 1, "192.0.2.42"},
        {"empty file", "", "x", 0, ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, c.file);
        char ip[DNS_IP_SIZE];
        // Preset text shows whether the lookup wrote to the buffer: rows that expect "" fail if a
        // miss leaves "stale" behind.
        std::strcpy(ip, "stale");
        EXPECT_EQ(lookup_name(c.query.c_str(), ip), c.found);
        EXPECT_STREQ(ip, c.ip);
    }
}

TEST_F(LookupTest, LineLimitCountsTheLf) {
    // "n 192.0.2.1 000...0\n": 13 characters besides the zeros of the time.
    const auto limit = static_cast<std::size_t>(CACHE_LINE_LIMIT);
    // Each total is the length of the whole line with its LF, taken one below, at and one above
    // the limit.
    for (std::size_t total : {limit - 1, limit, limit + 1}) {
        SCOPED_TRACE(total);
        const std::string zeros(total - 13, '0');
        write_file(cache_, "n 192.0.2.1 " + zeros + "\n");
        char ip[DNS_IP_SIZE];
        // A line of exactly limit characters is still read; at limit + 1 it is passed over, and
        // both lookups must then miss although the name and address stand at its front.
        EXPECT_EQ(lookup_name("n", ip), total <= limit ? 1 : 0);
        char found[DNS_NAME_SIZE];
        EXPECT_EQ(lookup_ip("192.0.2.1", found), total <= limit ? 1 : 0);
    }
    // A CR before the LF does not count against the limit.
    write_file(cache_, "c 192.0.2.1 " + std::string(limit - 13, '0') + "\r\n");
    // With its CR that line takes limit + 1 bytes in the file, but it counts as limit once the CR
    // is dropped, so it must still be found.
    char ip[DNS_IP_SIZE];
    EXPECT_EQ(lookup_name("c", ip), 1);
}

// A missing file differs from a miss in an existing one: the ip buffer keeps its old text instead
// of being emptied, and the lookup must not create the file. One log line is due for each call,
// hit or miss, so the two calls give two equal lines.
TEST_F(LookupTest, ByNameLogsEveryCallAndLeavesIpWithoutFile) {
    char ip[DNS_IP_SIZE];
    std::strcpy(ip, "kept");
    EXPECT_EQ(lookup_name("alpha.example", ip), 0);
    EXPECT_STREQ(ip, "kept");
    EXPECT_FALSE(fs::exists(cache_));
    write_file(cache_, "alpha.example 192.0.2.7 0\n");
    EXPECT_EQ(lookup_name("alpha.example", ip), 1);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"cache_lookup_name(alpha.example)\n",
                                                    "cache_lookup_name(alpha.example)\n"}));
}

TEST_F(LookupTest, ByNameLogsTheNameEscaped) {
    char ip[DNS_IP_SIZE];
    const std::string name = std::string("a\nforged line\r\t\x01\x7f\xff.") + "example";
    EXPECT_EQ(lookup_name(name.c_str(), ip), 0);
    // Each byte that is escaped becomes a backslash and three decimal digits, not octal: LF is
    // \010, the space \032, CR \013, tab \009, 0x7f \127 and 0xff \255. Letters and the dot stay
    // as they are. A raw LF here would split the entry into two log lines.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"cache_lookup_name(a\\010forged\\032line\\013\\009\\001\\127\\255.example)\n"}));
}

TEST_F(LookupTest, FindNameRewindsTheStreamAndEmptiesAddress) {
    write_file(cache_, "a 192.0.2.1 0\nb 192.0.2.2 0\n");
    std::FILE* f = std::fopen(cache_.c_str(), "r");
    // Stops the test at once if the open failed, since the reads below need a valid stream.
    ASSERT_NE(f, nullptr);
    char buf[64];
    // Reads to the end of the file, so the search below can find the first line only if it goes
    // back to the start itself.
    while (std::fgets(buf, sizeof buf, f)) {
    }
    char address[DNS_IP_SIZE];
    EXPECT_EQ(cache_find_name(f, "a", address), 1);
    EXPECT_STREQ(address, "192.0.2.1");
    EXPECT_EQ(cache_find_name(f, "c", address), 0);
    EXPECT_STREQ(address, "");
    // The search by address rewinds too, and leaves name alone on a miss.
    while (std::fgets(buf, sizeof buf, f)) {
    }
    char name[DNS_NAME_SIZE] = "kept";
    EXPECT_EQ(cache_find_address(f, "192.0.2.2", name), 1);
    EXPECT_STREQ(name, "b");
    std::strcpy(name, "kept");
    // Here a miss leaves name untouched, while lookup_ip empties it on a miss in an existing file,
    // as ByAddress checks.
    EXPECT_EQ(cache_find_address(f, "192.0.2.3", name), 0);
    EXPECT_STREQ(name, "kept");
    std::fclose(f);
}

// One row of ByAddress, the mirror of NameCase: the address is asked for and name is the expected
// text, "" where nothing matches.
struct IpCase {
    const char* what;
    std::string file;
    const char* address;
    int found;
    const char* name;
};

TEST_F(LookupTest, ByAddress) {
    const IpCase cases[] = {
        {".1 is not .10", "ten 192.168.1.10 0\none 192.168.1.1 0\n", "192.168.1.1", 1, "one"},
        {"the first entry wins", "first 192.0.2.1 0\nsecond 192.0.2.1 0\n", "192.0.2.1", 1, "first"},
        {"hyphens and underscores whole", "gate-way.example 192.0.2.2 0\nun_der 192.0.2.3 0\n", "192.0.2.3", 1,
         "un_der"},
        {"hyphenated name", "gate-way.example 192.0.2.2 0\n", "192.0.2.2", 1, "gate-way.example"},
        {"no time field", "notime 192.0.2.4\n", "192.0.2.4", 1, "notime"},
        {"letter case of an IPv6 address", "hex FD00::AB 0\n", "fd00::ab", 1, "hex"},
        {"leading spaces", "   lead 192.0.2.5 0\n", "192.0.2.5", 1, "lead"},
        {"a one-field line", "192.0.2.6\n", "192.0.2.6", 0, ""},
        {"CR LF", "crlf 192.0.2.7\r\n", "192.0.2.7", 1, "crlf"},
        {"last line cut short", "torn 192.0.2", "192.0.2", 0, ""},
        {"over-long line", "long 192.0.2.8 " + long_pad + "\nshort 192.0.2.8 0\n", "192.0.2.8", 1, "short"},
        {"IPv6 address text", "v6 ::1 0\n", "::1", 1, "v6"},
        {"miss", "a 192.0.2.9 0\n", "192.0.2.90", 0, ""},
    };
    for (const IpCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, c.file);
        char name[DNS_NAME_SIZE];
        std::strcpy(name, "stale");
        EXPECT_EQ(lookup_ip(c.address, name), c.found);
        EXPECT_STREQ(name, c.name);
    }
    EXPECT_TRUE(take_log().empty());  // the lookup by address logs nothing
}

TEST_F(LookupTest, ByAddressEmptyTextAndMissingFile) {
    char name[DNS_NAME_SIZE];
    std::strcpy(name, "kept");
    // The spaces after the name leave nothing where the address would be, so an empty query must
    // not be taken as equal to that missing field.
    write_file(cache_, "empty  \n");
    EXPECT_EQ(lookup_ip("", name), 0);
    EXPECT_STREQ(name, "kept");
    fs::remove(cache_);
    EXPECT_EQ(lookup_ip("192.0.2.1", name), 0);
    // With no file, lookup_ip empties name, whereas lookup_name leaves its buffer alone in the
    // same situation; an empty query, checked above, leaves name alone too.
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(LookupTest, LongestMatchableNameFitsTheRecord) {
    // 251 characters of name, a space and an address.
    const std::string name(251, 'w');
    write_file(cache_, name + " 1.2.3.4\n");
    // The 8 extra bytes lie past the size a caller normally gives and act as a guard area.
    char found[DNS_NAME_SIZE + 8];
    std::memset(found, 'Z', sizeof found);
    EXPECT_EQ(lookup_ip("1.2.3.4", found), 1);
    EXPECT_EQ(std::string(found), name);
    // A write beyond DNS_NAME_SIZE that lands in the guard bytes replaces a 'Z' and fails here.
    for (std::size_t i = DNS_NAME_SIZE; i < sizeof found; ++i) EXPECT_EQ(found[i], 'Z');
}

struct ReadCase {
    const char* what;
    std::string file;
    std::vector<std::string> lines;  // as read, "$" marking a line without LF
};

// A line over the limit yields nothing and reading goes on with the next one, so limit x's and an
// LF give only "z\n". Without an LF the same x's fit exactly and come back as an incomplete last
// line. Only one CR directly before an LF is dropped: "b\r\r\n" reads as "b\r\n", and a CR at the
// end of the file stays.
TEST_F(LookupTest, LineReader) {
    const auto x = [](int n) { return std::string(static_cast<std::size_t>(n), 'x'); };
    const ReadCase cases[] = {
        {"plain", "a\nb\n", {"a\n", "b\n"}},
        {"CR before LF dropped", "a\r\nb\r\r\n", {"a\n", "b\r\n"}},
        {"lone CR kept", "a\rb\n", {"a\rb\n"}},
        {"last line without LF", "a\nb", {"a\n", "b$"}},
        {"CR at the very end", "a\r", {"a\r$"}},
        {"the limit with LF fits", x(CACHE_LINE_LIMIT - 1) + "\nz\n", {x(CACHE_LINE_LIMIT - 1) + "\n", "z\n"}},
        {"one more with LF passed over", x(CACHE_LINE_LIMIT) + "\nz\n", {"z\n"}},
        {"the limit without LF at the end", x(CACHE_LINE_LIMIT), {x(CACHE_LINE_LIMIT) + "$"}},
        {"long line at the end", x(CACHE_LINE_LIMIT + 400), {}},
        {"CR LF right after the limit less one", x(CACHE_LINE_LIMIT - 1) + "\r\nz\n",
         {x(CACHE_LINE_LIMIT - 1) + "\n", "z\n"}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, c.file);
        std::FILE* f = std::fopen(cache_.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::vector<std::string> got;
        cache_line line;
        while (cache_read_line(f, &line)) {
            std::string text(line.text, static_cast<std::size_t>(line.length));
            // complete must be true exactly when the text ends in LF; the empty() test comes first
            // because back() on an empty string is undefined.
            EXPECT_EQ(line.complete, !text.empty() && text.back() == '\n');
            got.push_back(line.complete ? text : text + "$");
        }
        std::fclose(f);
        EXPECT_EQ(got, c.lines);
    }
}

// With tabs false only spaces separate, so "a\tb" is one field; with true, a mixed run such as "
// \t " counts as a single separator. LF is no separator in either mode and stays on the last
// field, as in "c\n".
TEST_F(LookupTest, FieldSplitter) {
    struct Case {
        const char* text;
        bool tabs;
        std::vector<std::string> fields;
    } cases[] = {
        {"  a  b c\n", false, {"a", "b", "c\n"}},
        {"a\tb c", false, {"a\tb", "c"}},
        {"a\tb  \t c", true, {"a", "b", "c"}},
        {"   ", false, {}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string_view rest = c.text;
        std::vector<std::string> got;
        // Each call moves rest past the field it returns, and an empty field means the text is
        // used up. This ending works because runs of separators are skipped whole, so no empty
        // field turns up between two others.
        for (std::string_view f = cache_next_field(&rest, c.tabs); !f.empty(); f = cache_next_field(&rest, c.tabs))
            got.emplace_back(f);
        EXPECT_EQ(got, c.fields);
    }
}

}  // namespace
}  // namespace cache_test
