// The lookups answer from an in-memory index of the cache file: these cases check that it
// never answers differently from a scan of the file as it is now (hand edits, replaced
// and deleted files, the store's own appends, purges), and randomized differential tests
// compare it, and the temporary index used for files too large to index, with a plain
// scan over files full of awkward lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "cache/cache_format.h"
#include "cache_test_util.h"
#include "dns/dns_message.h"

namespace cache_test {
namespace {

using IndexTest = CacheTest;

// The reference: plain scans of the file as it is now, with the rules of the lookups
// written out here over the shared entry reader, apart from the store's index.
// The canonical text of an address field that is IPv6 (a colon, and inet_pton takes it),
// else nothing.
std::optional<std::string> ipv6_of(std::string_view field) {
    if (!field.empty() && field.back() == '\n') field.remove_suffix(1);
    if (field.find(':') == std::string_view::npos || field.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string text(field);
    in6_addr a{};
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1 || inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr)
        return std::nullopt;
    return std::string(out);
}

// True when the address run of an IPv4 field (letters, digits, dots) fits into ip and is
// a dotted quad: a line whose run is not is passed over.
bool ipv4_run_ok(std::string_view field, std::string* run_text = nullptr) {
    std::size_t run = 0;
    while (run < field.size() && cache_in_address_run(field[run])) ++run;
    if (run >= static_cast<std::size_t>(DNS_IP_SIZE)) return false;
    const std::string text(field.substr(0, run));
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    if (run_text != nullptr) *run_text = text;
    return true;
}

// The answer of the newest entry for name of the family: an IPv4 entry's run (one too
// wide for ip, or no dotted quad, is passed over) or an IPv6 entry's canonical text. A name with entries of
// the other family only is found with no text.
answer scan_name(const fs::path& file, const std::string& name, cache_family family = cache_family::ipv4) {
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) return {0, "unchanged"};
    answer result{0, ""};
    bool other = false;
    cache_entry e;
    while (cache_read_entry(in, &e)) {
        // A name field that still carries the LF never equals.
        if (e.fields < 1 || e.field[0].back() == '\n' || !ascii_iequal(e.field[0], name)) continue;
        const std::string_view address = e.fields >= 2 ? e.field[1] : std::string_view{};
        // The newest line of each family answers; a "-" line says there is no entry of
        // either family.
        if (cache_without_lf(address) == CACHE_NO_ADDRESS) {
            result = {0, ""};
            other = false;
            continue;
        }
        std::optional<std::string> text = ipv6_of(address);
        const bool v6 = text.has_value();
        if (!v6) {
            std::string run;
            if (!ipv4_run_ok(address, &run)) continue;
            text = run;
        }
        if (v6 != (family == cache_family::ipv6)) {
            other = true;
            continue;
        }
        result = {1, *text};
    }
    std::fclose(in);
    if (result.found == 0 && other) result = {1, ""};
    return result;
}

answer scan_address(const fs::path& file, const std::string& address) {
    if (address.empty()) return {0, "unchanged"};
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) return {0, ""};
    answer result{0, ""};
    cache_entry e;
    while (cache_read_entry(in, &e)) {
        if (e.fields < 2) continue;
        // An IPv6 field is found by its canonical text.
        const std::string field(cache_without_lf(e.field[1]));
        if (!ipv6_of(field) && !ipv4_run_ok(field)) continue;  // no address: passed over
        if (!ascii_iequal(ipv6_of(field).value_or(field), address)) continue;
        if (std::memchr(e.field[0].data(), '\0', e.field[0].size()) != nullptr) continue;
        result = {1, std::string(e.field[0])};
        break;
    }
    std::fclose(in);
    return result;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Edits by hand between two lookups: each must be seen by the very next lookup, also when
// the file keeps its size and inode and the edit falls into the same timestamp tick.
TEST_F(IndexTest, HandEditsAreSeenByTheNextLookup) {
    struct edit_case {
        const char* what;
        std::string before, after;
        const char* query;
        answer was, now;
    };
    const edit_case cases[] = {
        {"same size, other name", "aaa.example 192.0.2.1 0\n", "bbb.example 192.0.2.1 0\n", "aaa.example",
         {1, "192.0.2.1"}, {0, ""}},
        {"same size, other address", "aaa.example 192.0.2.1 0\n", "aaa.example 192.0.2.9 0\n", "AAA.example",
         {1, "192.0.2.1"}, {1, "192.0.2.9"}},
        {"entry added behind", "aaa.example 192.0.2.1 0\n", "aaa.example 192.0.2.1 0\naaa.example 192.0.2.5 0\n",
         "aaa.example", {1, "192.0.2.1"}, {1, "192.0.2.5"}},
        {"entry added in front", "aaa.example 192.0.2.1 0\n", "aaa.example 192.0.2.5 0\naaa.example 192.0.2.1 0\n",
         "aaa.example", {1, "192.0.2.1"}, {1, "192.0.2.1"}},
        {"ended by a - line", "aaa.example 192.0.2.1 0\n", "aaa.example 192.0.2.1 0\naaa.example - 0\n",
         "aaa.example", {1, "192.0.2.1"}, {0, ""}},
        {"entry removed", "x 192.0.2.3 0\naaa.example 192.0.2.1 0\n", "x 192.0.2.3 0\n", "aaa.example",
         {1, "192.0.2.1"}, {0, ""}},
        {"emptied", "aaa.example 192.0.2.1 0\n", "", "aaa.example", {1, "192.0.2.1"}, {0, ""}},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, c.before);
        EXPECT_EQ(by_name(c.query), c.was);
        const ino_t inode = inode_of(cache_);
        write_file(cache_, c.after);  // truncated and rewritten: same inode
        EXPECT_EQ(inode_of(cache_), inode);
        EXPECT_EQ(by_name(c.query), c.now);
    }
}

