// The lines of whole RRsets: typed lines ("name TYPE time ttl RDATA"), runs of adjacent
// learned lines answered together (addresses and typed lines alike), RRSIG lines joining
// the run they follow, NODATA and NXDOMAIN for other types with the SOA kept after them.
// Which run answers, through the index and the per-call scan, before and after a purge;
// malformed lines passed over with a log line; what store_set writes reads back as given.
#include <string>
#include <vector>

#include "cache_test_util.h"

namespace cache_test {
namespace {

using TypedTest = CacheTest;

// What a lookup of a name and type says, as one text: "-" for no answer, "NX" / "NODATA"
// (with " SOA <text>" when one was kept) for a negative entry, else the records joined by
// " | " (signatures marked "sig:"), with the TTL of the run.
std::string said(cache_store& store, const char* name, std::uint16_t type, cache_batch* batch = nullptr) {
    cache_set set;
    if (store.lookup_set(config.cache_file, name, type, &set, batch) == 0) return "-";
    std::string out;
    if (set.hit.negative != cache_negative::none) {
        out = set.hit.negative == cache_negative::nxdomain ? "NX" : "NODATA";
        if (!set.soa_text().empty()) out += " SOA " + std::string(set.soa_text());
        return out;
    }
    for (int i = 0; i < set.count; ++i) {
        if (i > 0) out += " | ";
        if (set.items[i].signature) out += "sig:";
        out += set.record(i);
    }
    return out + " ttl " + std::to_string(set.hit.ttl);
}

constexpr std::uint16_t MX = 15, TXT = 16, HTTPS = 65, A = DNS_TYPE_A, AAAA = DNS_TYPE_AAAA;

TEST_F(TypedTest, TableOfLines) {
    const std::string t = now_text(-5), u = now_text(-3);
    struct row {
        const char* what;
        std::string file;
        std::uint16_t type;
        std::string answer;  // for n.test
        bool logged;         // a line was passed over with a log line
    };
    const row rows[] = {
        {"one typed line", "n.test MX " + t + " 300 10 mx1.n.test.\n", MX, "10 mx1.n.test. ttl 300", false},
        {"any letter case of name and type", "N.Test mx " + t + " 300 10 mx1.n.test.\n", MX, "10 mx1.n.test. ttl 300",
         false},
        {"a run of adjacent lines", "n.test MX " + t + " 300 10 mx1.\nn.test MX " + t + " 300 20 mx2.\n", MX,
         "10 mx1. | 20 mx2. ttl 300", false},
        {"RDATA with spaces, runs of them kept inside", "n.test TXT " + t + " 60 \"a  b\" \"c\"\n", TXT,
         "\"a  b\" \"c\" ttl 60", false},
        {"another type is no answer", "n.test MX " + t + " 300 10 mx1.\n", TXT, "-", false},
        {"the newest run replaces the earlier whole",
         "n.test MX " + t + " 300 10 a.\nn.test MX " + t + " 300 20 b.\nn.test MX " + u + " 300 30 c.\n", MX,
         "30 c. ttl 300", false},
        {"another name between ends the run",
         "n.test MX " + t + " 300 10 a.\nm.test MX " + t + " 300 5 z.\nn.test MX " + t + " 300 20 b.\n", MX,
         "20 b. ttl 300", false},
        {"another TTL starts a new run", "n.test MX " + t + " 300 10 a.\nn.test MX " + t + " 301 20 b.\n", MX,
         "20 b. ttl 301", false},
        {"TYPEnnn and the RFC 3597 form", "n.test TYPE65534 " + t + " 300 \\# 2 abcd\n", 65534,
         "\\# 2 abcd ttl 300", false},
        {"a signature joins the run it follows",
         "n.test MX " + t + " 300 10 a.\nn.test RRSIG " + t + " 300 MX 8 2 300 20270101000000 20260101000000 12345 n.test. c2ln\n", MX,
         "10 a. | sig:MX 8 2 300 20270101000000 20260101000000 12345 n.test. c2ln ttl 300", false},
        {"a signature alone answers nothing", "n.test RRSIG " + t + " 300 MX 8 2 300 20270101000000 20260101000000 12345 n.test. c2ln\n", MX, "-",
         false},
        {"a signature of an address run", "n.test 192.0.2.1 " + t + " 300\nn.test RRSIG " + t + " 300 A 8 2 300 20270101000000 20260101000000 12345 n.test. c2ln\n", A,
         "192.0.2.1 | sig:A 8 2 300 20270101000000 20260101000000 12345 n.test. c2ln ttl 300", false},
        {"addresses of one run", "n.test 192.0.2.1 " + t + " 300\nn.test 192.0.2.2 " + t + " 300\n", A,
         "192.0.2.1 | 192.0.2.2 ttl 300", false},
        {"IPv6 addresses of one run, canonical", "n.test fd00:0::1 " + t + " 300\nn.test FD00::2 " + t + " 300\n",
         AAAA, "fd00::1 | fd00::2 ttl 300", false},
        {"the families stay apart", "n.test 192.0.2.1 " + t + " 300\nn.test fd00::1 " + t + " 300\n", A,
         "192.0.2.1 ttl 300", false},
        {"lines without a TTL form no run: the newest", "n.test 192.0.2.1 " + t + "\nn.test 192.0.2.2 " + t + "\n", A,
         "192.0.2.2 ttl 0", false},
        {"NXDOMAIN ends every type", "n.test MX " + t + " 300 10 a.\nn.test NXDOMAIN " + t + " 900\n", MX, "NX", false},
        {"a run after NXDOMAIN answers", "n.test NXDOMAIN " + t + " 900\nn.test MX " + t + " 300 10 a.\n", MX,
         "10 a. ttl 300", false},
        // A newer line of the name shows it exists: its NXDOMAIN answers no type any more,
        // the types without records of their own have none (a miss while the link is up).
        {"NXDOMAIN then an address: the address", "n.test NXDOMAIN " + t + " 900\nn.test 198.18.0.1 " + u + " 300\n", A,
         "198.18.0.1 ttl 300", false},
        {"NXDOMAIN then an address: the other family exists", "n.test NXDOMAIN " + t + " 900\nn.test 198.18.0.1 " + u +
         " 300\n", AAAA, " ttl 300", false},
        {"NXDOMAIN then an address: another type exists", "n.test NXDOMAIN " + t + " 900\nn.test 198.18.0.1 " + u +
         " 300\n", MX, " ttl 300", false},
        {"NXDOMAIN then a typed line: the addresses exist", "n.test NXDOMAIN " + t + " 900\nn.test MX " + u +
         " 300 10 a.\n", A, " ttl 300", false},
        {"NXDOMAIN then a typed line: another type exists", "n.test NXDOMAIN " + t + " 900\nn.test MX " + u +
         " 300 10 a.\n", TXT, " ttl 300", false},
        {"NXDOMAIN then NODATA of one type: another exists", "n.test NXDOMAIN " + t + " 900\nn.test NODATA " + u +
         " 600 AAAA\n", MX, " ttl 600", false},
        {"a run the NXDOMAIN ended stays ended", "n.test MX " + t + " 300 10 a.\nn.test NXDOMAIN " + t +
         " 900\nn.test fd00::1 " + u + " 300\n", MX, " ttl 300", false},
        {"a newer NXDOMAIN ends it again", "n.test NXDOMAIN " + t + " 900\nn.test 198.18.0.1 " + t +
         " 300\nn.test NXDOMAIN " + u + " 900\n", AAAA, "NX", false},
        {"a - line ends every type", "n.test MX " + t + " 300 10 a.\nn.test - " + t + "\n", MX, "-", false},
        {"NODATA of the type", "n.test MX " + t + " 300 10 a.\nn.test NODATA " + t + " 900 MX\n", MX, "NODATA", false},
        {"NODATA of another type leaves it", "n.test MX " + t + " 300 10 a.\nn.test NODATA " + t + " 900 TXT\n", MX,
         "10 a. ttl 300", false},
        {"NXDOMAIN with its SOA", "n.test NXDOMAIN " + t + " 900 SOA test. ns.test. h.test. 1 2 3 4 5\n", TXT,
         "NX SOA test. ns.test. h.test. 1 2 3 4 5", false},
        {"NODATA with its SOA", "n.test NODATA " + t + " 900 AAAA SOA test. ns.test. h.test. 1 2 3 4 5\n", AAAA,
         "NODATA SOA test. ns.test. h.test. 1 2 3 4 5", false},
        {"an address with an octet over 255: passed over", "n.test 198.18.0.300 " + t + " 300\n", A, "-", true},
        {"an address of five parts: passed over", "n.test 198.18.0.1.5 " + t + " 300\n", AAAA, "-", true},
        {"an IPv6 address that does not read: passed over", "n.test fd00::1::2 " + t + " 300\n", AAAA, "-", true},
        {"an address line as earlier versions wrote it", "n.test 198.18.0.1 " + t + "\n", A, "198.18.0.1 ttl 0",
         false},
        {"a typed line without RDATA: passed over", "n.test MX " + t + " 300\n", MX, "-", true},
        {"a typed line without TTL: passed over", "n.test MX " + t + "\n", MX, "-", true},
        {"RDATA that does not read: passed over", "n.test TYPE65534 " + t + " 300 \\# 2 zz\n", 65534, "-", true},
        {"a signature of no type: passed over", "n.test RRSIG " + t + " 300 NOTATYPE 1\n", MX, "-", true},
        {"NXDOMAIN with junk after it: passed over", "n.test NXDOMAIN " + t + " 900 junk\n", MX, "-", true},
        {"a typed line cut short at the end is never served",
         "n.test MX " + t + " 300 10 a.\nn.test MX " + u + " 300 20 b", MX, "10 a. ttl 300", false},
        {"a typed line longer than a line is passed over whole",
         "n.test TXT " + t + " 60 \"" + std::string(CACHE_LINE_LIMIT, 'x') + "\"\nn.test TXT " + t + " 60 \"ok\"\n",
         TXT, "\"ok\" ttl 60", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        take_log();
        write_file(cache_, r.file);
        cache_store unindexed(0);
        for (cache_store* s : {&store_, &unindexed}) EXPECT_EQ(said(*s, "n.test", r.type), r.answer);
        bool logged = false;
        for (const std::string& line : take_log()) logged = logged || line.find("passed over") != std::string::npos;
        EXPECT_EQ(logged, r.logged);
        // The purge keeps what answers, and it reads the same afterwards.
        purge(3600);
        EXPECT_EQ(said(store_, "n.test", r.type), r.answer) << cache();
    }
}

TEST_F(TypedTest, StoredSetsReadBackAsGiven) {
    const std::vector<std::string_view> mx = {"10 mx1.n.test.", "20 mx2.n.test."};
    const std::vector<std::string_view> sigs = {"MX 8 2 300 20270101000000 20260101000000 12345 n.test. YWJj"};
    store_.store_set(config.cache_file, "n.test", MX, mx, sigs, 300);
    const std::vector<std::string_view> four = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
    store_.store_set(config.cache_file, "n.test", A, four, {}, 120);
    const std::vector<std::string_view> six = {"fd00::1"};
    store_.store_set(config.cache_file, "n.test", AAAA, six, {}, 120);
    const std::string t = now_text();
    EXPECT_EQ(lines_of(cache()), (std::vector<std::string>{
                                     "n.test MX " + t + " 300 10 mx1.n.test.\n",
                                     "n.test MX " + t + " 300 20 mx2.n.test.\n",
                                     "n.test RRSIG " + t + " 300 MX 8 2 300 20270101000000 20260101000000 12345 n.test. YWJj\n",
                                     "n.test 192.0.2.1 " + t + " 120\n",
                                     "n.test 192.0.2.2 " + t + " 120\n",
                                     "n.test 192.0.2.3 " + t + " 120\n",
                                     "n.test 192.0.2.4 " + t + " 120\n",
                                     "n.test fd00::1 " + t + " 120\n",
                                 }));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "as written" : "after a purge");
        EXPECT_EQ(said(store_, "n.test", MX), "10 mx1.n.test. | 20 mx2.n.test. | sig:MX 8 2 300 20270101000000 20260101000000 12345 n.test. YWJj ttl 300");
        EXPECT_EQ(said(store_, "n.test", A), "192.0.2.1 | 192.0.2.2 | 192.0.2.3 | 192.0.2.4 ttl 120");
        EXPECT_EQ(said(store_, "n.test", AAAA), "fd00::1 ttl 120");
        // Every address of a run is found by address.
        char name[DNS_NAME_SIZE];
        EXPECT_EQ(lookup_ip("192.0.2.3", name), 1);
        EXPECT_STREQ(name, "n.test");
        purge(3600);
    }
    // A newer set replaces the run whole, in a batch as at once.
    begin_batch();
    const std::vector<std::string_view> two = {"192.0.2.9", "192.0.2.8"};
    store_.store_set(config.cache_file, "n.test", A, two, {}, 60, batch_);
    EXPECT_EQ(said(store_, "n.test", A, batch_), "192.0.2.9 | 192.0.2.8 ttl 60");
    end_batch();
    EXPECT_EQ(said(store_, "n.test", A), "192.0.2.9 | 192.0.2.8 ttl 60");
    cache_store fresh;
    EXPECT_EQ(said(fresh, "n.test", A), "192.0.2.9 | 192.0.2.8 ttl 60");
    // Two sets of one name and type right after each other, within the same second and
    // with the same TTL: the second still replaces the first (stamped a second earlier).
    const std::vector<std::string_view> one = {"192.0.2.31"}, other = {"192.0.2.32"};
    for (cache_batch* b : {static_cast<cache_batch*>(nullptr), batch_storage_.get()}) {
        if (b != nullptr) begin_batch();
        store_.store_set(config.cache_file, "same.test", A, one, {}, 77, batch_);
        store_.store_set(config.cache_file, "same.test", A, other, {}, 77, batch_);
        EXPECT_EQ(said(store_, "same.test", A, batch_), "192.0.2.32 ttl 77");
        if (b != nullptr) end_batch();
        EXPECT_EQ(said(fresh, "same.test", A), "192.0.2.32 ttl 77");
    }
}

TEST_F(TypedTest, SetsAreBoundedAndRefusedWhole) {
    // A set of CACHE_SET_MAX records is kept whole; one of more, or with its signatures
    // more, is not kept at all (a part would answer as if it were the whole), and the
    // earlier set of the name and type stays as it was.
    std::vector<std::string> texts;
    for (int i = 0; i < CACHE_SET_MAX + 8; ++i) texts.push_back("192.0.2." + std::to_string(i + 1));
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const std::span<const std::string_view> full(views.data(), static_cast<std::size_t>(CACHE_SET_MAX));
    store_.store_set(config.cache_file, "big.test", A, full, {}, 300);
    EXPECT_EQ(lines_of(cache()).size(), static_cast<std::size_t>(CACHE_SET_MAX));
    cache_set set;
    ASSERT_EQ(store_.lookup_set(config.cache_file, "big.test", A, &set), 1);
    EXPECT_EQ(set.count, CACHE_SET_MAX);
    EXPECT_EQ(set.record(CACHE_SET_MAX - 1), texts[CACHE_SET_MAX - 1]);
    const std::string before = cache();
    const std::vector<std::string_view> signature = {"A 8 2 300 1767400000 1767300000 7 test. AAAA"};
    struct Over {
        const char* name;
        std::size_t records;
        std::span<const std::string_view> signatures;
    };
    for (const Over& o : {Over{"records", views.size(), {}}, Over{"records", CACHE_SET_MAX + 1u, {}},
                          Over{"with a signature", CACHE_SET_MAX + 0u, signature}}) {
        SCOPED_TRACE(std::string(o.name) + " " + std::to_string(o.records));
        take_log();
        store_.store_set(config.cache_file, "big.test", A, std::span(views).first(o.records), o.signatures, 300);
        store_.store_set(config.cache_file, "new.test", A, std::span(views).first(o.records), o.signatures, 300);
        const std::vector<std::string> log = take_log();
        EXPECT_EQ(cache(), before);
        EXPECT_EQ(said(store_, "new.test", A), "-");
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("Not caching: the answer holds more than 32 records: new.test"), std::string::npos)
            << log.back();
    }
    // A record whose line would be longer than a line: the set is not kept at all.
    take_log();
    const std::string huge = "\"" + std::string(CACHE_LINE_LIMIT, 'x') + "\"";
    const std::vector<std::string_view> txt = {"\"short\"", huge};
    store_.store_set(config.cache_file, "long.test", TXT, txt, {}, 300);
    const std::vector<std::string> log = take_log();
    EXPECT_EQ(said(store_, "long.test", TXT), "-");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Not caching: the entry would be longer than"), std::string::npos);
    // RDATA text with a line end is refused, the hosts names are never written.
    const std::vector<std::string_view> forged = {"10 a.\nforged 192.0.2.66 0"};
    store_.store_set(config.cache_file, "f.test", MX, forged, {}, 300);
    EXPECT_EQ(said(store_, "forged", A), "-");
    EXPECT_EQ(said(store_, "f.test", MX), "-");
}

