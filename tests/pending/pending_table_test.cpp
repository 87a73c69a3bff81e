// The pending table: entries added at the newest end, found by client (address, port and
// ID) and by forwarding socket, taken from anywhere, cleared with their sockets closed,
// and the dump and comparison lines of the debug log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_log.h"
#include "conf/config.h"
#include "dns/dns_socket.h"
#include "pending/pending_table.h"
#include "support/test_support.h"

namespace {

// A decoded question of the given type for name (for PTR, address is the reversed text).
dns_question make_question(std::uint16_t id, std::uint16_t type, const char* name, const char* address = "") {
    dns_question q{};
    q.header.id = id;
    q.header.qdcount = 1;
    q.type = type;
    q.qclass = DNS_CLASS_IN;
    std::snprintf(q.name, sizeof q.name, "%s", name);
    std::snprintf(q.address, sizeof q.address, "%s", address);
    return q;
}

pending_client make_client(std::uint16_t id, std::uint32_t addr = 0x0a000001u, int port = 1000) {
    return {net_address::ipv4(addr, port), id, {}};
}

// A descriptor of the test's own for an entry to own (the table closes it).
unique_fd new_descriptor() { return unique_fd{::open("/dev/null", O_RDONLY | O_CLOEXEC)}; }

class PendingTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = {};
        conf_defaults();
        config.daemon = 1;
        log_ = dir_ / "debug.log";
        std::snprintf(config.debug_file, sizeof config.debug_file, "%s", log_.c_str());
        prefix_ = "[ " + std::to_string(getpid()) + " ]: ";
    }
    void TearDown() override {
        table_->clear();
        config = {};
    }
    pending_request* add_one(const pending_client& client, const dns_question& q, std::uint16_t forwarded = 1) {
        unique_fd sock = new_descriptor();
        return table_->add(client, q, query_a, sock, forwarded, net_address::ipv4(0x0200007fu));
    }
    // Adds one A request per ID from the same client, in order, so the last one is the newest.
    void add(const std::vector<std::uint16_t>& ids) {
        for (std::uint16_t id : ids) {
            char n[16];
            std::snprintf(n, sizeof n, "n%u", static_cast<unsigned>(id));
            ASSERT_NE(add_one(make_client(id), make_question(id, DNS_TYPE_A, n), static_cast<std::uint16_t>(id ^ 0xFFFF)),
                      nullptr);
        }
    }
    // The IDs from the newest to the oldest, checked against the walk the other way, the
    // size and both indexes.
    std::vector<std::uint16_t> ids() const {
        std::vector<std::uint16_t> out;
        std::vector<const pending_request*> forward;
        const pending_request* newer = nullptr;
        for (const pending_request* e = table_->newest(); e != nullptr; e = e->older) {
            EXPECT_EQ(e->newer, newer);
            EXPECT_EQ(table_->find_by_socket(e->sock.get()), e);
            EXPECT_FALSE(is_closed(e->sock.get()));
            out.push_back(e->client.id);
            forward.push_back(e);
            newer = e;
        }
        EXPECT_EQ(table_->oldest(), newer);
        EXPECT_EQ(table_->size(), out.size());
        std::vector<const pending_request*> backward;
        for (const pending_request* e = table_->oldest(); e != nullptr; e = e->newer) backward.insert(backward.begin(), e);
        EXPECT_EQ(backward, forward);
        return out;
    }
    std::string take_log() {
        const std::string text = slurp(log_);
        fs::remove(log_);
        return text;
    }

    scratch_dir dir_{"pending"};
    fs::path log_;
    std::string prefix_;
    std::unique_ptr<pending_table> table_ = std::make_unique<pending_table>();
};

