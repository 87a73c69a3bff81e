// The one address type: text in (both families, interfaces on link-local addresses only),
// socket addresses out and in, the log's text, and what counts as the same host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>

#include "base/net_address.h"

namespace {

// Accepted texts are checked for family, port, scope and log text; refused ones must leave the
// output address alone. The index of lo is looked up at run time, so the expected scope does not
// depend on how the machine numbers its interfaces.
TEST(NetAddress, TextOfEitherFamilyReadsAndPrintsItself) {
    const unsigned lo = if_nametoindex("lo");
    const std::string lo_index = std::to_string(lo);
    struct Case {
        std::string text;
        bool ok;
        int family;
        std::uint32_t scope;
        std::string printed;  // the log's text of what was read
    };
    // The text built with length 11 keeps the NUL and the x behind the nine characters of a valid
    // address. A parser that stopped at the NUL would accept it, so the case shows that the whole
    // view is read.
    const Case cases[] = {
        {"192.0.2.1", true, AF_INET, 0, "192.0.2.1"},
        {"0.0.0.0", true, AF_INET, 0, "0.0.0.0"},
        {"fd00::53", true, AF_INET6, 0, "fd00::53"},
        {"FD00:0:0::0:53", true, AF_INET6, 0, "fd00::53"},  // printed in the form of RFC 5952
        {"::ffff:192.0.2.1", true, AF_INET6, 0, "::ffff:192.0.2.1"},
        {"fe80::1%lo", true, AF_INET6, lo, "fe80::1%lo"},
        {"fe80::1%" + lo_index, true, AF_INET6, lo, "fe80::1%lo"},  // an index names the interface too
        {"fe80::1", true, AF_INET6, 0, "fe80::1"},
        {"FE80::1%lo", true, AF_INET6, lo, "fe80::1%lo"},
        {"fe80::1%no-such-interface", false, 0, 0, ""},
        {"fe80::1%0", false, 0, 0, ""},
        {"fe80::1%lo%lo", false, 0, 0, ""},
        {"2001:db8::53::", false, 0, 0, ""},
        {"1:2:3:4:5:6:7:8:9", false, 0, 0, ""},
        {"fe80::1%", false, 0, 0, ""},
        {"fd00::1%lo", false, 0, 0, ""},  // only a link-local address has a zone
        {"192.0.2.1%lo", false, 0, 0, ""},
        {"127.1", false, 0, 0, ""},  // the dotted quad only
        {"192.0.2.256", false, 0, 0, ""},
        {"", false, 0, 0, ""},
        {"fd00::53 ", false, 0, 0, ""},
        {std::string("192.0.2.1\0x", 11), false, 0, 0, ""},
        {std::string(300, '1'), false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The address starts with the raw value 1, so that a parse which fails but still writes
        // its output is caught below.
        net_address a = net_address::ipv4(1, 1);
        ASSERT_EQ(net_address::parse(c.text, &a, 53), c.ok);
        if (!c.ok) {
            EXPECT_EQ(a.ipv4_addr(), 1u);  // untouched
            continue;
        }
        EXPECT_EQ(a.family(), c.family);
        EXPECT_EQ(a.port(), 53);
        EXPECT_EQ(a.scope(), c.scope);
        EXPECT_STREQ(a.log_text().c_str(), c.printed.c_str());
    }
    EXPECT_FALSE(net_address{}.is_set());
    EXPECT_STREQ(net_address{}.log_text().c_str(), "?");
}

TEST(NetAddress, SocketAddressesBothWays) {
    net_address v4, v6, scoped;
    ASSERT_TRUE(net_address::parse("192.0.2.7", &v4, 5353));
    ASSERT_TRUE(net_address::parse("2001:db8::7", &v6, 53));
    ASSERT_TRUE(net_address::parse("fe80::7%lo", &scoped, 853));
    // The fourth address is a global one with interface 9. Its socket address must carry zone 0,
    // so the interface is lost on the way back, and same_host must hold all the same: the
    // interface matters to it for link-local addresses only.
    for (const net_address& a : {v4, v6, scoped, net_address::ipv6(v6.ipv6_addr(), 53, 9)}) {
        SCOPED_TRACE(a.log_text().c_str());
        sockaddr_storage sa{};
        const socklen_t len = a.to_sockaddr(&sa);
        ASSERT_EQ(len, a.is_ipv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        EXPECT_EQ(sa.ss_family, a.family());
        const net_address back = net_address::from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len);
        EXPECT_TRUE(a.same_host(back));
        EXPECT_EQ(back.port(), a.port());
        if (a.is_ipv6()) {
            sockaddr_in6 in{};
            // Copying the bytes reads them as a sockaddr_in6 without breaking the aliasing rules.
            std::memcpy(&in, &sa, sizeof in);
            // The interface goes into the socket address as the zone of a link-local
            // address only.
            EXPECT_EQ(in.sin6_scope_id, a.link_local() ? a.scope() : 0u);
        }
    }
    // Zeroed storage has the family AF_UNSPEC, which must read back as an unset address. In the
    // other direction an unset address has no socket form, told by the length 0.
    sockaddr_storage none{};
    EXPECT_EQ(net_address{}.to_sockaddr(&none), 0u);
    EXPECT_FALSE(net_address::from_sockaddr(reinterpret_cast<const sockaddr*>(&none), sizeof none).is_set());
    sockaddr_storage v4sa{};
    const socklen_t v4len = v4.to_sockaddr(&v4sa);
    // The family and address bytes are all there, but the length is one short of a whole
    // sockaddr_in; the length alone must make the conversion refuse it.
    EXPECT_FALSE(net_address::from_sockaddr(reinterpret_cast<const sockaddr*>(&v4sa), v4len - 1).is_set());

    const net_address any4 = net_address::any(AF_INET, 53), any6 = net_address::any(AF_INET6, 53);
    EXPECT_STREQ(any4.log_text().c_str(), "0.0.0.0");
    EXPECT_STREQ(any6.log_text().c_str(), "::");
    EXPECT_EQ(any6.port(), 53);
}

TEST(NetAddress, TheSameHost) {
    net_address a, b, c, ll_lo, ll_any, ll_other;
    ASSERT_TRUE(net_address::parse("192.0.2.1", &a, 53));
    ASSERT_TRUE(net_address::parse("192.0.2.1", &b, 40000));
    ASSERT_TRUE(net_address::parse("::ffff:192.0.2.1", &c));
    ASSERT_TRUE(net_address::parse("fe80::1%lo", &ll_lo));
    ASSERT_TRUE(net_address::parse("fe80::1", &ll_any));
    // Same address bytes as ll_lo with the next interface number, so the scope is the only thing
    // that can make the two differ.
    ll_other = net_address::ipv6(ll_lo.ipv6_addr(), 53, ll_lo.scope() + 1);
    EXPECT_TRUE(a.same_host(b));           // ports aside
    EXPECT_FALSE(a.same_host(c));          // another family is another host here
    EXPECT_TRUE(ll_lo.same_host(ll_lo));
    EXPECT_FALSE(ll_lo.same_host(ll_other));  // the same link-local address on another link
    // The relation is not symmetric: the address it is called on decides. One that names an
    // interface demands the same one from the other side, so swapping the operands changes the
    // result.
    EXPECT_FALSE(ll_lo.same_host(ll_any));
    EXPECT_TRUE(ll_any.same_host(ll_lo));  // one that names no interface takes any
    EXPECT_FALSE(a.same_host(net_address{}));
}

// same_address is the loosest comparison and looks at family and address bytes alone, while ==
// also wants the same port and interface. Each pair here differs in one of these parts, or in
// none.
TEST(NetAddress, TheSameAddressAndTheSameEndpoint) {
    net_address a, b, ll;
    ASSERT_TRUE(net_address::parse("fd00::53", &a, 53));
    ASSERT_TRUE(net_address::parse("fd00::53", &b, 40000));
    ASSERT_TRUE(net_address::parse("fe80::1%lo", &ll, 53));
    // Built from the raw bytes, because the text form refuses an interface on a global address
    // such as fd00::1%lo.
    const net_address on_lo = net_address::ipv6(a.ipv6_addr(), 53, ll.scope());
    const net_address ll_elsewhere = net_address::ipv6(ll.ipv6_addr(), 53, ll.scope() + 1);
    EXPECT_TRUE(a.same_address(b));            // ports aside
    EXPECT_TRUE(ll.same_address(ll_elsewhere));  // and interfaces aside
    EXPECT_FALSE(a.same_address(net_address::ipv4(0)));
    EXPECT_FALSE(net_address::ipv4(0).same_address(net_address::ipv6(in6addr_any)));
    EXPECT_TRUE(a == net_address::ipv6(a.ipv6_addr(), 53));
    EXPECT_FALSE(a == b);             // another port
    EXPECT_FALSE(a == on_lo);         // another interface
    EXPECT_FALSE(ll == ll_elsewhere);
    EXPECT_TRUE(net_address::ipv4(htonl(0xC0000201), 53) == net_address::ipv4(htonl(0xC0000201), 53));
    EXPECT_STREQ(on_lo.log_text().c_str(), "fd00::53");  // the interface of a global address is not printed
}

}  // namespace

// Stricter than net_address::parse: an address with an interface, such as fe80::1%lo, is refused
// here.
TEST(NetAddress, AddressTextIsTheWholeWord) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind the NUL, so the text is eight characters long and not
    // just "::1". The 46 digits are one more than the 45 characters that fit an INET6_ADDRSTRLEN
    // buffer beside its NUL.
    const struct {
        std::string text;
        bool address;
    } cases[] = {
        {"192.0.2.1", true},        {"2001:db8::a", true},     {"::", true},
        {"0.0.0.0", true},          {"192.0.2", false},        {"-", false},
        {"router", false},          {"fe80::1%lo", false},     {"", false},
        {"::1\0junk"s, false},      {std::string(46, '1'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ip_address_text(c.text), c.address) << c.text;
}