TEST_F(IndexTest, InPlaceOverwriteOfOneByteIsSeen) {
    write_file(cache_, "one.example 192.0.2.1 0\ntwo.example 192.0.2.2 0\n");
    EXPECT_EQ(by_address("192.0.2.2"), (answer{1, "two.example"}));
    {
        std::FILE* f = std::fopen(cache_.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fseek(f, static_cast<long>(std::strlen("one.example 192.0.2.1 0\ntwo.example 192.0.2.")), SEEK_SET);
        std::fputc('7', f);
        std::fclose(f);
    }
    EXPECT_EQ(by_address("192.0.2.2"), (answer{0, ""}));
    EXPECT_EQ(by_address("192.0.2.7"), (answer{1, "two.example"}));
}

TEST_F(IndexTest, FilesStampedInThePastOrFutureStillShowEdits) {
    for (const long shift : {-86400L, 86400L}) {
        SCOPED_TRACE(shift);
        write_file(cache_, "aaa.example 192.0.2.1 0\n");
        const timespec times[2] = {{std::time(nullptr) + shift, 0}, {std::time(nullptr) + shift, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, cache_.c_str(), times, 0), 0);
        EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.1"}));
        EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.1"}));
        write_file(cache_, "aaa.example 192.0.2.2 0\n");  // same size, same inode
        EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.2"}));
        ASSERT_EQ(::utimensat(AT_FDCWD, cache_.c_str(), times, 0), 0);  // the old times put back
        EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.2"}));
        write_file(cache_, "aaa.example 192.0.2.3 0\n");
        ASSERT_EQ(::utimensat(AT_FDCWD, cache_.c_str(), times, 0), 0);  // only the change time tells
        EXPECT_EQ(by_name("aaa.example"), (answer{1, "192.0.2.3"}));
    }
}

TEST_F(IndexTest, ReplacedFileIsRead) {
    write_file(cache_, "old.example 192.0.2.1 0\n");
    EXPECT_EQ(by_name("old.example"), (answer{1, "192.0.2.1"}));
    const fs::path fresh = dir_ / "fresh";
    write_file(fresh, "new.example 192.0.2.2 0\n");
    fs::rename(fresh, cache_);
    EXPECT_EQ(by_name("old.example"), (answer{0, ""}));
    EXPECT_EQ(by_name("new.example"), (answer{1, "192.0.2.2"}));
    EXPECT_EQ(by_address("192.0.2.2"), (answer{1, "new.example"}));
}

TEST_F(IndexTest, DeletedFileIsAMiss) {
    write_file(cache_, "gone.example 192.0.2.1 0\n");
    EXPECT_EQ(by_name("gone.example"), (answer{1, "192.0.2.1"}));
    EXPECT_EQ(by_address("192.0.2.1"), (answer{1, "gone.example"}));
    fs::remove(cache_);
    EXPECT_EQ(by_name("gone.example"), (answer{0, "unchanged"}));  // cannot open: ip untouched
    EXPECT_EQ(by_address("192.0.2.1"), (answer{0, ""}));
    write_file(cache_, "gone.example 192.0.2.4 0\n");  // back again
    EXPECT_EQ(by_name("gone.example"), (answer{1, "192.0.2.4"}));
}

TEST_F(IndexTest, CachePathChangeIsFollowed) {
    write_file(cache_, "a.example 192.0.2.1 0\n");
    const fs::path other = dir_ / "other";
    write_file(other, "a.example 192.0.2.2 0\n");
    EXPECT_EQ(by_name("a.example"), (answer{1, "192.0.2.1"}));
    set(config.cache_file, other.string());
    EXPECT_EQ(by_name("a.example"), (answer{1, "192.0.2.2"}));
}

TEST_F(IndexTest, OwnAppendsExtendTheIndex) {
    write_file(cache_, "first.example 192.0.2.1 0\n");
    EXPECT_EQ(by_name("first.example"), (answer{1, "192.0.2.1"}));
    std::string expected = cache();
    for (int i = 0; i < 50; ++i) {
        const std::string name = "n" + std::to_string(i) + ".example";
        const std::string ip = "198.18.0." + std::to_string(i);
        append(name.c_str(), ip.c_str());
        EXPECT_EQ(by_name(name), (answer{1, ip})) << name;
        EXPECT_EQ(by_address(ip), (answer{1, name})) << ip;
    }
    // Names already present, in any letter case, add nothing; the earlier ones are still found.
    const std::string before = cache();
    append("N7.EXAMPLE", "198.18.9.9");
    append("FIRST.example", "198.18.9.9");
    EXPECT_EQ(cache(), before);
    EXPECT_EQ(by_name("first.example"), (answer{1, "192.0.2.1"}));
    EXPECT_EQ(by_name("n0.example"), (answer{1, "198.18.0.0"}));
    EXPECT_EQ(lines_of(cache()).size(), 51u);
}

// The read system calls this process has made so far, as the kernel counts them.
long read_calls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long value = -1;
    while (in >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

// Appends and lookups in quick succession, all within a timestamp tick: once the file's
// last change is the daemon's own append, the lookups answer from the index without
// reading the file again and again.
TEST_F(IndexTest, OwnAppendsDoNotMakeEveryLookupReadTheFile) {
    config.debug_file[0] = '\0';
    write_file(cache_, "first.example 192.0.2.1 0\n");
    ASSERT_GE(read_calls(), 0) << "no read count in /proc/self/io";
    EXPECT_EQ(by_name("first.example"), (answer{1, "192.0.2.1"}));
    const long start = read_calls();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "n" + std::to_string(i) + ".example";
        append(name.c_str(), "198.18.0.1");
        for (int k = 0; k < 5; ++k) EXPECT_EQ(by_name(name), (answer{1, "198.18.0.1"}));
    }
    // At most a few reads for re-reading the file once after the first append.
    EXPECT_LT(read_calls() - start, 10);
}

TEST_F(IndexTest, AppendAfterTornLineMatchesAScan) {
    struct torn_case {
        const char* what;
        std::string file;
    };
    const torn_case cases[] = {
        {"torn with three fields is completed", "a.example 192.0.2.1 0\nb.example 192.0.2.2 17"},
        {"torn with two fields is cut", "a.example 192.0.2.1 0\nb.example 192.0.2"},
        {"a 254-character torn line grows over the limit", std::string(240, 'x') + " 192.0.2.3 123"},
    };
    for (const torn_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cache_, c.file);
        for (const char* q : {"a.example", "b.example"}) EXPECT_EQ(by_name(q), scan_name(cache_, q)) << q;
        append("c.example", "192.0.2.4");
        const std::vector<std::string> names = {"a.example", "b.example", "c.example", std::string(240, 'x')};
        for (const std::string& q : names) EXPECT_EQ(by_name(q), scan_name(cache_, q)) << q;
        for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"})
            EXPECT_EQ(by_address(a), scan_address(cache_, a)) << a;
    }
}

