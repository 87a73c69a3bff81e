// The pending list: entries added at the newest end, found by client (address, port and
// ID) and by forwarding socket, removed from anywhere with their socket closed, cleared,
// and the dump and comparison lines of the debug log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "conf/config.h"
#include "list/dns_list.h"
#include "support/test_support.h"

namespace {

dns_request make_request(std::uint16_t id, const char* name, const char* ip, std::uint32_t addr = 0x0a000001u,
                         std::int32_t port = 1000) {
    dns_request req{};
    req.header.id = id;
    std::snprintf(req.name, sizeof req.name, "%s", name);
    std::snprintf(req.ip, sizeof req.ip, "%s", ip);
    std::snprintf(req.question[0].name, sizeof req.question[0].name, "q-%s", name);
    req.src_addr = addr;
    req.src_port = port;
    req.packet_len = 12;
    req.age = 7;
    return req;
}

// A descriptor of the test's own for an entry to own (the list closes it).
int new_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

class DnsListTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = {};
        conf_defaults();
        config.daemon = 1;
        log_ = dir_ / "debug.log";
        std::snprintf(config.debug_file, sizeof config.debug_file, "%s", log_.c_str());
        prefix_ = "[ " + std::to_string(getpid()) + " ]: ";
        dns_list_clear(list_.get());
    }
    void TearDown() override {
        dns_list_clear(list_.get());
        config = {};
    }
    // Adds one request per ID from the same client, in order, so the last one is the newest.
    void add(const std::vector<std::uint16_t>& ids) {
        for (std::uint16_t id : ids) {
            char n[16];
            std::snprintf(n, sizeof n, "n%u", static_cast<unsigned>(id));
            const dns_request req = make_request(id, n, "192.0.2.1");
            ASSERT_NE(dns_list_add(list_.get(), &req, new_descriptor(), static_cast<std::uint16_t>(id ^ 0xFFFF),
                                   0x0200007fu),
                      nullptr);
        }
    }
    // The IDs from the newest to the oldest, checked against the walk the other way, the
    // record links, the size and both indexes.
    std::vector<std::uint16_t> ids() const {
        std::vector<std::uint16_t> out;
        std::vector<const dns_pending*> forward;
        const dns_pending* newer = nullptr;
        for (const dns_pending* e = list_->newest; e != nullptr; e = e->older) {
            EXPECT_EQ(e->newer, newer);
            EXPECT_EQ(e->request.next, e->older != nullptr ? &e->older->request : nullptr);
            EXPECT_EQ(dns_list_find_by_socket(list_.get(), e->sock), e);
            EXPECT_FALSE(is_closed(e->sock));
            out.push_back(e->request.header.id);
            forward.push_back(e);
            newer = e;
        }
        EXPECT_EQ(list_->oldest, newer);
        EXPECT_EQ(list_->size, out.size());
        std::vector<const dns_pending*> backward;
        for (const dns_pending* e = list_->oldest; e != nullptr; e = e->newer) backward.insert(backward.begin(), e);
        EXPECT_EQ(backward, forward);
        return out;
    }
    std::string take_log() {
        const std::string text = slurp(log_);
        fs::remove(log_);
        return text;
    }

    scratch_dir dir_{"list"};
    fs::path log_;
    std::string prefix_;
    std::unique_ptr<dns_pending_list> list_ = std::make_unique<dns_pending_list>();
};