TEST_F(PendingTableTest, AddKeepsTheQueryAndTakesTheSocket) {
    const dns_question q = make_question(0x1234, DNS_TYPE_A, "alpha.example");
    unique_fd sock = new_descriptor();
    const int fd = sock.get();
    bytes long_query = query_a;
    long_query.resize(600, 0xEE);  // only the first 512 bytes are kept
    pending_request* const entry = table_->add(make_client(0x1234), q, long_query, sock, 0xBEEF, net_address::ipv4(0x0200007fu));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(sock.get(), -1);  // taken
    EXPECT_EQ(table_->newest(), entry);
    EXPECT_EQ(table_->oldest(), entry);
    EXPECT_EQ(table_->size(), 1u);
    EXPECT_EQ(entry->sock.get(), fd);
    EXPECT_EQ(entry->forwarded_id, 0xBEEF);
    EXPECT_EQ(entry->upstream, net_address::ipv4(0x0200007fu));
    EXPECT_EQ(entry->age, 0);
    EXPECT_EQ(entry->newer, nullptr);
    EXPECT_EQ(entry->older, nullptr);
    EXPECT_EQ(std::memcmp(&entry->question, &q, sizeof q), 0);
    EXPECT_EQ(bytes(entry->query_bytes().begin(), entry->query_bytes().end()),
              bytes(long_query.begin(), long_query.begin() + DNS_PACKET_SIZE));

    char addr[64];
    std::snprintf(addr, sizeof addr, "Addr: %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry)));
    EXPECT_EQ(take_log(), prefix_ + addr);

    add({9});
    EXPECT_EQ(table_->newest()->older, entry);
    EXPECT_EQ(entry->newer, table_->newest());
    EXPECT_EQ(table_->oldest(), entry);
    EXPECT_EQ(ids(), (std::vector<std::uint16_t>{9, 0x1234}));
}

TEST_F(PendingTableTest, FindByClientNeedsTheSameAddressPortAndId) {
    ASSERT_NE(add_one(make_client(77, 0x0a000001u, 4000), make_question(77, DNS_TYPE_A, "a.example")), nullptr);
    struct Case {
        const char* name;
        std::uint32_t addr;
        int port;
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
            EXPECT_EQ(table_->find_by_client(make_client(c.id, c.addr, c.port)), c.found ? table_->newest() : nullptr);
        }
    }
    // Each of the same ID from other clients is a request of its own, found as itself.
    pending_request* const b = add_one(make_client(77, 0x0a000001u, 4001), make_question(77, DNS_TYPE_A, "b.example"));
    pending_request* const c = add_one(make_client(77, 0x0a000002u, 4000), make_question(77, DNS_TYPE_A, "c.example"));
    EXPECT_EQ(table_->find_by_client(make_client(77, 0x0a000001u, 4000)), table_->oldest());
    EXPECT_EQ(table_->find_by_client(make_client(77, 0x0a000001u, 4001)), b);
    EXPECT_EQ(table_->find_by_client(make_client(77, 0x0a000002u, 4000)), c);
    EXPECT_EQ(table_->size(), 3u);
}

TEST_F(PendingTableTest, FindByClientLogsTheDumpAndTheEntryItCompares) {
    EXPECT_EQ(table_->find_by_client(make_client(65535)), nullptr);
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n");

    // The dump names what a miss was asked by: the name (A, AAAA), the address (PTR).
    ASSERT_NE(add_one(make_client(7), make_question(7, DNS_TYPE_PTR, "1.2.0.192.in-addr.arpa", "192.0.2.1")), nullptr);
    ASSERT_NE(add_one(make_client(65535), make_question(65535, DNS_TYPE_AAAA, "n65535")), nullptr);
    ASSERT_NE(add_one(make_client(8), make_question(8, 15, "mx.example")), nullptr);
    take_log();
    ASSERT_NE(table_->find_by_client(make_client(65535)), nullptr);
    const std::string text = take_log();
    EXPECT_EQ(text.substr(0, text.find("1. Name")), prefix_ + "Dumping list:\n" +                     //
                                                       prefix_ + "    ID: 8 ... Name:  ---- IP: \n" +  //
                                                       prefix_ + "    ID: 65535 ... Name: n65535 ---- IP: \n" +
                                                       prefix_ + "    ID: 7 ... Name:  ---- IP: 192.0.2.1\n" + prefix_);
    EXPECT_NE(text.find("1. Name: n65535  ....  65535  --- 2. 65535\n"), std::string::npos) << text;
    // A PTR entry's comparison line names its address.
    ASSERT_NE(table_->find_by_client(make_client(7)), nullptr);
    EXPECT_NE(take_log().find("1. Name: 192.0.2.1  ....  7  --- 2. 7\n"), std::string::npos);
}

