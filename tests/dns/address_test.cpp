// IPv6 text: parsing with and without an interface, the canonical form and the log form.
#include "dns/dns_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

namespace {

// A scope of 0 stands for no interface. After a failed parse `set` must be false, so a caller can
// test the field instead of the return value.
TEST(Ip6Text, ParsesAddressesAndInterfacesOfLinkLocalOnly) {
    // The index of lo is looked up because the rows with %lo expect whatever number the system
    // gave it, while %1 must come back as the number 1 itself.
    const unsigned lo = if_nametoindex("lo");
    struct Case {
        const char* text;
        bool ok;
        unsigned scope;
    };
    // The refused rows cover an interface on a global address, an empty, unknown, zero or doubled
    // interface, an IPv4 address, a second "::" and nine groups instead of eight.
    const Case cases[] = {
        {"2001:db8::53", true, 0},  {"::1", true, 0},          {"fe80::1%lo", true, lo},
        {"fe80::1%1", true, 1},     {"FE80::1%lo", true, lo},  {"::ffff:192.0.2.1", true, 0},
        {"2001:db8::53%lo", false, 0}, {"fe80::1%", false, 0}, {"fe80::1%nosuchif0", false, 0},
        {"fe80::1%0", false, 0},    {"192.0.2.1", false, 0},   {"2001:db8::53::", false, 0},
        {"", false, 0},             {"2001:db8:0:0:0:0:0:0:1", false, 0},
        {"fe80::1%lo%lo", false, 0}, {"1:2:3:4:5:6:7:8:9", false, 0},
    };
    for (const auto& c : cases) {
        dns_ip6 a;
        EXPECT_EQ(dns_ip6_parse(c.text, &a), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(a.set) << c.text;
            continue;
        }
        EXPECT_TRUE(a.set);
        EXPECT_EQ(a.scope, c.scope) << c.text;
    }
}

TEST(Ip6Text, CanonicalFormOfRfc5952) {
    // Where two zero runs are equally long the first is shortened: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    const std::pair<const char*, const char*> cases[] = {
        {"2001:DB8::AB", "2001:db8::ab"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
        {"0:0:0:0:0:0:0:1", "::1"},
        {"0:0:0:0:0:ffff:c000:0201", "::ffff:192.0.2.1"},
        {"fd00:0:0:0:0:0:0:0", "fd00::"},
    };
    for (const auto& [in, want] : cases) {
        char out[DNS_IP6_TEXT_SIZE];
        ASSERT_TRUE(dns_ip6_canonical(in, out)) << in;
        EXPECT_STREQ(out, want) << in;
    }
    // "2001:db8::1" takes 12 bytes with its terminator, so 8 must be refused rather than filled
    // with a cut address.
    char small[8];
    EXPECT_FALSE(dns_ip6_canonical("2001:db8::1", small));
    char out[DNS_IP6_TEXT_SIZE];
    for (const char* bad : {"1.2.3.4", "fe80::1%lo", "::g", "2001:db8::1 "}) EXPECT_FALSE(dns_ip6_canonical(bad, out)) << bad;
}

TEST(Ip6Text, LogTextNamesTheInterfaceOfLinkLocalOnly) {
    dns_ip6 a;
    ASSERT_TRUE(dns_ip6_parse("fe80::1%lo", &a));
    EXPECT_EQ(std::string(dns_ip6_log_text(a)), "fe80::1%lo");
    // With the scope cleared, the same link-local address must print without a % suffix.
    a.scope = 0;
    EXPECT_EQ(std::string(dns_ip6_log_text(a)), "fe80::1");
    ASSERT_TRUE(dns_ip6_parse("fd00::53", &a));
    a.scope = if_nametoindex("lo");  // the arrival interface of a global address is not shown
    EXPECT_EQ(std::string(dns_ip6_log_text(a)), "fd00::53");
}

}  // namespace