TEST_F(DnsListTest, AddKeepsAWholeCopyAtTheNewestEnd) {
    dns_request req = make_request(0x1234, "alpha.example", "192.0.2.7");
    const int sock = new_descriptor();
    dns_pending* const entry = dns_list_add(list_.get(), &req, sock, 0xBEEF, 0x0200007fu);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(list_->newest, entry);
    EXPECT_EQ(list_->oldest, entry);
    EXPECT_EQ(list_->size, 1u);
    EXPECT_EQ(entry->sock, sock);
    EXPECT_EQ(entry->forwarded_id, 0xBEEF);
    EXPECT_EQ(entry->upstream, 0x0200007fu);
    EXPECT_EQ(entry->newer, nullptr);
    EXPECT_EQ(entry->older, nullptr);
    // Every field is copied, age included; the caller's record is then reused freely.
    dns_request expected = req;
    expected.next = nullptr;
    std::strcpy(req.name, "reused");
    req.header.id = 1;
    EXPECT_EQ(std::memcmp(&entry->request, &expected, sizeof expected), 0);

    char addr[64];
    std::snprintf(addr, sizeof addr, "Addr: %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry)));
    EXPECT_EQ(take_log(), prefix_ + addr);

    add({9});
    EXPECT_EQ(list_->newest->older, entry);
    EXPECT_EQ(entry->newer, list_->newest);
    EXPECT_EQ(list_->oldest, entry);
    EXPECT_EQ(ids(), (std::vector<std::uint16_t>{9, 0x1234}));
}

TEST_F(DnsListTest, FindByClientNeedsTheSameAddressPortAndId) {
    const dns_request asked = make_request(77, "a.example", "", 0x0a000001u, 4000);
    ASSERT_NE(dns_list_add(list_.get(), &asked, new_descriptor(), 1, 0), nullptr);
    struct Case {
        const char* name;
        std::uint32_t addr;
        std::int32_t port;
        std::uint16_t id;
        bool found;
    };
    const Case cases[] = {
        {"same client and ID", 0x0a000001u, 4000, 77, true},
        {"same ID from another port", 0x0a000001u, 4001, 77, false},
        {"same ID and port from another address", 0x0a000002u, 4000, 77, false},
        {"another ID from the same client", 0x0a000001u, 4000, 78, false},
        {"port and ID swapped", 0x0a000001u, 77, 4000, false},
    };
    for (const bool logging : {true, false}) {
        SCOPED_TRACE(logging ? "logging" : "no log destination");
        if (!logging) config.debug_file[0] = '\0';
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The name does not take part: a repeat is recognised by its sender and ID.
            const dns_request probe = make_request(c.id, "other.example", "", c.addr, c.port);
            dns_pending* const found = dns_list_find_by_client(list_.get(), &probe);
            EXPECT_EQ(found, c.found ? list_->newest : nullptr);
        }
    }
    // Each of the same ID from other clients is a request of its own, found as itself.
    const dns_request other_port = make_request(77, "b.example", "", 0x0a000001u, 4001);
    const dns_request other_addr = make_request(77, "c.example", "", 0x0a000002u, 4000);
    dns_pending* const b = dns_list_add(list_.get(), &other_port, new_descriptor(), 2, 0);
    dns_pending* const c = dns_list_add(list_.get(), &other_addr, new_descriptor(), 3, 0);
    EXPECT_EQ(dns_list_find_by_client(list_.get(), &asked), list_->oldest);
    EXPECT_EQ(dns_list_find_by_client(list_.get(), &other_port), b);
    EXPECT_EQ(dns_list_find_by_client(list_.get(), &other_addr), c);
    EXPECT_EQ(list_->size, 3u);
}

TEST_F(DnsListTest, FindByClientLogsTheDumpAndTheEntryItCompares) {
    const dns_request req = make_request(65535, "n65535", "192.0.2.1");
    EXPECT_EQ(dns_list_find_by_client(list_.get(), &req), nullptr);
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n");

    add({65535});
    take_log();
    ASSERT_EQ(dns_list_find_by_client(list_.get(), &req), list_->newest);
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n" +                                           //
                              prefix_ + "    ID: 65535 ... Name: n65535 ---- IP: 192.0.2.1\n" +  //
                              prefix_ + "1. Name: q-n65535  ....  65535  --- 2. 65535\n");
}

TEST_F(DnsListTest, LogLinesEscapeTheNames) {
    // A name with LF, CR, a blank and a byte above 0x7E cannot start or forge a line.
    dns_request req = make_request(5, "x", "");
    std::snprintf(req.name, sizeof req.name, "%s", "evil\nline.example");
    std::snprintf(req.ip, sizeof req.ip, "%s", "1 2\r");
    std::snprintf(req.question[0].name, sizeof req.question[0].name, "%s", "q\n[ 1 ]: \xC3");
    ASSERT_NE(dns_list_add(list_.get(), &req, new_descriptor(), 1, 0), nullptr);
    take_log();
    ASSERT_NE(dns_list_find_by_client(list_.get(), &req), nullptr);
    const std::string text = take_log();
    EXPECT_EQ(text, prefix_ + "Dumping list:\n" +                                                    //
                        prefix_ + "    ID: 5 ... Name: evil\\010line.example ---- IP: 1\\0322\\013\n" +  //
                        prefix_ + "1. Name: q\\010[\\0321\\032]:\\032\\195  ....  5  --- 2. 5\n");
    EXPECT_EQ(count_of(text, "\n"), 3u);
}

