// The three lease file formats, told apart by content, and the lease table's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "local/local_names.h"

namespace {

// Lease texts go through local_read_leases, and what comes out is compared with written
// expectations. The first test runs a table of rows, each pairing one text with the format, the
// leases and the refused names it must give. The second hands the leases it read to a lease_table
// and asks it by name and by address. The current time is passed in as this fixed value or an
// offset from it, so no result depends on the machine's clock.
constexpr std::int64_t NOW = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// "name address" of every lease read, sorted, with "expires" behind when asked.
std::vector<std::string> listed(const lease_read& r) {
    std::vector<std::string> out;
    // The " v6" mark makes the rows check the family flag as well as the address text.
    for (const lease& l : r.leases) out.push_back(l.name + " " + l.address + (l.v6 ? " v6" : ""));
    // Sorted, so a row doesn't depend on the order in which the reader returns leases; the
    // expected lists must be written in sorted order too.
    std::sort(out.begin(), out.end());
    return out;
}

// One text and everything the reader must make of it. A lease that is expired, inactive or without
// a name appears in neither list.
struct format_row {
    const char* what;
    std::string text;
    lease_format format;
    std::vector<std::string> leases;
    // Names refused as host names, in any order, since the test sorts both sides.
    std::vector<std::string> invalid;
};

// Writes an expiry into a lease text as decimal seconds, so rows can state it relative to NOW.
std::string n(std::int64_t t) { return std::to_string(t); }

const std::vector<format_row>& rows() {
    static const std::vector<format_row> r = {
        {"dnsmasq: active, expired, never ending, no name, IPv6 after the duid line, invalid names",
         n(NOW + 600) + " 00:11:22:33:44:55 192.168.1.10 laptop 01:00:11:22:33:44:55\n" +
             n(NOW - 5) + " 00:11:22:33:44:56 192.168.1.11 oldbox *\n" +
             n(NOW - 5) + " 00:11:22:33:44:56 192.168.1.12 expired *\n" +
             "0 00:11:22:33:44:57 192.168.1.13 Printer *\n" +
             n(NOW + 60) + " 00:11:22:33:44:58 192.168.1.14 * *\n" +
             n(NOW + 60) + " 00:11:22:33:44:59 192.168.1.15 bad_name! *\n" +
             n(NOW + 60) + " 00:11:22:33:44:5a 192.168.1.16 -dash *\n" +
             "duid 00:01:00:01:2a:2b:2c:2d:00:11:22:33:44:55\r\n" +
             n(NOW + 600) + " 12345 fd00::10 laptop 00:01:00:01:aa\r\n" +
             n(NOW + 600) + " 12346 FD00:0:0::11 tablet.lan. 00:01:00:01:bb\n",
         lease_format::dnsmasq,
         {"laptop 192.168.1.10", "laptop fd00::10 v6", "printer 192.168.1.13", "tablet.lan fd00::11 v6"},
         {"bad_name!", "-dash"}},
        {"ISC dhcpd: active, expired, free, abandoned, a later block replaces, a name with a space, epoch and never",
         "# The format of this file is documented in the dhcpd.leases(5) manual page.\n"
         "authoring-byte-order little-endian;\n"
         "failover peer \"dhcp\" state {\n  my state normal at 4 2027/01/14 10:00:00;\n}\n"
         "lease 192.168.1.20 {\n  starts 5 2027/01/15 07:00:00;\n  ends 5 2027/01/15 09:00:00;\n"
         "  binding state active;\n  next binding state free;\n  hardware ethernet 00:aa:bb:cc:dd:01;\n"
         "  uid \"\\001\\000\\252\";\n  client-hostname \"desk\";\n}\n"
         "lease 192.168.1.21 {\n  ends 5 2027/01/15 07:59:59;\n  binding state active;\n"
         "  client-hostname \"gone\";\n}\n"
         "lease 192.168.1.22 {\n  ends 5 2027/01/15 09:00:00;\n  binding state free;\n"
         "  client-hostname \"freed\";\n}\n"
         "lease 192.168.1.23 {\n  ends 5 2027/01/15 09:00:00;\n  binding state abandoned;\n"
         "  client-hostname \"abandoned\";\n}\n"
         "lease 192.168.1.24 {\n  ends never;\n  binding state active;\n  client-hostname \"NAS\";\n}\n"
         "lease 192.168.1.25 {\n  ends epoch " + n(NOW + 100) + "; # Fri Jan 15 08:01:40 2027\n"
         "  binding state active;\n  client-hostname \"my phone\";\n}\n"
         "lease 192.168.1.26 {\n  ends epoch " + n(NOW + 100) + ";\n  binding state active;\n"
         "  client-hostname \"tv;\";\n}\n"
         "lease 192.168.1.20 {\n  ends 5 2027/01/15 10:00:00;\n  binding state active;\n"
         "  client-hostname \"desk2\";\n}\n"
         "lease 192.168.1.27 {\n  ends never;\n  binding state active;\n  client-hostname \"half",
         lease_format::isc,
         {"desk2 192.168.1.20", "nas 192.168.1.24"},
         {"my phone", "tv;"}},
        {"Kea CSV, IPv4: default state, declined, expired-reclaimed, deleted, infinite, escaped comma",
         "address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context\n"
         "192.168.1.30,00:aa:00:00:00:01,,3600," + n(NOW + 1200) + ",1,0,0,kitchen,0,\n" +
         "192.168.1.31,00:aa:00:00:00:02,,3600," + n(NOW + 1200) + ",1,0,0,declined,1,\n" +
         "192.168.1.32,00:aa:00:00:00:03,,3600," + n(NOW + 1200) + ",1,0,0,reclaimed,2,\n" +
         "192.168.1.33,00:aa:00:00:00:04,,3600," + n(NOW - 1) + ",1,0,0,over,0,\n" +
         "192.168.1.34,00:aa:00:00:00:05,,3600," + n(NOW + 1200) + ",1,0,0,deleted,0,\n" +
         "192.168.1.34,00:aa:00:00:00:05,,0," + n(NOW) + ",1,0,0,deleted,0,\n" +
         "192.168.1.35,00:aa:00:00:00:06,,4294967295,4294967295,1,0,0,Forever.Lan.,0,\n" +
         "192.168.1.36,00:aa:00:00:00:07,,3600," + n(NOW + 1200) + ",1,0,0,a&#x2cb,0,\n",
         lease_format::kea,
         {"forever.lan 192.168.1.35", "kitchen 192.168.1.30"},
         {"a,b"}},
        {"Kea CSV, IPv6: addresses only, delegated prefixes are no hosts",
         "address,duid,valid_lifetime,expire,subnet_id,pref_lifetime,lease_type,iaid,prefix_len,fqdn_fwd,"
         "fqdn_rev,hostname,hwaddr,state,user_context\n"
         "fd00::40,00:01:aa,3600," + n(NOW + 900) + ",1,1800,0,7,128,0,0,mac6,,0,\n" +
         "fd00:1::,00:01:bb,3600," + n(NOW + 900) + ",1,1800,2,8,56,0,0,router,,0,\n",
         lease_format::kea,
         {"mac6 fd00::40 v6"},
         {}},
        {"an empty file, comments only", "# nothing yet\n\n", lease_format::none, {}, {}},
    };
    return r;
}

TEST(LeaseFile, FormatsTable) {
    for (const format_row& row : rows()) {
        // NOW decides what has expired: a dnsmasq lease ending at NOW - 5 is dropped during the
        // read, while an expiry of 0 never ends.
        const lease_read got = local_read_leases(row.text, NOW);
        EXPECT_EQ(got.format, row.format) << row.what;
        EXPECT_EQ(listed(got), row.leases) << row.what;
        // Copies, because the row is const and both sides need sorting before they can be
        // compared.
        std::vector<std::string> invalid = got.invalid, want = row.invalid;
        std::sort(invalid.begin(), invalid.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(invalid, want) << row.what;
    }
}

TEST(LeaseTable, AnswersByNameAddressAndDomainWithTtlLeft) {
    const std::string text = n(NOW + 100) + " m 192.168.1.10 laptop *\n" +   // 100 s left
                             n(NOW + 5000) + " m 192.168.1.11 laptop *\n" +  // the same name, lasts longer
                             "0 m 192.168.1.12 printer.lan *\n" +
                             "duid x\n" + n(NOW + 30) + " 1 fd00::10 phone *\n";
    lease_table t;
    // The domain given here is what lets "laptop" also answer as "laptop.lan".
    t.assign(local_read_leases(text, NOW).leases, "lan");
    // Both laptop leases count: entries with the same name are kept side by side, each still
    // reachable by its address.
    EXPECT_EQ(t.size(), 4u);

    struct {
        const char* name;
        bool v6;
        // True with an empty text means the name is known but has no address of the family asked
        // for, which differs from an unknown name.
        bool found;
        const char* text;
        // Seconds left, at most 300: the laptop lease with 5000 left gives 300, the phone lease
        // with 30 left gives 30.
        std::uint32_t ttl;
    } cases[] = {
        {"LAPTOP", false, true, "192.168.1.11", 300},  // the longest-lasting lease, TTL capped
        {"laptop.lan", false, true, "192.168.1.11", 300},
        {"laptop.Lan", true, true, "", 300},           // a name of the other family only: no address
        {"laptop.lan.lan", false, false, "", 0},
        {"laptop.other", false, false, "", 0},
        {"printer.lan", false, true, "192.168.1.12", 300},
        {"printer.lan.lan", false, false, "", 0},      // only a name without a dot gets the domain
        {"phone.lan", true, true, "fd00::10", 30},
        {"nobody.lan", false, false, "", 0},
    };
    for (const auto& c : cases) {
        const lease_answer a = t.find_name(c.name, c.v6, NOW);
        EXPECT_EQ(a.found, c.found) << c.name;
        EXPECT_EQ(a.text, c.text) << c.name;
        EXPECT_EQ(a.ttl, c.ttl) << c.name;
    }
    EXPECT_EQ(t.find_address("192.168.1.10", NOW).text, "laptop.lan");
    // Asked by address, the shorter laptop lease answers for itself, with its own 100 seconds
    // rather than those of the longer one.
    EXPECT_EQ(t.find_address("192.168.1.10", NOW).ttl, 100u);
    // The name already has a dot, so the domain isn't added a second time.
    EXPECT_EQ(t.find_address("192.168.1.12", NOW).text, "printer.lan");
    EXPECT_EQ(t.find_address("fd00::10", NOW).text, "phone.lan");
    EXPECT_FALSE(t.find_address("192.168.1.99", NOW).found);

    // Time passes: a lease that ends is no longer answered, without reading the file again.
    EXPECT_FALSE(t.find_name("phone", true, NOW + 30).found);
    EXPECT_FALSE(t.find_address("fd00::10", NOW + 31).found);
    // One second before its end the longer lease still answers, with 5000 - 4999 = 1 as the TTL.
    EXPECT_EQ(t.find_name("laptop", false, NOW + 4999).ttl, 1u);

    // Without a domain the name is found only as written.
    t.assign(local_read_leases(text, NOW).leases, "");
    EXPECT_FALSE(t.find_name("laptop.lan", false, NOW).found);
    // With no domain to add, the address gives the bare name from the lease.
    EXPECT_EQ(t.find_address("192.168.1.11", NOW).text, "laptop");
}

}  // namespace