TEST_F(TypedTest, NegativeEntriesOfAnyTypeWithTheirSoa) {
    store_.record_negative_type(config.cache_file, "gone.test", true, MX, 600, "test. ns.test. h.test. 7 2 3 4 5");
    store_.record_negative_type(config.cache_file, "some.test", false, TXT, 600, "test. ns.test. h.test. 7 2 3 4 5");
    store_.record_negative_type(config.cache_file, "bare.test", false, AAAA, 600, {});
    // An SOA that does not read back is left out; the entry stays.
    store_.record_negative_type(config.cache_file, "odd.test", false, MX, 600, "test. \\# 2 zz");
    const std::string t = now_text();
    EXPECT_EQ(lines_of(cache()), (std::vector<std::string>{
                                     "gone.test NXDOMAIN " + t + " 600 SOA test. ns.test. h.test. 7 2 3 4 5\n",
                                     "some.test NODATA " + t + " 600 TXT SOA test. ns.test. h.test. 7 2 3 4 5\n",
                                     "bare.test NODATA " + t + " 600 AAAA\n",
                                     "odd.test NODATA " + t + " 600 MX\n",
                                 }));
    EXPECT_EQ(said(store_, "gone.test", HTTPS), "NX SOA test. ns.test. h.test. 7 2 3 4 5");
    EXPECT_EQ(said(store_, "gone.test", A), "NX SOA test. ns.test. h.test. 7 2 3 4 5");
    EXPECT_EQ(said(store_, "some.test", TXT), "NODATA SOA test. ns.test. h.test. 7 2 3 4 5");
    EXPECT_EQ(said(store_, "some.test", MX), "-");
    EXPECT_EQ(said(store_, "bare.test", AAAA), "NODATA");
    EXPECT_EQ(said(store_, "odd.test", MX), "NODATA");
    purge(3600);
    EXPECT_EQ(said(store_, "some.test", TXT), "NODATA SOA test. ns.test. h.test. 7 2 3 4 5");
}

}  // namespace
}  // namespace cache_test

