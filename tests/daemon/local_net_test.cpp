// Which sources are local: loopback, the subnets of the interfaces, the link a datagram
// arrived by, a point-to-point link's own address, IPv6 prefixes and links, how often the
// addresses are read again, and queries from outside dropped.
#include "daemon/server_test_fixture.h"

namespace {

using namespace daemon_test;

// The local networks of the namespace: loopback and one end of a veth pair with
// 198.18.5.1/24 (the other end has no address).
class LocalClients : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        if (IsSkipped()) return;
        if (!shell("ip link show nbk0")) {
            ASSERT_TRUE(shell("ip link add nbk0 type veth peer name nbk1 && ip addr add 198.18.5.1/24 dev nbk0 && "
                              "ip link set nbk1 up && ip link set nbk0 up"));
        }
        dns_forget_local_nets();
    }
};

TEST_F(LocalClients, LoopbackAndTheSubnetsOfTheInterfaces) {
    struct Case {
        const char* addr;
        int local;
    };
    const Case cases[] = {
        {"127.0.0.1", 1}, {"127.255.0.9", 1}, {"198.18.5.1", 1}, {"198.18.5.7", 1}, {"198.18.5.255", 1},
        {"198.18.4.255", 0}, {"198.18.6.0", 0}, {"198.19.9.9", 0}, {"0.0.0.0", 0}, {"255.255.255.255", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dns_is_local_client(ipv4(c.addr)), c.local) << c.addr;
}

// With the interface a datagram arrived on known, a source counts on the link it lies on
// only: a LAN source that comes in by another interface is forged; loopback sources only
// on loopback, where the machine's own addresses count too.
TEST_F(LocalClients, OnTheLinkTheDatagramArrivedBy) {
    if (!shell("ip link show nbk2")) {
        ASSERT_TRUE(shell("ip link add nbk2 type veth peer name nbk3 && ip link set nbk2 addrgenmode none && "
                          "ip link set nbk2 up && ip link set nbk3 up"));
    }
    dns_forget_local_nets();
    const unsigned lan = if_nametoindex("nbk0"), other = if_nametoindex("nbk2"), lo = if_nametoindex("lo");
    struct Case {
        const char* addr;
        unsigned ifindex;
        int local;
    } cases[] = {
        {"198.18.5.7", lan, 1},   {"198.18.5.7", other, 0}, {"198.18.5.7", lo, 0}, {"198.18.5.1", lo, 1},
        {"127.0.0.1", lo, 1},     {"127.9.9.9", lo, 1},     {"127.0.0.1", lan, 0}, {"198.19.9.9", lan, 0},
        {"198.18.5.7", 0, 1},     {"127.0.0.1", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dns_is_local_client(ipv4(c.addr), c.ifindex), c.local) << c.addr << " on " << c.ifindex;
    // interfaces narrows it further: loopback (and the machine's own there) still counts.
    set_text(config.interfaces, "nbk2");
    dns_forget_local_nets();
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.5.7"), lan), 0);
    EXPECT_EQ(dns_is_local_client(ipv4("127.0.0.1"), lo), 1);
    set_text(config.interfaces, "");
    dns_forget_local_nets();
}

TEST_F(LocalClients, AddressesAreReadAgainAtMostOnceASecond) {
    shell("ip addr del 198.18.6.1/24 dev nbk0");
    dns_forget_local_nets();
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.6.9")), 0);
    ASSERT_TRUE(shell("ip addr add 198.18.6.1/24 dev nbk0"));
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.6.9")), 0);  // read less than a second ago
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.6.9")), 1);
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.5.9")), 1);
    shell("ip addr del 198.18.6.1/24 dev nbk0");
}

TEST_F(LocalClients, OnlyTheOwnAddressOfAPointToPointLink) {
    if (!shell("ip tuntap add dev nbt0 mode tun && ip addr add 198.18.7.1 peer 198.18.7.2/24 dev nbt0 && "
               "ip link set nbt0 up"))
        GTEST_SKIP() << "no tun device";
    dns_forget_local_nets();
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.7.1")), 1);
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.7.2")), 0);
    EXPECT_EQ(dns_is_local_client(ipv4("198.18.7.9")), 0);
    shell("ip tuntap del dev nbt0 mode tun");
}

// IPv6 clients: ::1, the prefixes of the interfaces' own addresses, link-local sources on
// an interface with IPv6, and on a point-to-point link its own address only.
TEST_F(LocalClients, IPv6LoopbackPrefixesAndLinks) {
    ASSERT_TRUE(shell("ip addr replace fd00:5::1/64 dev nbk0 nodad"));
    if (!shell("ip link show nbk2")) {
        ASSERT_TRUE(shell("ip link add nbk2 type veth peer name nbk3 && ip link set nbk2 addrgenmode none && "
                          "ip link set nbk2 up && ip link set nbk3 up"));
    }
    const bool tun = shell("ip tuntap add dev nbt6 mode tun && ip addr add fd00:7::1 peer fd00:7::2 dev nbt6 nodad && "
                           "ip link set nbt6 up");
    dns_forget_local_nets();
    const unsigned lan = if_nametoindex("nbk0"), bare = if_nametoindex("nbk2");
    struct Case {
        const char* addr;
        unsigned ifindex;
        int local;
    };
    std::vector<Case> cases = {
        {"::1", 0, 1},           {"fd00:5::1", lan, 1},    {"fd00:5::ffff:9", lan, 1}, {"fd00:5::9", bare, 0},
        {"::1", if_nametoindex("lo"), 1}, {"::1", lan, 0}, {"fd00:5::1", if_nametoindex("lo"), 1},
        {"fd00:5::9", if_nametoindex("lo"), 0}, {"fd00:5::9", 0, 1},
        {"fd00:5:0:1::9", lan, 0}, {"fd00:6::1", lan, 0},  {"fe80::1234", lan, 1},     {"febf::1", lan, 1},
        {"fe80::1234", bare, 0}, {"fe80::1234", 0, 0},     {"fec0::1", lan, 0},        {"::", lan, 0},
        {"::ffff:198.18.5.7", lan, 0}, {"2001:db8::1", lan, 0},
    };
    if (tun) {
        cases.push_back({"fd00:7::1", if_nametoindex("nbt6"), 1});
        cases.push_back({"fd00:7::2", if_nametoindex("nbt6"), 0});
    }
    for (const auto& c : cases) {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, c.addr, &a), 1) << c.addr;
        EXPECT_EQ(dns_is_local_client6(a, c.ifindex), c.local) << c.addr << " on " << c.ifindex;
    }
    // The machine's own IPv6 addresses, for the loop check: ::1 and every interface's.
    for (const auto& [text, own] : {std::pair{"::1", 1}, {"fd00:5::1", 1}, {"fd00:5::2", 0}, {"fd00:6::1", 0}}) {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, text, &a), 1);
        EXPECT_EQ(dns_is_own_address6(a), own) << text;
    }
    // With interfaces set, only the prefixes and links of the interfaces it names count.
    set_text(config.interfaces, "nbk2");
    dns_forget_local_nets();
    for (const auto& [text, ifindex, local] : {std::tuple{"fd00:5::9", lan, 0}, {"fe80::1234", lan, 0}, {"::1", 0u, 1}}) {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, text, &a), 1);
        EXPECT_EQ(dns_is_local_client6(a, ifindex), local) << text << " with interfaces = nbk2";
    }
    set_text(config.interfaces, "");
    dns_forget_local_nets();
    if (tun) shell("ip tuntap del dev nbt6 mode tun");
    shell("ip addr del fd00:5::1/64 dev nbk0");
}