TEST_F(IndexTest, PurgeRebuildsTheIndex) {
    const std::string now = now_text();
    write_file(cache_, "young.example 192.0.2.1 " + now + "\nold.example 192.0.2.2 1\nhost.lan 192.0.2.3 " + now +
                           "\n");
    EXPECT_EQ(by_name("old.example"), (answer{1, "192.0.2.2"}));
    EXPECT_EQ(by_name("host.lan"), (answer{1, "192.0.2.3"}));
    write_file(hosts_, "10.0.0.9 host.lan gate\n");
    purge(3600);
    EXPECT_EQ(by_name("old.example"), (answer{0, ""}));
    EXPECT_EQ(by_name("host.lan"), (answer{1, "10.0.0.9"}));  // the hosts entry stands first now
    EXPECT_EQ(by_name("gate"), (answer{1, "10.0.0.9"}));
    EXPECT_EQ(by_name("young.example"), (answer{1, "192.0.2.1"}));
    EXPECT_EQ(by_address("192.0.2.2"), (answer{0, ""}));
    append("later.example", "192.0.2.8");
    EXPECT_EQ(by_name("later.example"), (answer{1, "192.0.2.8"}));
}

TEST_F(IndexTest, RulesHoldThroughTheIndex) {
    const std::string over_long = "long.example 192.0.2.66 " + std::string(CACHE_LINE_LIMIT, '9') + "\n";
    write_file(cache_, "Dup.Example 192.0.2.1 0\n"
                       "dup.example 192.0.2.2 0\n" +
                           over_long +
                           "wide.example 1234567890.1234567890 0\n"
                           "wide.example 192.0.2.3 0\n"
                           "only.example\n" +
                           std::string("nul\0name 192.0.2.4 0\n", 21) +
                           "v6.example ::1 0\n"
                           "torn.example 192.0.2.5");
    EXPECT_EQ(by_name("DUP.example"), (answer{1, "192.0.2.2"}));  // the newest line, case folded
    EXPECT_EQ(by_address("192.0.2.1"), (answer{1, "Dup.Example"}));
    EXPECT_EQ(by_name("long.example"), (answer{0, ""}));            // over-long line passed over
    EXPECT_EQ(by_address("192.0.2.66"), (answer{0, ""}));
    EXPECT_EQ(by_name("wide.example"), (answer{1, "192.0.2.3"}));  // a run too wide is passed over
    EXPECT_EQ(by_address("1234567890.1234567890"), (answer{0, ""}));  // no address: passed over
    EXPECT_EQ(by_name("only.example"), (answer{0, ""}));
    EXPECT_EQ(by_address("192.0.2.4"), (answer{0, ""}));  // a name with a zero byte is no text
    EXPECT_EQ(by_name("v6.example"), (answer{1, ""}));
    EXPECT_EQ(by_name("torn.example"), (answer{0, ""}));            // torn last line with two fields
    EXPECT_EQ(by_address("192.0.2.5"), (answer{0, ""}));
}