TEST_F(PendingTableTest, LogLinesEscapeTheNames) {
    // A name with LF, CR, a blank and a byte above 0x7E cannot start or forge a line.
    ASSERT_NE(add_one(make_client(5), make_question(5, DNS_TYPE_A, "evil\n[ 1 ]: \xC3line.example")), nullptr);
    ASSERT_NE(add_one(make_client(6), make_question(6, DNS_TYPE_PTR, "x", "1 2\r")), nullptr);
    take_log();
    ASSERT_NE(table_->find_by_client(make_client(5)), nullptr);
    const std::string text = take_log();
    EXPECT_NE(text.find("    ID: 5 ... Name: evil\\010[\\0321\\032]:\\032\\195line.example ---- IP: \n"), std::string::npos) << text;
    EXPECT_NE(text.find("    ID: 6 ... Name:  ---- IP: 1\\0322\\013\n"), std::string::npos) << text;
    EXPECT_NE(text.find("1. Name: evil\\010[\\0321\\032]:\\032\\195line.example  ....  5  --- 2. 5\n"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "\n"), 4u);
}

TEST_F(PendingTableTest, FindBySocket) {
    add({1, 2, 3});
    const pending_request* const middle = table_->newest()->older;
    EXPECT_EQ(table_->find_by_socket(middle->sock.get()), middle);
    EXPECT_EQ(table_->find_by_socket(table_->oldest()->sock.get()), table_->oldest());
    const unique_fd outsider = new_descriptor();
    EXPECT_EQ(table_->find_by_socket(outsider.get()), nullptr);
    EXPECT_EQ(table_->find_by_socket(-1), nullptr);
}

TEST_F(PendingTableTest, FindByForwardIsTheLocalPortAndTheForwardedId) {
    // UDP sockets bound to a loopback port each (nothing is sent), as the forwarder's are.
    auto udp = [] { return unique_fd{bound_socket("127.0.0.1", 0)}; };
    std::vector<pending_request*> entries;
    for (std::uint16_t i = 1; i <= 3; ++i) {
        unique_fd sock = udp();
        ASSERT_GE(sock.get(), 0);
        const int port = udp_local_port(sock.get());
        entries.push_back(table_->add(make_client(i), make_question(i, DNS_TYPE_A, "f.example"), query_a, sock,
                                      static_cast<std::uint16_t>(0x100 + i), net_address::ipv4(0x0200007fu)));
        ASSERT_NE(entries.back(), nullptr);
        EXPECT_EQ(entries.back()->local_port, port);
    }
    for (pending_request* e : entries) {
        EXPECT_EQ(table_->find_by_forward(e->local_port, e->forwarded_id), e);
        // The port alone is a client of this machine that happens to use it.
        EXPECT_EQ(table_->find_by_forward(e->local_port, static_cast<std::uint16_t>(e->forwarded_id ^ 1)), nullptr);
    }
    EXPECT_EQ(table_->find_by_forward(entries[0]->local_port, entries[1]->forwarded_id), nullptr);
    EXPECT_EQ(table_->find_by_forward(0, entries[0]->forwarded_id), nullptr);
    // A new socket (asked again): found by its new port and ID only.
    pending_request* const moved = entries[1];
    const int old_port = moved->local_port;
    const std::uint16_t old_id = moved->forwarded_id;
    unique_fd fresh = udp();
    const int new_port = udp_local_port(fresh.get());
    const unique_fd old = table_->replace_socket(moved, fresh, 0x7777);
    EXPECT_EQ(moved->local_port, new_port);
    EXPECT_EQ(table_->find_by_forward(new_port, 0x7777), moved);
    EXPECT_EQ(table_->find_by_forward(old_port, old_id), nullptr);
    EXPECT_EQ(table_->find_by_socket(moved->sock.get()), moved);
    // Taken: gone from the index.
    const int gone_port = entries[2]->local_port;
    const std::uint16_t gone_id = entries[2]->forwarded_id;
    table_->take(entries[2]);
    EXPECT_EQ(table_->find_by_forward(gone_port, gone_id), nullptr);
    EXPECT_EQ(table_->find_by_forward(entries[0]->local_port, entries[0]->forwarded_id), entries[0]);
}

