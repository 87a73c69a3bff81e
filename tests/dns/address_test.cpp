// IPv6 text: the canonical form the cache keys and answers use.
#include "dns/dns_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that IPv6 text comes out in lower case, without leading zeros, with the first of two
// equally long zero runs shortened and an IPv4-mapped address in dotted form.
TEST(Ip6Text, CanonicalFormOfRfc5952) {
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
    // The result needs 11 characters and a final zero, so 8 bytes make the call fail.
    char small[8];
    EXPECT_FALSE(dns_ip6_canonical("2001:db8::1", small));
    char out[DNS_IP6_TEXT_SIZE];
    // Refused are IPv4 text, a zone, a digit that is not hex and a trailing blank.
    for (const char* bad : {"1.2.3.4", "fe80::1%lo", "::g", "2001:db8::1 "}) EXPECT_FALSE(dns_ip6_canonical(bad, out)) << bad;
}

}  // namespace