// Random files made of awkward pieces; every lookup must answer as the plain scan does.
std::string random_file(std::mt19937& rng, int lines) {
    const std::vector<std::string> names = {"a.example", "A.EXAMPLE", "b.example", "B.Example", "c", "c\tx",
                                            "d.example", "e-x.example", "#f"};
    const std::vector<std::string> addresses = {"192.0.2.1", "192.0.2.10", "192.0.2.1:", "::1", "192.0.2.2-x",
                                                "1234567890.1234567890", "10.0.0.1", "A.b.C", "2001:DB8::1",
                                                "2001:db8:0:0:0:0:0:1", "fd00::53", "::ffff:192.0.2.1",
                                                "1::2::3", "fe80::1%lo", "0000:0000:0000:0000:0000:0000:0000:0001",
                                                "::"};
    auto pick = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    std::string out;
    for (int i = 0; i < lines; ++i) {
        switch (rng() % 12) {
            case 0: out += "\n"; break;
            case 1: out += pick(names) + "\n"; break;
            case 2: out += pick(names) + " " + pick(addresses) + "\n"; break;
            case 3: out += pick(names) + " " + pick(addresses) + " 0\r\n"; break;
            case 4: out += "  " + pick(names) + "   " + pick(addresses) + "  1 extra\n"; break;
            case 5: out += pick(names) + " " + pick(addresses) + " " + std::string(230 + rng() % 40, '7') + "\n"; break;
            case 6: out += pick(names) + " " + pick(addresses) + " \n"; break;
            default: out += pick(names) + " " + pick(addresses) + " " + std::to_string(rng() % 2000000000) + "\n"; break;
        }
    }
    switch (rng() % 3) {  // the last line may be torn
        case 0: out += pick(names) + " " + pick(addresses); break;
        case 1: out += pick(names) + " " + pick(addresses) + " 5"; break;
        default: break;
    }
    return out;
}