TEST_F(PendingTableTest, TakeRelinksTheRestAndHandsTheEntryOver) {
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
        table_->clear();
        add(c.added);
        pending_request* victim = table_->newest();
        for (std::size_t i = 0; i < c.position; ++i) victim = victim->older;
        const int sock = victim->sock.get();
        const pending_client client = victim->client;
        std::unique_ptr<pending_request> taken = table_->take(victim);
        ASSERT_EQ(taken.get(), victim);
        EXPECT_FALSE(is_closed(sock));  // its new owner holds the socket
        EXPECT_EQ(ids(), c.left);       // also finds every remaining entry by its socket
        EXPECT_EQ(table_->find_by_client(client), nullptr);
        EXPECT_EQ(table_->find_by_socket(sock), nullptr);
        for (const pending_request* e = table_->newest(); e != nullptr; e = e->older)
            EXPECT_EQ(table_->find_by_client(e->client), e);
        if (c.left.empty()) {
            EXPECT_EQ(table_->newest(), nullptr);
            EXPECT_EQ(table_->oldest(), nullptr);
        }
        taken.reset();
        EXPECT_TRUE(is_closed(sock));
    }
    EXPECT_EQ(table_->take(nullptr), nullptr);
}

TEST_F(PendingTableTest, ClearClosesEverySocketAndLeavesAnEmptyTableReadyForUse) {
    add({1, 2, 3});
    std::vector<int> socks;
    std::vector<pending_client> clients;
    for (const pending_request* e = table_->newest(); e != nullptr; e = e->older) {
        socks.push_back(e->sock.get());
        clients.push_back(e->client);
    }
    table_->clear();
    for (const int sock : socks) EXPECT_TRUE(is_closed(sock)) << sock;
    EXPECT_EQ(table_->newest(), nullptr);
    EXPECT_EQ(table_->oldest(), nullptr);
    EXPECT_EQ(table_->size(), 0u);
    for (const auto& client : clients) EXPECT_EQ(table_->find_by_client(client), nullptr);
    add({4});
    EXPECT_EQ(ids(), (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(table_->find_by_client(table_->newest()->client), table_->newest());
}

TEST_F(PendingTableTest, PrintDumpsNewestFirst) {
    add({10, 11});
    take_log();
    table_->print();
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n" + prefix_ + "    ID: 11 ... Name: n11 ---- IP: \n" + prefix_ +
                              "    ID: 10 ... Name: n10 ---- IP: \n");
    table_->clear();
    take_log();
    table_->print();
    EXPECT_EQ(take_log(), prefix_ + "Dumping list:\n");
    // Without a destination nothing is formatted or written.
    add({12});
    take_log();
    config.debug_file[0] = '\0';
    table_->print();
    EXPECT_FALSE(fs::exists(log_));
}

}  // namespace

// Waiting clients: joined, found as repeats, counted per address, and given up with their
// request.
TEST_F(PendingTableTest, JoinedClientsAreFoundCountedAndTakenWithTheirRequest) {
    const std::uint32_t a = 0x0a000001u, b = 0x0a000002u;
    pending_request* const entry = add_one(make_client(1, a, 1000), make_question(1, DNS_TYPE_A, "ftp.example.com"));
    ASSERT_NE(entry, nullptr);
    for (unsigned i = 1; i < PENDING_WAITERS_MAX; ++i)
        ASSERT_TRUE(table_->join(entry, make_client(static_cast<std::uint16_t>(100 + i), i % 2 ? b : a, 2000)));
    EXPECT_FALSE(table_->join(entry, make_client(999, b, 2000)));  // full
    EXPECT_EQ(entry->waiting(), PENDING_WAITERS_MAX);
    EXPECT_EQ(table_->held_by(a), PENDING_WAITERS_MAX / 2);
    EXPECT_EQ(table_->held_by(b), PENDING_WAITERS_MAX / 2);
    EXPECT_EQ(table_->find_by_client(make_client(103, b, 2000)), entry);
    EXPECT_EQ(table_->find_by_client(make_client(103, a, 2000)), nullptr);
    EXPECT_EQ(table_->oldest_of(a)->client.id, 1);
    EXPECT_EQ(table_->oldest_of(b)->client.id, 101);

    // One leaves: its place is free for another, who is then the address's newest.
    pending_waiter* const first_of_b = table_->oldest_of(b);
    table_->leave(first_of_b);
    EXPECT_EQ(table_->find_by_client(make_client(101, b, 2000)), nullptr);
    EXPECT_EQ(table_->oldest_of(b)->client.id, 103);
    EXPECT_TRUE(table_->join(entry, make_client(500, b, 2000)));
    EXPECT_EQ(table_->held_by(b), PENDING_WAITERS_MAX / 2);
    EXPECT_EQ(table_->oldest_of(b)->client.id, 103);

    // The same query but for the ID finds the request; another query does not.
    bytes other_id = query_a;
    other_id[1] ^= 0x55;
    EXPECT_EQ(table_->find_by_question(pending_transport::udp, other_id), entry);
    EXPECT_EQ(table_->find_by_question(pending_transport::tcp, other_id), nullptr);
    bytes other_flags = query_a;
    other_flags[3] ^= 0x20;
    EXPECT_EQ(table_->find_by_question(pending_transport::udp, other_flags), nullptr);
    pending_request* const second = add_one(make_client(2, b, 3000), make_question(2, DNS_TYPE_A, "ftp.example.com"));
    EXPECT_EQ(table_->find_by_question(pending_transport::udp, query_a), second);
    EXPECT_EQ(table_->next_by_question(second), entry);
    EXPECT_EQ(table_->next_by_question(entry), nullptr);

    table_->take(entry);
    EXPECT_EQ(table_->held_by(a), 0u);
    EXPECT_EQ(table_->oldest_of(a), nullptr);
    EXPECT_EQ(table_->held_by(b), 1u);
    EXPECT_EQ(table_->find_by_client(make_client(500, b, 2000)), nullptr);
    EXPECT_EQ(table_->find_by_question(pending_transport::udp, query_a), second);
}