TEST_F(LocalClients, QueriesFromOutsideAreDropped) {
    write_cache("ftp.example.com 10.0.0.1 " + now() + "\n");
    struct Case {
        const char* name;
        const char* source;
        bytes query;
        bool served;
    };
    const Case cases[] = {
        {"miss from the interface's subnet", "198.18.5.7", make_query(0x1001, "miss.test", DNS_TYPE_A), true},
        {"miss from outside", "198.19.9.9", make_query(0x1002, "miss.test", DNS_TYPE_A), false},
        {"hit from outside", "198.19.9.9", query_a, false},
        {"hit from the far side of the subnet", "198.18.6.1", query_a, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending().clear();
        spit(dir_ / "debug.log", "");
        deliver_from(c.source, 5000, c.query);
        const auto sent = take(upstream_);
        EXPECT_EQ(sent.has_value(), c.served);
        EXPECT_EQ(pending().size(), c.served ? 1u : 0u);
        const std::string drop = std::string("Dropping query from ") + c.source + ": not a local network\n";
        EXPECT_EQ(count_of(log(), drop), c.served ? 0u : 1u) << log();
        if (!c.served) {
            EXPECT_EQ(log().find("sendto"), std::string::npos) << "a reply was attempted\n" << log();
            EXPECT_EQ(log().find("Cache hit"), std::string::npos);
        }
    }
}
}  // namespace
