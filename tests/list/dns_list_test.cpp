/*
 * Drives the request list through adds, lookups, removals and dumps, and checks both the links
 * left behind and the exact log text. The fixture sends the log to a file in a directory of its
 * own, and the tests read and delete that file between steps so that a comparison covers only the
 * lines since the last read. The list is known only by its head pointer, so the result of an add
 * or remove has to be stored back into head_ before the next call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/debug_log.h"
#include "list/dns_list.h"

namespace fs = std::filesystem;

namespace {

// Derives the fields from the arguments so an entry can be recognised later: id 2 with name "n2"
// gives question "q-n2", source port 1002 and address 0x0a000003.
dns_request make_request(std::uint16_t id, const char* name, const char* ip) {
    dns_request req{};
    req.header.id = id;
    std::snprintf(req.name, sizeof req.name, "%s", name);
    std::snprintf(req.ip, sizeof req.ip, "%s", ip);
    // The "q-" prefix separates the two name fields in the log: dump lines print name, while the
    // lines of a lookup print the question name.
    std::snprintf(req.question[0].name, sizeof req.question[0].name, "q-%s", name);
    req.src_addr = 0x0a000001u + id;
    req.src_port = 1000 + id;
    req.packet_len = 12;
    req.age = 7;
    return req;
}

class DnsListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process ID plus test name keeps tests that run at the same time out of each other's log.
        dir_ = fs::temp_directory_path() /
               ("nubrik-list-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        config = {};
        conf_defaults();
        // Set after the defaults are loaded, so that they cannot overwrite the test's own values.
        config.daemon = 1;
        log_ = dir_ / "debug.log";
        std::snprintf(config.debug_file, sizeof config.debug_file, "%s", log_.c_str());
        prefix_ = "[ " + std::to_string(getpid()) + " ]: ";
    }
    void TearDown() override {
        while (head_ != nullptr) head_ = dns_list_remove(head_, head_);
        fs::remove_all(dir_);
    }
    // Adds one request per id, in order, so the last one is the head.
    void add(const std::vector<std::uint16_t>& ids) {
        for (std::uint16_t id : ids) {
            const std::string n = "n" + std::to_string(id);
            const dns_request req = make_request(id, n.c_str(), "192.0.2.1");
            head_ = dns_list_add(head_, &req);
        }
    }
    // Walks from the head, so the result is the reverse of the order of adding: add({1, 2, 3})
    // gives {3, 2, 1}.
    std::vector<std::uint16_t> ids() const {
        std::vector<std::uint16_t> out;
        for (const dns_request* e = head_; e != nullptr; e = e->next) out.push_back(e->header.id);
        return out;
    }
    // Returns what was logged since the previous call. Deleting the file is what resets it, so
    // later lines must land in a newly created file; if nothing was logged, the open fails and the
    // result is an empty string.
    std::string take_log() {
        std::ifstream in(log_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        in.close();
        fs::remove(log_);
        return s.str();
    }
    fs::path dir_, log_;
    std::string prefix_;
    dns_request* head_ = nullptr;
};

TEST_F(DnsListTest, AddKeepsAWholeCopyAtTheHead) {
    dns_request req = make_request(0x1234, "alpha.example", "192.0.2.7");
    head_ = dns_list_add(head_, &req);
    ASSERT_NE(head_, nullptr);
    EXPECT_NE(head_, &req);
    EXPECT_EQ(head_->next, nullptr);
    // Every field is copied, age included; the caller's record is then reused freely.
    dns_request expected = req;
    // The list owns the link field. It is null here because the list was empty, which lets the
    // whole record be compared byte for byte.
    expected.next = nullptr;
    std::strcpy(req.name, "reused");
    req.header.id = 1;
    EXPECT_EQ(std::memcmp(head_, &expected, sizeof expected), 0);

    char addr[64];
    std::snprintf(addr, sizeof addr, "Addr: %lx\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(head_)));
    EXPECT_EQ(take_log(), prefix_ + addr);

    // The second add must link to this same address: existing entries stay where they are.
    dns_request* const first = head_;
    add({9});
    EXPECT_EQ(head_->next, first);
    EXPECT_EQ(ids(), (std::vector<std::uint16_t>{9, 0x1234}));
}

TEST_F(DnsListTest, FindOnEmptyListLogsOnlyTheDumpLine) {
    const dns_request req = make_request(5, "x", "");
    EXPECT_EQ(dns_list_find_by_id(nullptr, &req), nullptr);
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n");
}

// A lookup logs in two passes: first the dump of the whole list, then one line for each entry
// compared. With 3, 2, 1 and ID 2 sought, entry 1 appears in the dump but gets no comparison line.
// The last number on those lines is the ID sought.
TEST_F(DnsListTest, FindLogsDumpAndEachVisitedEntryUpToTheMatch) {
    add({1, 2, 3});  // head: 3
    // Discards the lines logged by the adds.
    take_log();
    const dns_request req = make_request(2, "other", "");
    const dns_request* found = dns_list_find_by_id(head_, &req);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, "n2");
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n" +                                  //
                              prefix_ + "    ID: 3 ... Name: n3 ---- IP: 192.0.2.1\n" +  //
                              prefix_ + "    ID: 2 ... Name: n2 ---- IP: 192.0.2.1\n" +  //
                              prefix_ + "    ID: 1 ... Name: n1 ---- IP: 192.0.2.1\n" +  //
                              prefix_ + "1. Name: q-n3  ....  3  --- 2. 2\n" +           //
                              prefix_ + "1. Name: q-n2  ....  2  --- 2. 2\n");
}

TEST_F(DnsListTest, MissVisitsEveryEntryAndIdsPrintUnsigned) {
    // Both IDs are above 32767; printed as signed 16-bit values they would show as -1 and -25536.
    add({65535, 40000});
    take_log();
    const dns_request req = make_request(7, "x", "");
    EXPECT_EQ(dns_list_find_by_id(head_, &req), nullptr);
    const std::string log = take_log();
    EXPECT_NE(log.find(prefix_ + "    ID: 65535 ... Name: n65535 ---- IP: 192.0.2.1\n"), std::string::npos);
    // Searching for both lines as one string also proves that they are adjacent and that the head,
    // 40000, is visited first.
    EXPECT_NE(log.find(prefix_ + "1. Name: q-n40000  ....  40000  --- 2. 7\n" + prefix_ +
                       "1. Name: q-n65535  ....  65535  --- 2. 7\n"),
              std::string::npos);
}

TEST_F(DnsListTest, DuplicateIdsFindTheNewestThenTheOlder) {
    const dns_request req = make_request(4, "x", "");
    // With and without a log destination: the walk without logging must match the same.
    for (bool logging : {true, false}) {
        SCOPED_TRACE(logging ? "logging" : "no log destination");
        if (!logging) config.debug_file[0] = '\0';
        while (head_ != nullptr) head_ = dns_list_remove(head_, head_);
        // The list is now 4, 8, 4 from the head. The first lookup must return the head; once that
        // is removed, the second must return the tail, whose next is null.
        add({4, 8, 4});
        dns_request* newest = dns_list_find_by_id(head_, &req);
        EXPECT_EQ(newest, head_);
        head_ = dns_list_remove(head_, newest);
        const dns_request* older = dns_list_find_by_id(head_, &req);
        ASSERT_NE(older, nullptr);
        EXPECT_EQ(older->next, nullptr);
        EXPECT_EQ(ids(), (std::vector<std::uint16_t>{8, 4}));
    }
    // The loop ends with the log destination cleared, so this miss is checked without logging, on
    // a list still holding 8 and 4.
    const dns_request none = make_request(99, "x", "");
    EXPECT_EQ(dns_list_find_by_id(head_, &none), nullptr);
}

TEST_F(DnsListTest, RemoveRelinksTheRest) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> added;  // head is the last
        std::size_t position;              // from the head
        std::vector<std::uint16_t> left;
    } cases[] = {
        {"head", {1, 2, 3}, 0, {2, 1}},
        {"middle", {1, 2, 3}, 1, {3, 1}},
        {"oldest", {1, 2, 3}, 2, {3, 2}},
        {"only entry", {1}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        add(c.added);
        dns_request* victim = head_;
        // Position counts from the newest: for "middle" the list is 3, 2, 1, so one step reaches 2
        // and leaves {3, 1}.
        for (std::size_t i = 0; i < c.position; ++i) victim = victim->next;
        head_ = dns_list_remove(head_, victim);
        EXPECT_EQ(ids(), c.left);
        if (c.left.empty()) {
            EXPECT_EQ(head_, nullptr);
        }
        while (head_ != nullptr) head_ = dns_list_remove(head_, head_);
    }
}

TEST_F(DnsListTest, RemoveOfNullChangesNothing) {
    add({1, 2});
    dns_request* const before = head_;
    // A null victim must hand back the head it was given, because callers overwrite their head
    // with the result.
    EXPECT_EQ(dns_list_remove(head_, nullptr), before);
    EXPECT_EQ(ids(), (std::vector<std::uint16_t>{2, 1}));
    EXPECT_EQ(dns_list_remove(nullptr, nullptr), nullptr);
}

TEST_F(DnsListTest, PrintDumpsNewestFirst) {
    add({10});
    const dns_request wide = make_request(11, "b.example", "192.0.2.200");
    head_ = dns_list_add(head_, &wide);
    take_log();
    dns_list_print(head_);
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n" + prefix_ + "    ID: 11 ... Name: b.example ---- IP: 192.0.2.200\n" +
                              prefix_ + "    ID: 10 ... Name: n10 ---- IP: 192.0.2.1\n");
    // An empty list still logs the heading line.
    dns_list_print(nullptr);
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n");
}

}  // namespace