namespace cache_test {
namespace {

// Every line of the manual page's example file reads as what it shows: none is passed over.
TEST_F(TypedTest, ManualPageExamplesRead) {
    const std::string page = read_file(fs::path(NUBRIK_SOURCE_DIR) / "doc" / "nubrik-cache.5");
    const std::size_t from = page.find(".SH EXAMPLES\n.nf\n");
    ASSERT_NE(from, std::string::npos);
    const std::size_t start = from + std::string(".SH EXAMPLES\n.nf\n").size();
    std::string file = page.substr(start, page.find(".fi\n", start) - start);
    // The page's escapes: "\-" is a hyphen, "\e" a backslash.
    for (std::size_t at = 0; (at = file.find("\\-", at)) != std::string::npos;) file.replace(at, 2, "-");
    for (std::size_t at = 0; (at = file.find("\\e", at)) != std::string::npos; ++at) file.replace(at, 2, "\\");
    write_file(cache_, file);
    take_log();
    EXPECT_EQ(said(store_, "www.example", A), "192.0.2.7 | 192.0.2.8 ttl 300");
    EXPECT_EQ(said(store_, "example", MX), "10 mx1.example. | 20 mx2.example. ttl 3600");
    EXPECT_EQ(said(store_, "7.2.0.192.in-addr.arpa", DNS_TYPE_PTR), "www.example. ttl 300");
    EXPECT_EQ(said(store_, "typo.example", HTTPS), "NX SOA example. ns.example. host.example. 1 7200 900 1209600 600");
    EXPECT_EQ(said(store_, "old.example", A), "-");
    for (const std::string& line : take_log()) EXPECT_EQ(line.find("passed over"), std::string::npos) << line;
}

}  // namespace
}  // namespace cache_test