// Names and addresses to ask for in the random files, present and absent ones.
const std::vector<std::string> random_queries = {
    "a.example", "B.EXAMPLE", "c",        "c\tx",     "d.example", "e-x.example",           "#f",         "nothere",
    "192.0.2.1", "192.0.2.10", "::1",     "10.0.0.1", "a.b.c",     "1234567890.1234567890", "192.0.2.1:", "192.0.2.2-x",
    "2001:db8::1", "fd00::53", "::ffff:192.0.2.1", "::", "1::2::3"};

TEST_F(IndexTest, SameAnswersAsAPlainScanOnRandomFiles) {
    std::mt19937 rng(20261222);
    const std::vector<std::string>& queries = random_queries;
    for (int round = 0; round < 200; ++round) {
        const std::string file = random_file(rng, 1 + static_cast<int>(rng() % 30));
        write_file(cache_, file);
        SCOPED_TRACE(testing::Message() << "round " << round << " file:\n" << file);
        for (int step = 0; step < 3; ++step) {
            for (const std::string& q : queries) {
                EXPECT_EQ(by_name(q), scan_name(cache_, q)) << "by name " << q;
                EXPECT_EQ(by_name6(q), scan_name(cache_, q, cache_family::ipv6)) << "by name, IPv6 " << q;
                EXPECT_EQ(by_address(q), scan_address(cache_, q)) << "by address " << q;
            }
            // Appends of new and present names, of either family, keep index and file in step.
            const std::string name = step == 0 ? "a.example" : "new" + std::to_string(round) + "-" + std::to_string(step);
            append(name.c_str(), round % 2 == 0 ? "198.18.7.7" : "fd00::7");
            EXPECT_EQ(by_name(name), scan_name(cache_, name));
            EXPECT_EQ(by_name6(name), scan_name(cache_, name, cache_family::ipv6));
        }
    }
}