TEST_F(DnsListTest, FindBySocket) {
    add({1, 2, 3});
    const dns_pending* const middle = list_->newest->older;
    EXPECT_EQ(dns_list_find_by_socket(list_.get(), middle->sock), middle);
    EXPECT_EQ(dns_list_find_by_socket(list_.get(), list_->oldest->sock), list_->oldest);
    const unique_fd outsider{new_descriptor()};
    EXPECT_EQ(dns_list_find_by_socket(list_.get(), outsider.get()), nullptr);
    EXPECT_EQ(dns_list_find_by_socket(list_.get(), -1), nullptr);
}

TEST_F(DnsListTest, RemoveRelinksTheRestAndClosesTheSocket) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> added;  // the newest is the last
        std::size_t position;              // from the newest
        std::vector<std::uint16_t> left;
    } cases[] = {
        {"newest", {1, 2, 3}, 0, {2, 1}},
        {"middle", {1, 2, 3}, 1, {3, 1}},
        {"oldest", {1, 2, 3}, 2, {3, 2}},
        {"only entry", {1}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dns_list_clear(list_.get());
        add(c.added);
        dns_pending* victim = list_->newest;
        for (std::size_t i = 0; i < c.position; ++i) victim = victim->older;
        const int sock = victim->sock;
        const dns_request client = victim->request;
        dns_list_remove(list_.get(), victim);
        EXPECT_TRUE(is_closed(sock));
        EXPECT_EQ(ids(), c.left);  // also finds every remaining entry by its socket
        EXPECT_EQ(dns_list_find_by_client(list_.get(), &client), nullptr);
        for (const dns_pending* e = list_->newest; e != nullptr; e = e->older)
            EXPECT_EQ(dns_list_find_by_client(list_.get(), &e->request), e);
        if (c.left.empty()) {
            EXPECT_EQ(list_->newest, nullptr);
            EXPECT_EQ(list_->oldest, nullptr);
        }
    }
}

TEST_F(DnsListTest, RemoveOfNullChangesNothing) {
    add({1, 2});
    dns_list_remove(list_.get(), nullptr);
    EXPECT_EQ(ids(), (std::vector<std::uint16_t>{2, 1}));
}

TEST_F(DnsListTest, ClearClosesEverySocketAndLeavesAnEmptyListReadyForUse) {
    add({1, 2, 3});
    std::vector<int> socks;
    std::vector<dns_request> clients;
    for (const dns_pending* e = list_->newest; e != nullptr; e = e->older) {
        socks.push_back(e->sock);
        clients.push_back(e->request);
    }
    dns_list_clear(list_.get());
    for (const int sock : socks) EXPECT_TRUE(is_closed(sock)) << sock;
    EXPECT_EQ(list_->newest, nullptr);
    EXPECT_EQ(list_->oldest, nullptr);
    EXPECT_EQ(list_->size, 0u);
    for (const auto& client : clients) EXPECT_EQ(dns_list_find_by_client(list_.get(), &client), nullptr);
    add({4});
    EXPECT_EQ(ids(), (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(dns_list_find_by_client(list_.get(), &list_->newest->request), list_->newest);
}

TEST_F(DnsListTest, PrintDumpsNewestFirst) {
    add({10});
    const dns_request wide = make_request(11, "b.example", "192.0.2.200");
    ASSERT_NE(dns_list_add(list_.get(), &wide, new_descriptor(), 0, 0), nullptr);
    take_log();
    dns_list_print(list_.get());
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n" + prefix_ + "    ID: 11 ... Name: b.example ---- IP: 192.0.2.200\n" +
                              prefix_ + "    ID: 10 ... Name: n10 ---- IP: 192.0.2.1\n");
    dns_list_clear(list_.get());
    take_log();
    dns_list_print(list_.get());
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n");
    // Without a destination nothing is formatted or written.
    add({12});
    take_log();
    config.debug_file[0] = '\0';
    dns_list_print(list_.get());
    EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