TEST_F(PendingTableTest, RoomIsMadeFromTheAddressThatHoldsTooMuch) {
    const std::uint32_t a = 0x0a000001u, b = 0x0a000002u, c = 0x0a000003u, d = 0x0a000005u;
    constexpr std::size_t bound = 8;  // a quarter: 2 places
    std::uint16_t id = 0;
    auto request = [&](std::uint32_t addr) {
        ++id;
        char n[16];
        std::snprintf(n, sizeof n, "n%u", static_cast<unsigned>(id));
        return add_one(make_client(id, addr, 1000), make_question(id, DNS_TYPE_A, n));
    };
    pending_request* const oldest_of_b = request(b);
    pending_request* const oldest_of_a = request(a);
    pending_request* newest_of_a = nullptr;
    for (int i = 0; i < 3; ++i) newest_of_a = request(a);
    // While there is room, holding more than a quarter costs nothing.
    EXPECT_FALSE(table_->make_room(a, bound, true).needed());
    table_->join(oldest_of_b, make_client(50, c, 1000));
    request(c);
    request(c);
    ASSERT_EQ(table_->size(), bound - 1);
    EXPECT_FALSE(table_->make_room(a, bound, true).needed());
    request(0x0a000004u);
    // The table full: beyond its quarter, a's own oldest place goes, whether it asks anew or joins.
    for (const bool new_request : {true, false}) {
        const pending_room room = table_->make_room(a, bound, new_request);
        EXPECT_EQ(room.waiter, &oldest_of_a->waiters[0]);
        EXPECT_EQ(room.request, nullptr);
    }
    // From an address within its quarter: the newest place of the address beyond its
    // quarter (a, 4 places), whose oldest are the likeliest to be answered soon; c, with as
    // many as its quarter, makes room from its own.
    const pending_room room = table_->make_room(d, bound, true);
    EXPECT_EQ(room.waiter, &newest_of_a->waiters[0]);
    EXPECT_EQ(room.request, nullptr);
    EXPECT_EQ(table_->make_room(c, bound, true).waiter, &oldest_of_b->waiters[1]);
    EXPECT_FALSE(table_->make_room(d, bound, false).needed());  // joining takes no request
}