// A store that indexes no file (every file is larger than its limit of 0 bytes) answers
// through a temporary index per call: the same first matches as the plain scan and the
// full index, also after its own appends, which reach the file at once even in a batch.
TEST_F(IndexTest, FilesTooLargeToIndexGiveTheSameAnswers) {
    cache_store unindexed(0);
    const auto name_of = [&](const std::string& q, cache_batch* batch, cache_family family = cache_family::ipv4) {
        char ip[DNS_IP6_TEXT_SIZE] = "unchanged";
        const int found = unindexed.lookup_name(config.cache_file, q.c_str(), ip, batch, family);
        return answer{found, ip};
    };
    const auto address_of = [&](const std::string& q, cache_batch* batch) {
        char name[DNS_NAME_SIZE] = "unchanged";
        const int found = unindexed.lookup_ip(config.cache_file, q.c_str(), name, batch);
        return answer{found, name};
    };
    std::mt19937 rng(20261223);
    for (int round = 0; round < 150; ++round) {
        const std::string file = random_file(rng, 1 + static_cast<int>(rng() % 30));
        write_file(cache_, file);
        SCOPED_TRACE(testing::Message() << "round " << round << " file:\n" << file);
        for (int step = 0; step < 3; ++step) {
            const bool batched = step == 2;
            cache_batch batch;
            cache_batch* const in = batched ? &batch : nullptr;
            for (const std::string& q : random_queries) {
                const answer by_scan = scan_name(cache_, q);
                EXPECT_EQ(name_of(q, in), by_scan) << "by name " << q;
                EXPECT_EQ(by_name(q), by_scan) << "by name, full index " << q;
                const answer by_scan6 = scan_name(cache_, q, cache_family::ipv6);
                EXPECT_EQ(name_of(q, in, cache_family::ipv6), by_scan6) << "by name, IPv6 " << q;
                const answer address_by_scan = scan_address(cache_, q);
                EXPECT_EQ(address_of(q, in), address_by_scan) << "by address " << q;
                EXPECT_EQ(by_address(q), address_by_scan) << "by address, full index " << q;
            }
            const std::string name = step == 0 ? "a.example" : "new" + std::to_string(round) + "-" + std::to_string(step);
            unindexed.append(config.cache_file, name.c_str(), "198.18.7.8", in);
            unindexed.append(config.cache_file, name.c_str(), "fd00::8", in);
            const std::string written = cache();
            EXPECT_EQ(name_of(name, in), scan_name(cache_, name));
            EXPECT_EQ(name_of(name, in, cache_family::ipv6), scan_name(cache_, name, cache_family::ipv6));
            EXPECT_EQ(address_of("198.18.7.8", in), scan_address(cache_, "198.18.7.8"));
            unindexed.end(batch);
            EXPECT_EQ(cache(), written);  // nothing was left to write at the end
            EXPECT_EQ(by_name(name), scan_name(cache_, name));
        }
        // The appends of new names were found again.
        EXPECT_EQ(scan_name(cache_, "new" + std::to_string(round) + "-2"), (answer{1, "198.18.7.8"}));
    }
}

// Paths that name no regular file count as a cache file that does not open: nothing is
// read (a FIFO would block, /dev/zero never end), lookups find nothing and leave ip as it
// was; appends are tried at once, also in a batch, and fail.
TEST_F(IndexTest, PathsThatAreNoRegularFile) {
    const fs::path directory = dir_ / "dir";
    fs::create_directories(directory);
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct path_case {
        const char* what;
        std::string path;
        answer name, address;
        bool append_fails;
    };
    const path_case cases[] = {
        {"missing", (dir_ / "missing").string(), {0, "unchanged"}, {0, ""}, false},
        // Neither is read nor written: a lookup finds nothing, an append fails.
        {"directory", directory.string(), {0, "unchanged"}, {0, ""}, true},
        {"character device", "/dev/null", {0, "unchanged"}, {0, ""}, true},
        {"endless device", "/dev/zero", {0, "unchanged"}, {0, ""}, true},
        {"FIFO without a writer", fifo.string(), {0, "unchanged"}, {0, ""}, true},
    };
    for (const path_case& c : cases) {
        for (const bool batched : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (batched ? " in a batch" : ""));
            set(config.cache_file, c.path);
            if (batched) begin_batch();
            EXPECT_EQ(by_name("a.example"), c.name);
            EXPECT_EQ(by_address("192.0.2.1"), c.address);
            take_log();
            if (c.path != (dir_ / "missing").string()) {
                append("b.example", "192.0.2.2");
                // The outcome is in the log before the batch ends: the append went at once.
                const std::vector<std::string> log = take_log();
                const std::string failure = "Could not open cache file '" + c.path + "' for writing";
                EXPECT_EQ(log, c.append_fails ? std::vector<std::string>{failure} : std::vector<std::string>{});
                EXPECT_EQ(by_name("b.example"), (answer{0, "unchanged"}));
            }
            if (batched) end_batch();
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace cache_test