// An address at its quarter that joins once a full table has freed a request for it:
// it never holds more than its quarter (the table exactly full, then short).
TEST_F(PendingTableTest, JoinsNeverTakeAnAddressBeyondItsQuarter) {
    const std::uint32_t a = 0x0a000001u, b = 0x0a000002u, c = 0x0a000003u;
    constexpr std::size_t bound = 16;  // a quarter: 4 places
    std::uint16_t id = 0;
    auto request = [&](std::uint32_t addr) {
        ++id;
        char n[16];
        std::snprintf(n, sizeof n, "n%u", static_cast<unsigned>(id));
        return add_one(make_client(id, addr, 1000), make_question(id, DNS_TYPE_A, n));
    };
    for (int i = 0; i < 3; ++i) request(a);
    for (int i = 0; i < 12; ++i) request(b);
    pending_request* const of_c = request(c);
    ASSERT_EQ(table_->size(), bound);
    // Within its quarter a joins without giving anything up, the table exactly full.
    EXPECT_FALSE(table_->make_room(a, bound, false).needed());
    ASSERT_TRUE(table_->join(of_c, make_client(++id, a, 2000)));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const pending_room room = table_->make_room(a, bound, false);
        ASSERT_NE(room.waiter, nullptr);  // a holds its quarter: its own oldest place goes
        EXPECT_EQ(room.waiter->client.addr.ipv4_addr(), a);
        EXPECT_EQ(room.request, nullptr);
        pending_request* const freed = room.waiter->request;
        table_->leave(room.waiter);
        if (freed->waiting() == 0) table_->take(freed);
        ASSERT_TRUE(table_->join(of_c, make_client(++id, a, 2000)));
        EXPECT_EQ(table_->held_by(a), bound / PENDING_SHARE);
    }
    EXPECT_EQ(table_->size(), bound - 3);  // a's three requests ended; c's holds a's places
    EXPECT_EQ(table_->held_by(b), 12u);
}

// Under overload nothing younger than the least age is given up: the new query is refused.
// An address beyond its quarter has no such claim against another address.
TEST_F(PendingTableTest, YoungRequestsAreNeverGivenUp) {
    const std::uint32_t a = 0x0a000001u, b = 0x0a000002u, c = 0x0a000003u;
    constexpr std::size_t bound = 8;  // a quarter: 2 places
    std::uint16_t id = 0;
    auto request = [&](std::uint32_t addr, std::int64_t started) {
        ++id;
        char n[16];
        std::snprintf(n, sizeof n, "n%u", static_cast<unsigned>(id));
        pending_request* const e = add_one(make_client(id, addr, 1000), make_question(id, DNS_TYPE_A, n));
        e->started_ms = started;
        return e;
    };
    struct Case {
        const char* name;
        std::uint32_t addr;
        bool new_request;
        std::int64_t now_ms;
        std::int64_t min_age_ms;
        const pending_request* request;  // the request given up
        const pending_request* waiter;   // the request of the place given up
        bool refuse;
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            const pending_room room = table_->make_room(k.addr, bound, k.new_request, {k.now_ms, k.min_age_ms});
            EXPECT_EQ(room.request, k.request);
            EXPECT_EQ(room.waiter == nullptr ? nullptr : room.waiter->request, k.waiter);
            EXPECT_EQ(room.refuse, k.refuse);
        }
    };
    {
        SCOPED_TRACE("every address within its quarter");
        pending_request* const oldest = request(b, 1000);
        pending_request* const of_a = request(a, 1100);  // a: 2 places, the most
        request(a, 1101);
        for (std::uint32_t other = 0x0a000010u; other < 0x0a000015u; ++other) request(other, 1150);
        ASSERT_EQ(table_->size(), bound);
        check({
            {"no least age: the busiest one's oldest", c, true, 1100, 0, of_a, nullptr, false},
            {"the busiest one's oldest old enough", c, true, 1300, 200, of_a, nullptr, false},
            {"else the oldest, if old enough", c, true, 1250, 200, oldest, nullptr, false},
            {"nothing old enough: refused", c, true, 1199, 200, nullptr, nullptr, true},
            {"a slow upstream's round trip", c, true, 1300, 400, nullptr, nullptr, true},
            {"at its quarter, its own oldest", a, true, 1300, 200, nullptr, of_a, false},
            {"at its quarter, its own oldest too young", a, true, 1250, 200, nullptr, nullptr, true},
            {"at its quarter, a join too", a, false, 1300, 200, nullptr, of_a, false},
            {"a join within its quarter takes nothing", b, false, 1000, 200, nullptr, nullptr, false},
        });
    }
    table_->clear();
    {
        SCOPED_TRACE("one address beyond its quarter");
        request(b, 1000);
        pending_request* const of_a = request(a, 1100);
        pending_request* newest_of_a = nullptr;
        for (int i = 1; i < 7; ++i) newest_of_a = request(a, 1100 + i);
        ASSERT_EQ(table_->size(), bound);
        check({
            {"another address: a's newest, young or not", c, true, 1101, 200, nullptr, newest_of_a, false},
            {"a itself: its own oldest when old enough", a, true, 1300, 200, nullptr, of_a, false},
            {"a itself: refused while its own are young", a, true, 1101, 200, nullptr, nullptr, true},
        });
    }
}
