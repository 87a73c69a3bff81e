// RDATA of every type as master-file text and back, the type mnemonics, and the reader of
// the records of a whole message.
#include "dns/dns_rdata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The two hex and text members are bare pointers, so a row built from a std::string holds only
// while that string lives. The tests therefore keep such strings as named locals and pass c_str();
// a temporary would dangle before expect_printed reads it.
struct printed {
    const char* type;
    const char* wire;  // hex
    const char* text;  // what dns_rdata_text gives, and what parses back to wire
};

// Uses EXPECT rather than ASSERT because a gtest ASSERT needs a function returning void. An
// unknown mnemonic is reported and turned into type 0, so the caller's table goes on to its next
// row.
std::uint16_t type_of(const char* name) {
    const auto t = dns_type_from_name(name);
    EXPECT_TRUE(t.has_value()) << name;
    return t.value_or(0);
}

// Every row: the text printed, and the text parsed back to the same bytes.
void expect_printed(const std::vector<printed>& rows) {
    for (const printed& r : rows) {
        const std::uint16_t type = type_of(r.type);
        const bytes wire = hex(r.wire);
        // Printing is checked before parsing, and a mismatch here does not stop the row: the parse
        // below starts from the expected text and not from the printed one, so the two directions
        // fail independently.
        EXPECT_EQ(dns_rdata_text(type, wire), r.text) << r.type << " " << r.wire;
        const auto back = dns_rdata_parse(type, r.text);
        // ASSERT guards the dereference below. It returns from this helper only: the remaining
        // rows of the table are skipped, but the calling test continues after its expect_printed
        // call.
        ASSERT_TRUE(back.has_value()) << r.type << " " << r.text;
        EXPECT_EQ(to_hex(*back), to_hex(wire)) << r.type << " " << r.text;
    }
}

// Made for gluing names into longer hex strings. The result ends without a space, so "00 06 40"
// put behind it gives "0000 06 40"; the hex helper has to read byte pairs both with and without
// spaces between them.
std::string name_hex(std::string_view text) { return to_hex(wire_name(text)); }

TEST(TypeNames, MnemonicsAndTheGenericForm) {
    struct row {
        std::uint16_t type;
        const char* name;
    };
    // The last four rows have no mnemonic and use the generic form with the decimal number. Both
    // ends of the 16-bit range are among them, 0 and 65535.
    for (const row& r : {row{1, "A"}, row{2, "NS"}, row{5, "CNAME"}, row{6, "SOA"}, row{12, "PTR"}, row{15, "MX"},
                         row{16, "TXT"}, row{28, "AAAA"}, row{33, "SRV"}, row{35, "NAPTR"}, row{39, "DNAME"},
                         row{41, "OPT"}, row{43, "DS"}, row{46, "RRSIG"}, row{47, "NSEC"}, row{48, "DNSKEY"},
                         row{52, "TLSA"}, row{64, "SVCB"}, row{65, "HTTPS"}, row{99, "SPF"}, row{108, "EUI48"},
                         row{255, "ANY"}, row{257, "CAA"}, row{0, "TYPE0"}, row{54, "TYPE54"},
                         row{65534, "TYPE65534"}, row{65535, "TYPE65535"}}) {
        EXPECT_EQ(dns_type_name(r.type), r.name);
        EXPECT_EQ(dns_type_from_name(r.name), r.type) << r.name;
    }
    // Every type 0..65535 reads back from its name.
    for (unsigned t = 0; t <= 0xFFFF; ++t) ASSERT_EQ(dns_type_from_name(dns_type_name(static_cast<std::uint16_t>(t))), t);
}

TEST(TypeNames, CaseIgnoredGenericFormForAnyTypeOthersRefused) {
    EXPECT_EQ(dns_type_from_name("https"), 65);
    EXPECT_EQ(dns_type_from_name("Mx"), 15);
    EXPECT_EQ(dns_type_from_name("type1"), 1);
    // The generic form is accepted for a type that has a mnemonic too: TYPE65 reads as the number
    // of HTTPS, although 65 prints as "HTTPS".
    EXPECT_EQ(dns_type_from_name("TYPE65"), 65);
    // The whole text has to match. 65536 is one over 16 bits, a bare TYPE has no digits, and
    // signs, spaces and trailing characters are refused instead of being skipped.
    for (const char* bad : {"", "TYPE", "TYPE65536", "TYPE-1", "TYPE+1", "TYPE 1", "MX ", "A6A", "XX", "TYPE1x"})
        EXPECT_FALSE(dns_type_from_name(bad).has_value()) << bad;
}

TEST(TypeNames, QueryDependentTypesAreNotCached) {
    // Besides 0 and OPT (41), these are the transaction and query types from 249 to 255, such as
    // TSIG, AXFR and ANY, whose content belongs to one exchange and not to a name.
    for (const std::uint16_t t : {0, 41, 249, 250, 251, 252, 253, 254, 255}) EXPECT_FALSE(dns_type_cacheable(t)) << t;
    // 65534 has no mnemonic and still counts as cacheable, so an unknown type is not refused
    // merely for being unknown.
    for (const std::uint16_t t : {1, 2, 5, 6, 12, 15, 16, 28, 33, 46, 64, 65, 257, 65534})
        EXPECT_TRUE(dns_type_cacheable(t)) << t;
}

// Names print with their closing dot and keep the case they were sent in. A dot or backslash
// inside a label gets a backslash, while other awkward bytes become a backslash and three decimal
// digits: 02 5C 22 gives "\\" and then "\034" for the quote.
TEST(RdataText, AddressesAndNames) {
    expect_printed({
        {"A", "C6 12 00 01", "198.18.0.1"},
        {"AAAA", "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "fd00::1"},
        {"AAAA", "00 00 00 00 00 00 00 00 00 00 FF FF C6 12 00 01", "::ffff:198.18.0.1"},
        {"NS", "02 6E 73 07 65 78 61 6D 70 6C 65 00", "ns.example."},
        {"CNAME", "00", "."},
        {"PTR", "03 57 77 57 00", "WwW."},
        {"DNAME", "01 61 00", "a."},
        // A dot inside a label, a backslash, a space, a quote and bytes outside ASCII.
        {"CNAME", "03 61 2E 62 02 5C 22 00", "a\\.b.\\\\\\034."},
        {"PTR", "04 20 3B 28 29 03 00 7F FF 00", "\\032\\059\\040\\041.\\000\\127\\255."},
    });
}

TEST(RdataText, NameOf255Octets) {
    // Four labels: 63 + 63 + 63 + 61 bytes, with their length bytes and the zero 255 octets.
    std::string text;
    // 63 + 63 + 63 + 61 is 250 bytes of label; four length bytes and the root's zero byte bring it
    // to 255, the longest name DNS allows.
    for (const std::size_t len : {63, 63, 63, 61}) text += std::string(len, 'x') + ".";
    const bytes wire = wire_name(text);
    ASSERT_EQ(wire.size(), 255u);
    EXPECT_EQ(dns_rdata_text(DNS_TYPE_NS, wire), text);
    EXPECT_EQ(dns_rdata_parse(DNS_TYPE_NS, text), wire);
    EXPECT_EQ(dns_name_text(wire), text);
    // One byte more is no name.
    EXPECT_FALSE(dns_rdata_parse(DNS_TYPE_NS, "y" + text).has_value());
    EXPECT_FALSE(dns_name_parse("y" + text).has_value());
}

TEST(RdataText, FieldsOfTheCommonTypes) {
    const std::string mx = "00 0A " + name_hex("mail.example");
    // Two names, then five 32-bit numbers: serial, refresh, retry, expire and minimum. For example
    // 00 12 75 00 is 1209600 seconds, and 00 00 01 2C is 300.
    const std::string soa = name_hex("ns1.example") + name_hex("hostmaster.example") +
                            "78 49 5E 4D 00 00 1C 20 00 00 0E 10 00 12 75 00 00 00 01 2C";
    const std::string srv = "00 0A 00 3C 14 95 " + name_hex("sip.example");
    // Two 16-bit numbers, three strings with a length byte each, then the name. The third string
    // is the single byte 00, which must still print as "" or the name would take its place when
    // the text is read back.
    const std::string naptr = "00 64 00 0A 01 55 07 45 32 55 2B 73 69 70 00 " + name_hex("_sip._udp.example");
    expect_printed({
        {"MX", mx.c_str(), "10 mail.example."},
        {"MX", "FF FF 00", "65535 ."},
        {"SOA", soa.c_str(), "ns1.example. hostmaster.example. 2018074189 7200 3600 1209600 300"},
        {"SRV", srv.c_str(), "10 60 5269 sip.example."},
        {"NAPTR", naptr.c_str(), "100 10 \"U\" \"E2U+sip\" \"\" _sip._udp.example."},
    });
}

TEST(RdataText, TextStrings) {
    // 255 is the most a string's single length byte can state. Each 0xAA prints as \170, since the
    // escapes are decimal, so the text is 255 times four characters between two quotes.
    const std::string long_string = "FF" + std::string(510, 'A');  // 255 bytes of 0xAA
    std::string long_text = "\"";
    for (int i = 0; i < 255; ++i) long_text += "\\170";
    long_text += "\"";
    // The count of strings has to survive: 00 is one empty string and 00 00 is two, printed as one
    // and two pairs of quotes. A space inside a string prints as \032, so a raw space in the text
    // stands only between strings.
    expect_printed({
        {"TXT", "05 68 65 6C 6C 6F", "\"hello\""},
        {"TXT", "00", "\"\""},
        {"TXT", "00 00", "\"\" \"\""},
        {"TXT", "03 61 20 62 01 22", "\"a\\032b\" \"\\034\""},
        {"TXT", "06 0A 0D 09 00 5C 2E", "\"\\010\\013\\009\\000\\\\.\""},
        {"SPF", "0B 76 3D 73 70 66 31 20 2D 61 6C 6C", "\"v=spf1\\032-all\""},
        {"TXT", long_string.c_str(), long_text.c_str()},
        {"HINFO", "03 50 44 50 04 54 4F 50 53", "\"PDP\" \"TOPS\""},
    });
}

TEST(RdataText, CaaAndUri) {
    // The CAA tag has a length byte but the value has none and runs to the end of the RDATA, so a
    // record that stops after its tag prints an empty value "". The URI target runs to the end in
    // the same way.
    expect_printed({
        {"CAA", "00 05 69 73 73 75 65 6C 65 74 73 65 6E 63 72 79 70 74 2E 6F 72 67",
         "0 issue \"letsencrypt.org\""},
        {"CAA", "80 03 74 62 73", "128 tbs \"\""},
        {"CAA", "00 05 69 6F 64 65 66 61 3B 62", "0 iodef \"a\\059b\""},
        {"URI", "00 0A 00 01 68 74 74 70 3A 2F 2F 61", "10 1 \"http://a\""},
    });
}

TEST(RdataText, KeysDigestsAndSignatures) {
    // The covered type comes first, and expiration stands before inception. Both are seconds since
    // 1970 printed as UTC dates: 5F 5E 10 00 is 1600000000, which is 20200913122640. The signer's
    // name follows the key tag 30 39 (12345), and the rest is the signature.
    const std::string rrsig = "00 01 08 02 00 00 0E 10 5F 5E 10 00 5F 36 83 00 30 39 " + name_hex("example") +
                              "01 02 03 04";
    // Type bitmaps are windows of 256 types: window number, length, then bits from the highest
    // down. In window 0, 40 is type 1 (A), the 01 in the second byte is type 15 (MX), and the 03
    // in the sixth is 46 and 47. In window 4 the 27th byte is 20, so the type is 4 * 256 + 26 * 8
    // + 2 = 1234.
    const std::string nsec = name_hex("host.example") +
                             "00 06 40 01 00 00 00 03"
                             " 04 1B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20";
    // A name with no bitmap behind it is still of the NSEC shape: it prints the name alone, with
    // no trailing space.
    const std::string nsec_empty = name_hex("host.example");
    // The four key rows shorten the same key from four bytes to one, which covers base64 with two,
    // none, one and two padding characters. Digests print as upper-case hex instead.
    expect_printed({
        {"DS", "EC 45 05 01 2B B1 83 AF 5F 22 58 81 71 15 45 3F", "60485 5 1 2BB183AF5F2258817115453F"},
        {"CDS", "EC 45 05 02 00", "60485 5 2 00"},
        {"DNSKEY", "01 01 03 08 03 01 00 01", "257 3 8 AwEAAQ=="},
        {"CDNSKEY", "01 01 03 08 03 01 00", "257 3 8 AwEA"},
        {"DNSKEY", "01 01 03 08 03 01", "257 3 8 AwE="},
        {"DNSKEY", "01 01 03 08 03", "257 3 8 Aw=="},
        {"RRSIG", rrsig.c_str(), "A 8 2 3600 20200913122640 20200814122640 12345 example. AQIDBA=="},
        {"NSEC", nsec.c_str(), "host.example. A MX RRSIG NSEC TYPE1234"},
        {"NSEC", nsec_empty.c_str(), "host.example."},
        {"TLSA", "03 01 01 AB CD", "3 1 1 ABCD"},
        {"SSHFP", "01 02 FF", "1 2 FF"},
    });
}

TEST(RdataText, HashedDenialAndOtherFixedLayouts) {
    // The salt and the hash each have their own length byte, here 4 and 14 hex (20). The hash
    // prints in base32 with the extended hex alphabet and no padding, so 20 bytes make 32
    // characters. In the bitmap, 22 is types 2 and 6, 02 in the sixth byte is 46, and 90 in the
    // seventh is 48 and 51.
    const std::string nsec3 = "01 00 00 0A 04 AA BB CC DD 14 174EB2409FE28BCB4887A1836F957F0A8425E27B"
                              " 00 07 22 00 00 00 00 02 90";
    const std::string lp = "00 0A " + name_hex("l64-subnet1.example");
    const std::string sig = "00 01 08 02 00 00 0E 10 5F 5E 10 00 5F 36 83 00 30 39 " + name_hex("example") + "01";
    // An empty salt prints as "-" so that the field is never missing from the text. The one-byte
    // hash FF splits into the bits 11111 and 11100, the second filled up with zeros, which are the
    // digits V and S.
    expect_printed({
        {"NSEC3", nsec3.c_str(), "1 0 10 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR NS SOA RRSIG DNSKEY NSEC3PARAM"},
        {"NSEC3", "01 01 00 00 00 01 FF", "1 1 0 - VS"},  // a one-byte hash, no types
        {"NSEC3PARAM", "01 00 00 0A 00", "1 0 10 -"},
        {"NSEC3PARAM", "01 00 00 0A 02 AB CD", "1 0 10 ABCD"},
        {"CSYNC", "00 00 00 42 00 03 00 04 60 00 00 08", "66 3 A NS AAAA"},
        {"ZONEMD", "78 49 5E 4D 01 01 AB CD", "2018074189 1 1 ABCD"},
        {"EUI48", "00 00 5E 00 53 2A", "00-00-5e-00-53-2a"},
        {"EUI64", "00 00 5E EF 10 00 00 2A", "00-00-5e-ef-10-00-00-2a"},
        {"L64", "00 0A 20 01 0D B8 11 40 10 00", "10 2001:0db8:1140:1000"},
        {"NID", "00 0A 00 14 4F FF FE 59 0B 93", "10 0014:4fff:fe59:0b93"},
        {"L32", "00 0A 0A 01 02 00", "10 10.1.2.0"},
        {"LP", lp.c_str(), "10 l64-subnet1.example."},
        {"CERT", "00 01 00 00 00 01 02 03", "1 0 0 AQID"},
        {"KEY", "01 00 03 05 01 02 03", "256 3 5 AQID"},
        {"SIG", sig.c_str(), "A 8 2 3600 20200913122640 20200814122640 12345 example. AQ=="},
        {"TA", "EC 45 05 01 2B", "60485 5 1 2B"},
        {"DLV", "EC 45 05 01 2B", "60485 5 1 2B"},
        {"X25", "0C 33 31 31 30 36 31 37 30 30 39 35 36", "\"311061700956\""},
        {"GPOS", "02 2D 31 01 32 00", "\"-1\" \"2\" \"\""},
        {"AVC", "03 61 3D 62", "\"a=b\""},
        // Not of the shape: an EUI of 5 bytes, a hash of none, a salt past the end.
        {"EUI48", "00 00 5E 00 53", "\\# 5 00005E0053"},
        {"NSEC3", "01 00 00 0A 00 00", "\\# 6 0100000A0000"},
        {"NSEC3PARAM", "01 00 00 0A 03 AB", "\\# 6 0100000A03AB"},
    });
    struct row {
        const char* type;
        const char* text;
        const char* canonical;
    };
    // Input whose case or zero filling differs from the printed form is accepted, and one
    // canonical text comes out: NSEC3 in upper case, EUI48 in lower case, L64 groups filled to
    // four digits.
    for (const row& r : {row{"NSEC3", "1 0 10 aabbccdd 2t7b4g4vsa5smi47k61mv5bv1a22bojr ns soa",
                             "1 0 10 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR NS SOA"},
                         row{"EUI48", "00-00-5E-00-53-2A", "00-00-5e-00-53-2a"},
                         row{"L64", "10 2001:db8:1140:1000", "10 2001:0db8:1140:1000"}}) {
        const auto wire = dns_rdata_parse(type_of(r.type), r.text);
        ASSERT_TRUE(wire.has_value()) << r.text;
        EXPECT_EQ(dns_rdata_text(type_of(r.type), *wire), r.canonical);
    }
    // VT differs from the valid VS in one bit: T is 11101, and the two bits left over after the
    // first byte must be zero. W is outside the alphabet, and ABC has an odd number of hex digits.
    // The L64 rows show that it takes exactly four groups and no "::". The canonical column is not
    // read in this loop, hence nullptr.
    for (const row& r : {row{"NSEC3", "1 0 10 - W", nullptr}, row{"NSEC3", "1 0 10 - VT", nullptr},
                         row{"NSEC3", "1 0 10 ABC VS", nullptr}, row{"NSEC3PARAM", "1 0 10", nullptr},
                         row{"EUI48", "00-00-5e-00-53", nullptr}, row{"EUI48", "00-00-5e-00-53-2a-01", nullptr},
                         row{"EUI48", "0-00-5e-00-53-2a", nullptr}, row{"EUI48", "00:00:5e:00:53:2a", nullptr},
                         row{"L64", "10 2001:db8:1140", nullptr}, row{"L64", "10 2001:db8:1140:10000", nullptr},
                         row{"L64", "10 2001:db8::1000", nullptr}})
        EXPECT_FALSE(dns_rdata_parse(type_of(r.type), r.text).has_value()) << r.type << " " << r.text;
}

TEST(RdataText, ServiceBindings) {
    // After the priority and the target name come parameters, each a 16-bit key, a 16-bit length
    // and the value. Key 0 lists other keys as numbers, so 00 01 00 03 prints as alpn,port. Key 1
    // holds strings with length bytes: 02 68 32 is h2. Keys FD E8 and FD E9 have no name and print
    // as key65000 and key65001.
    const std::string full = "00 01 00"
                             " 00 00 00 04 00 01 00 03"
                             " 00 01 00 06 02 68 32 02 68 33"
                             " 00 02 00 00"
                             " 00 03 00 02 01 BB"
                             " 00 04 00 08 C6 12 00 01 C6 12 00 02"
                             " 00 05 00 03 01 02 03"
                             " 00 06 00 10 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
                             " FD E8 00 03 61 20 62"
                             " FD E9 00 00";
    const std::string alias = "00 00 " + name_hex("svc.example");
    // A parameter with an empty value prints as the bare key, without "=". In a key with no known
    // list form a comma is an ordinary byte, so key7 shows it unescaped in quotes.
    expect_printed({
        {"HTTPS", full.c_str(),
         "1 . mandatory=alpn,port alpn=h2,h3 no-default-alpn port=443 ipv4hint=198.18.0.1,198.18.0.2 ech=AQID "
         "ipv6hint=fd00::1 key65000=\"a\\032b\" key65001"},
        {"SVCB", alias.c_str(), "0 svc.example."},
        {"HTTPS", "00 01 00 00 07 00 01 2C", "1 . key7=\",\""},
    });
}

// RDATA not of its type's shape, and the types without a text form here, print as "\#"
// and read back as the same bytes.
TEST(RdataText, OtherShapesAndTypesAsGeneric) {
    // Port (key 3) stands before alpn (key 1). Parameter keys must ascend, so the whole RDATA
    // falls back to the generic form even though each parameter is well formed by itself.
    const std::string bad_order = "00 01 00 00 03 00 02 01 BB 00 01 00 03 02 68 32";
    const std::string bad_bitmap = name_hex("a") + "00 02 40 00";
    // The generic form is the length in decimal, then the bytes in upper-case hex, and for no
    // bytes just "\# 0". Falling back covers the whole RDATA, never a single field. A compression
    // pointer has to fall back too, because the RDATA alone does not contain the message it points
    // into.
    expect_printed({
        {"A", "01 02 03", "\\# 3 010203"},
        {"A", "", "\\# 0"},
        {"AAAA", "01 02 03 04", "\\# 4 01020304"},
        {"MX", "00 0A C0 0C", "\\# 4 000AC00C"},  // a compression pointer
        {"MX", "00 0A 00 00", "\\# 4 000A0000"},  // bytes behind the name
        {"NS", "01 61", "\\# 2 0161"},            // cut name
        {"TXT", "", "\\# 0"},
        {"TXT", "05 61", "\\# 2 0561"},
        {"SOA", "00 00 00 00 00 01", "\\# 6 000000000001"},
        {"DS", "00 01 02 03", "\\# 4 00010203"},   // no digest
        {"CAA", "00 03 61 2D 62", "\\# 5 0003612D62"},  // a tag with '-'
        {"CAA", "00 00", "\\# 2 0000"},
        {"HTTPS", bad_order.c_str(), "\\# 16 0001000003000201BB00010003026832"},
        {"HTTPS", "00 01 00 00 01 00 03 02 61 2C", "\\# 10 0001000001000302612C"},  // a comma in an alpn id
        {"HTTPS", "00 01 00 00 02 00 01 00", "\\# 8 0001000002000100"},  // no-default-alpn with a value
        {"NSEC", bad_bitmap.c_str(), "\\# 7 01610000024000"},  // a trailing zero byte in the bitmap
        {"NULL", "DE AD", "\\# 2 DEAD"},
        {"TYPE65534", "00 FF 0A", "\\# 3 00FF0A"},
        {"LOC", "", "\\# 0"},
    });
}

TEST(RdataText, NeverLineBreaksNulTabsOrDoubleSpaces) {
    // Every byte value inside a name label, a string, a CAA value and an unknown SVCB key.
    bytes all;
    for (unsigned c = 0; c < 256; ++c) all.push_back(static_cast<std::uint8_t>(c));
    // Braces make a one-element vector holding 255, the string's length byte; with parentheses it
    // would be 255 zero bytes. A string has room for 255 of the 256 values, so the copy starts at
    // 1 and leaves out the NUL, which the CAA value below does contain.
    bytes txt{255};
    txt.insert(txt.end(), all.begin() + 1, all.end());
    // A label holds at most 63 bytes, so this one takes the values 0 to 62. That range includes
    // the control characters, the space, the quote and the dot. The zero pushed afterwards is the
    // root that closes the name.
    bytes label{63};
    label.insert(label.end(), all.begin(), all.begin() + 63);
    label.push_back(0);
    // Flags 0, a tag of length 1, the tag "x", then the value. The value has no length byte of its
    // own, so all 256 byte values fit.
    bytes caa = {0, 1, 'x'};
    caa.insert(caa.end(), all.begin(), all.end());
    for (const auto& [type, rdata] : std::vector<std::pair<std::uint16_t, bytes>>{
             {DNS_TYPE_TXT, txt}, {DNS_TYPE_NS, label}, {DNS_TYPE_CAA, caa}}) {
        const std::string text = dns_rdata_text(type, rdata);
        // The length 4 is given explicitly because the set ends in a NUL: built from the plain
        // literal, the string_view would stop before it and the search would miss that byte.
        EXPECT_EQ(text.find_first_of(std::string_view{"\n\r\t\0", 4}), std::string::npos) << text;
        EXPECT_EQ(text.find("  "), std::string::npos) << text;
        EXPECT_TRUE(dns_rdata_has_presentation(type, rdata)) << text;
        EXPECT_EQ(dns_rdata_parse(type, text), rdata) << text;
    }
}

// What a person writes by hand: the bytes it gives, shown by the canonical text.
TEST(RdataParse, HandWrittenForms) {
    struct row {
        const char* type;
        const char* text;
        const char* canonical;
    };
    // Names without a closing dot are taken as complete, and the dot is added. Service parameters
    // may come in any order and are sorted by key. SOA times take units that add up: 1W2d is
    // 604800 + 172800 = 777600. Signature times may be plain seconds, and hex or base64 may be
    // split by spaces.
    for (const row& r : {
             row{"A", "  198.18.0.1  ", "198.18.0.1"},
             row{"A", "\\# 4 C6120001", "198.18.0.1"},
             row{"A", "\\#  4  c6 12 00 01", "198.18.0.1"},
             row{"AAAA", "FD00:0:0::1", "fd00::1"},
             row{"MX", "10\tmail.example", "10 mail.example."},
             row{"MX", "( 10 mail.example. ) ; the mail host", "10 mail.example."},
             row{"CNAME", "WwW.Example", "WwW.Example."},
             row{"CNAME", "a\\046b.c", "a\\.b.c."},
             row{"CNAME", "\\a\\b.", "ab."},
             row{"SOA", "ns1.example hostmaster.example (\t2018074189 7200 3600\t1209600 300 )",
                 "ns1.example. hostmaster.example. 2018074189 7200 3600 1209600 300"},
             row{"TXT", "hello world", "\"hello\" \"world\""},
             row{"TXT", "\"a b\"", "\"a\\032b\""},
             row{"TXT", "\"say \\\"hi\\\"\"", "\"say\\032\\034hi\\034\""},
             row{"TXT", "\"a;b(c)\" x\\;y", "\"a\\059b\\040c\\041\" \"x\\059y\""},
             row{"TXT", "\"\"", "\"\""},
             row{"SRV", "0 5 5060 sip.example", "0 5 5060 sip.example."},
             row{"NAPTR", "100 10 U E2U+sip \"\" .", "100 10 \"U\" \"E2U+sip\" \"\" ."},
             row{"CAA", "0 issue letsencrypt.org", "0 issue \"letsencrypt.org\""},
             row{"CAA", "0 ISSUE \"a b\"", "0 ISSUE \"a\\032b\""},
             row{"DS", "60485 5 1 2bb183af 5f225881 7115453f", "60485 5 1 2BB183AF5F2258817115453F"},
             row{"DNSKEY", "257 3 8 AwEA AQ==", "257 3 8 AwEAAQ=="},
             row{"RRSIG", "a 8 2 3600 1600000000 1597408000 12345 example AQID BA==",
                 "A 8 2 3600 20200913122640 20200814122640 12345 example. AQIDBA=="},
             row{"NSEC", "host.example nsec a TYPE1", "host.example. A NSEC"},
             row{"HTTPS", "1 . PORT=443 alpn=\"h2,h3\"", "1 . alpn=h2,h3 port=443"},
             row{"HTTPS", "1 . key3=443 key1=h3 mandatory=port,alpn", "1 . mandatory=alpn,port alpn=h3 port=443"},
             row{"HTTPS", "1 . alpn=h\\,2", "\\# 11 0001000001000403682C32"},
             row{"SVCB", "1 svc.example ipv6hint=fd00::1,FD00::2", "1 svc.example. ipv6hint=fd00::1,fd00::2"},
             row{"SOA", "ns1.example. hostmaster.example. 1 1h30m 2H 1W2d 5m1s",
                 "ns1.example. hostmaster.example. 1 5400 7200 777600 301"},
             row{"CNAME", "\\# 0", "\\# 0"},
             row{"TYPE65534", "\\# 2 AB CD", "\\# 2 ABCD"},
         }) {
        const std::uint16_t type = type_of(r.type);
        const auto wire = dns_rdata_parse(type, r.text);
        ASSERT_TRUE(wire.has_value()) << r.type << " " << r.text;
        // The canonical text can be the generic one. In "alpn=h\,2" the escaped comma becomes part
        // of the id, a shape that is not printed as alpn, so its 11 bytes come back after "\#". A
        // CNAME given as "\# 0" is likewise accepted as bytes, though it holds no name.
        EXPECT_EQ(dns_rdata_text(type, *wire), r.canonical) << r.type << " " << r.text;
    }
}

TEST(RdataParse, Refusals) {
    struct row {
        const char* type;
        // A std::string and not a pointer, because one row has a NUL inside its text. That row
        // passes the length 11, ten characters and the NUL; a C string would end before it and
        // look like a valid address.
        std::string text;
    };
    // 64 is one over the label limit of 63, and the 256 characters below are one more than a
    // string's length byte can state.
    const std::string label64(64, 'a');
    const std::string string256 = "\"" + std::string(256, 'a') + "\"";
    // Many rows sit just past a limit. 4294967296 is 2 to the 32nd, and 7102W is 4295289600
    // seconds, while 7101W would still fit. In "AwF=" the F is 000101, whose two lowest bits are
    // left over and not zero; the valid "AwE=" ends in 000100. Generic rows fail when the stated
    // length and the hex digits disagree. LOC is read in the generic form only.
    for (const row& r : {
             row{"A", ""}, row{"A", "198.18.0"}, row{"A", "198.18.0.256"}, row{"A", "198.18.0.1 x"},
             row{"A", "\"198.18.0.1\""}, row{"A", "198.18.0.1\n"}, row{"A", std::string{"198.18.0.1\0", 11}},
             row{"AAAA", "fd00::g"}, row{"AAAA", "198.18.0.1"},
             row{"MX", "10"}, row{"MX", "65536 a."}, row{"MX", "-1 a."}, row{"MX", "x a."}, row{"MX", "10 a..b"},
             row{"MX", "10 .a"}, row{"MX", "10 \"a.\""}, row{"MX", "10 " + label64 + "."},
             row{"CNAME", "a\\"}, row{"CNAME", "a\\25"}, row{"CNAME", "a\\256"}, row{"CNAME", ""},
             row{"TXT", ""}, row{"TXT", "\"abc"}, row{"TXT", "a\"b"}, row{"TXT", string256}, row{"TXT", "\"a\"b"},
             row{"SOA", "a. b. 1 2 3 4"}, row{"SOA", "a. b. 1 2 3 4 5 6"}, row{"SOA", "a. b. 1 2 3 4 4294967296"},
             row{"SOA", "a. b. 1h 2 3 4 5"},  // the serial takes no unit
             row{"SOA", "a. b. 1 1h3 3 4 5"}, row{"SOA", "a. b. 1 1x 3 4 5"}, row{"SOA", "a. b. 1 h 3 4 5"},
             row{"SOA", "a. b. 1 7102W 3 4 5"},  // over 32 bits
             row{"DS", "1 2 3"}, row{"DS", "1 2 3 ABC"}, row{"DS", "1 2 3 XY"},
             row{"DNSKEY", "257 3 8 AwE"}, row{"DNSKEY", "257 3 8 A=B="}, row{"DNSKEY", "257 3 8 AwEAAQ==="},
             row{"DNSKEY", "257 3 8 AwF="},  // bits left over that padding does not stand for
             row{"RRSIG", "A 8 2 3600 20200231000000 20200814122640 12345 example. AQIDBA=="},
             row{"RRSIG", "BOGUS 8 2 3600 1 2 12345 example. AQIDBA=="},
             row{"NSEC", "host.example. A BOGUS"},
             row{"HTTPS", "1 . port=1 port=2"}, row{"HTTPS", "1 . foo=1"}, row{"HTTPS", "1 . alpn="},
             row{"HTTPS", "1 . alpn"}, row{"HTTPS", "1 . no-default-alpn=x"}, row{"HTTPS", "1 . port=65536"},
             row{"HTTPS", "1 . mandatory=port,port"}, row{"HTTPS", "1 . ipv4hint=fd00::1"}, row{"HTTPS", "1"},
             row{"CAA", "0 is-sue \"x\""}, row{"CAA", "0 issue"}, row{"CAA", "0 issue \"a\" \"b\""},
             row{"A", "\\# 3 0102"}, row{"A", "\\# x"}, row{"A", "\\# 2 0102 03"}, row{"A", "\\# 1 0"},
             row{"A", "\\# 65536"}, row{"A", "\\#"}, row{"A", "\\# 1"},
             row{"TYPE65534", "abc"}, row{"LOC", "52 22 23.000 N 4 53 32.000 E -2.00m"},
         }) {
        // The brackets around the text make an empty input, or one that ends in a space or line
        // break, visible in the failure message.
        EXPECT_FALSE(dns_rdata_parse(type_of(r.type), r.text).has_value()) << r.type << " [" << r.text << "]";
    }
}

}  // namespace

namespace {

// Holds its own copies of the strings and bytes. The reader fills the same dns_record again on
// each step, and read_all returns after the reader is gone, so views into either could not be
// kept.
struct read_record {
    dns_section section;
    std::string owner;
    std::uint16_t type;
    std::uint32_t ttl;
    std::string rdata;  // hex
};

// Every record the reader hands out, and whether it stopped at a malformed one.
std::pair<std::vector<read_record>, bool> read_all(const bytes& msg) {
    dns_record_reader reader{msg};
    std::vector<read_record> out;
    dns_record r{};
    while (reader.next(&r)) {
        // The two bytes in front of rdata_at are the length field as received, high byte first.
        // rdlength must match them even when rdata is longer after expansion: the MX in
        // compressed_answer is sent as 7 bytes and handed out as 14.
        EXPECT_EQ(r.rdlength, msg[static_cast<std::size_t>(r.rdata_at) - 2] << 8 | msg[static_cast<std::size_t>(r.rdata_at) - 1]);
        out.push_back({r.section, r.owner_has_text ? std::string{r.owner_text} : "<no text>", r.type, r.ttl,
                       to_hex(std::vector<std::uint8_t>(r.rdata.begin(), r.rdata.end()))});
    }
    // One more call after the end must return false again, whether the walk ended normally or at a
    // malformed record. The failed flag is read after this call, so the extra call must not
    // disturb it either.
    EXPECT_FALSE(reader.next(&r)) << "a reader that stopped goes on";
    return {out, reader.failed()};
}

// www.example (at 12) asks MX; the answer compresses every name it can.
bytes compressed_answer() {
    // The counts are one question, three answers, one authority and two additional records. A DNS
    // record does not name its section, so the order of the appends below has to agree with these
    // numbers.
    bytes msg = header(0x8180, 1, 3, 1, 2);
    append(msg, question_bytes("www.example", DNS_TYPE_MX));                            // name at 12
    append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_CNAME, hex("04 6D 61 69 6E C0 10"), 300));  // main.example
    // Header, then the question (13 bytes of name, 4 of type and class), then the CNAME's owner
    // pointer and its 10 fixed bytes: 12 + 17 + 12 = 41, or 29 hex. The pointers C0 29 rely on it,
    // so a change to the question or the first record means changing them too.
    const std::size_t main_at = 12 + 17 + 12;  // the CNAME's RDATA
    append(msg, record_bytes(hex("C0 29"), DNS_TYPE_MX, hex("00 0A 02 6D 78 C0 10"), 200));  // 10 mx.example
    append(msg, record_bytes(hex("C0 29"), DNS_TYPE_TXT, hex("02 C0 0C"), 100));  // not a pointer: TXT bytes
    append(msg, record_bytes(hex("C0 10"), DNS_TYPE_SOA,
                             hex("03 6E 73 31 C0 10 C0 10 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05"),
                             60));
    append(msg, record_bytes(hex("02 6D 78 C0 10"), DNS_TYPE_A, hex("C6 12 00 01"), 50));
    append(msg, opt_record);
    EXPECT_EQ(main_at, 41u);
    return msg;
}

TEST(RdataParse, IntoABufferUsedAgain) {
    // Starts with a byte already in it, to show that parsing appends behind the existing contents
    // and does not clear them.
    std::vector<std::uint8_t> buffer = {0xAA};
    EXPECT_TRUE(dns_rdata_parse_into(DNS_TYPE_MX, "10 a.", buffer));
    EXPECT_EQ(to_hex(buffer), "AA 00 0A 01 61 00");
    // A refusal leaves the buffer as it was, also when it fails after writing fields.
    EXPECT_FALSE(dns_rdata_parse_into(DNS_TYPE_MX, "10 a. b.", buffer));
    EXPECT_FALSE(dns_rdata_parse_into(DNS_TYPE_A, "\\# 4 0102", buffer));
    EXPECT_EQ(to_hex(buffer), "AA 00 0A 01 61 00");
    EXPECT_TRUE(dns_rdata_parse_into(DNS_TYPE_A, "\\# 1 FF", buffer));
    EXPECT_EQ(to_hex(buffer), "AA 00 0A 01 61 00 FF");
}

TEST(NameText, InMessagesAndOnTheirOwn) {
    // "a b.ex\.x" behind a pointer: the text escapes what a line cannot carry.
    bytes msg = header(0x8180, 1, 0);
    append(msg, hex("03 61 20 62 04 65 78 2E 0A 00 00 01 00 01"));  // at 12
    append(msg, hex("01 5C C0 0C"));                                // at 26: "\\" then the pointer
    // The offset may point at a label or, as in the next check, at a name that ends in a pointer;
    // the text is the full name either way. The dot inside the second label is escaped, so it
    // cannot be taken for a label border.
    EXPECT_EQ(dns_name_text_at(msg, 12), "a\\032b.ex\\.\\010.");
    EXPECT_EQ(dns_name_text_at(msg, 26), "\\\\.a\\032b.ex\\.\\010.");
    EXPECT_EQ(dns_name_text_at(msg, 21), ".");  // the zero byte: the root
    // The byte at 29 is 0C, read here as a label of 12 bytes with nothing behind it. Failure is
    // the empty text, which stays distinct from the root's "." above.
    EXPECT_EQ(dns_name_text_at(msg, 29), "");   // the pointer's second byte: a label past the end
    EXPECT_EQ(dns_name_text(hex("00")), ".");
    EXPECT_EQ(dns_name_text(hex("01 61 00 00")), "");  // bytes behind the name
    // Without a message there is nothing for a pointer to refer to, so a name on its own must be
    // written out in full.
    EXPECT_EQ(dns_name_text(hex("C0 0C")), "");
    EXPECT_EQ(dns_name_parse("a\\032b.ex\\.\\010."), hex("03 61 20 62 04 65 78 2E 0A 00"));
}

TEST(RecordReader, ExpandsNamesInTheTypesThatCarryThemAndKeepsOthersExact) {
    const auto [records, failed] = read_all(compressed_answer());
    EXPECT_FALSE(failed);
    ASSERT_EQ(records.size(), 6u);
    // Owners here carry no closing dot, and the root is an empty string, unlike the names that
    // dns_name_text prints. The TXT bytes C0 0C look like a pointer but must come through
    // unchanged, since TXT holds strings and not names.
    const std::vector<read_record> want{
        {dns_section::answer, "www.example", DNS_TYPE_CNAME, 300, name_hex("main.example")},
        {dns_section::answer, "main.example", DNS_TYPE_MX, 200, "00 0A " + name_hex("mx.example")},
        {dns_section::answer, "main.example", DNS_TYPE_TXT, 100, "02 C0 0C"},
        {dns_section::authority, "example", DNS_TYPE_SOA, 60,
         name_hex("ns1.example") + " " + name_hex("example") +
             " 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05"},
        {dns_section::additional, "mx.example", DNS_TYPE_A, 50, "C6 12 00 01"},
        {dns_section::additional, "", DNS_TYPE_OPT, 0, ""},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(records[i].section, want[i].section) << i;
        EXPECT_EQ(records[i].owner, want[i].owner) << i;
        EXPECT_EQ(records[i].type, want[i].type) << i;
        // An OPT record uses its TTL field for the extended response code, version and flags, so
        // it is not compared as a lifetime.
        if (want[i].type != DNS_TYPE_OPT) {
            EXPECT_EQ(records[i].ttl, want[i].ttl) << i;
        }
        // Both sides go through bytes and back, because the expected strings are joined with
        // uneven spacing and would differ as plain text.
        EXPECT_EQ(to_hex(hex(records[i].rdata)), to_hex(hex(want[i].rdata))) << i;
    }
    // Once expanded, the RDATA no longer depends on the message and prints as an MX. With the
    // pointer left in, it would come out in the generic form.
    EXPECT_EQ(dns_rdata_text(DNS_TYPE_MX, hex(records[1].rdata)), "10 mx.example.");
}

TEST(RecordReader, WireOnlyWalkKeepsBytesAndChecksNamesAlike) {
    const bytes msg = compressed_answer();
    dns_record_reader full{msg};
    // With both flags false the reader gives no owner text and leaves RDATA as received, pointers
    // included. It runs in step with the full reader over the same message, so each pair a and b
    // is the same record.
    dns_record_reader wire_only{msg, false, false};
    dns_record a{}, b{};
    int n = 0;
    while (full.next(&a)) {
        ASSERT_TRUE(wire_only.next(&b)) << n;
        EXPECT_FALSE(b.owner_has_text);
        EXPECT_TRUE(b.owner_text.empty());
        EXPECT_EQ(a.owner, b.owner);
        EXPECT_EQ(a.type, b.type);
        // The received bytes, whatever the type.
        EXPECT_EQ(to_hex(bytes(b.rdata.begin(), b.rdata.end())),
                  to_hex(bytes(msg.begin() + b.rdata_at, msg.begin() + b.rdata_at + b.rdlength)));
        ++n;
    }
    EXPECT_FALSE(wire_only.next(&b));
    EXPECT_EQ(n, 6);
    // A malformed name inside an RDATA ends both walks.
    bytes bad = header(0x8180, 1, 1);
    append(bad, question_bytes("example", DNS_TYPE_A));
    // The label claims three bytes and the RDATA has two. The wire-only walk does not expand this
    // name but still has to check it, so a caller that skips expansion sees the same failure.
    append(bad, record_bytes(hex("C0 0C"), DNS_TYPE_CNAME, hex("03 61 62")));
    dns_record_reader bad_wire{bad, false, false};
    EXPECT_FALSE(bad_wire.next(&b));
    EXPECT_TRUE(bad_wire.failed());
}

TEST(RecordReader, EveryExpandedShape) {
    // Each type once with its names behind a pointer to "example" at 12.
    struct row {
        std::uint16_t type;
        const char* rdata;     // as sent
        std::string expanded;  // hex
    };
    const std::string ex = name_hex("example");
    // The names sit behind different fixed parts: none, or one to three 16-bit numbers. NAPTR has
    // three strings of varying length in between, here 01 53, 00 and 00, which must be stepped
    // over one by one to find where the name starts.
    for (const row& r : {
             row{17, "C0 0C 01 61 C0 0C", ex + name_hex("a.example")},                          // RP
             row{14, "C0 0C C0 0C", ex + ex},                                                    // MINFO
             row{18, "00 01 C0 0C", "00 01" + ex},                                               // AFSDB
             row{26, "00 01 C0 0C C0 0C", "00 01" + ex + ex},                                    // PX
             row{33, "00 01 00 02 00 03 C0 0C", "00 01 00 02 00 03" + ex},                       // SRV
             row{35, "00 01 00 02 01 53 00 00 C0 0C", "00 01 00 02 01 53 00 00" + ex},           // NAPTR
             row{36, "00 01 C0 0C", "00 01" + ex},                                               // KX
             row{39, "C0 0C", ex},                                                               // DNAME
             row{12, "01 61 C0 0C", name_hex("a.example")},                                      // PTR
             row{2, "00", "00"},                                                                 // NS root
         }) {
        bytes msg = header(0x8180, 1, 1);
        append(msg, question_bytes("example", r.type));
        append(msg, record_bytes(hex("C0 0C"), r.type, hex(r.rdata)));
        const auto [records, failed] = read_all(msg);
        EXPECT_FALSE(failed) << r.type;
        ASSERT_EQ(records.size(), 1u) << r.type;
        // Compared with the expansion written out in full: for RP, C0 0C becomes example, and 01
        // 61 C0 0C becomes a.example, with each name closed by its own zero byte.
        EXPECT_EQ(records[0].rdata, to_hex(hex(r.expanded))) << r.type;
    }
}

TEST(RecordReader, MalformedRecordsEndTheWalk) {
    struct row {
        const char* what;
        std::uint16_t type;
        bytes rdata;
    };
    for (const row& r : {
             // The offset follows from the fixed records built below: the bad record starts at 41,
             // and its owner pointer and fixed fields take 12 bytes, so its RDATA is at 53, or 35
             // hex. A reader that followed the pointer without a limit would never finish.
             row{"pointer loop in the RDATA", DNS_TYPE_CNAME, hex("C0 35")},  // points at itself (53)
             row{"name past RDLENGTH", DNS_TYPE_NS, hex("03 61 62")},
             row{"bytes behind the name", DNS_TYPE_PTR, hex("00 00")},
             row{"SOA without its numbers", DNS_TYPE_SOA, hex("00 00 00 00 00 01")},
             row{"MX without a name", DNS_TYPE_MX, hex("00 0A")},
             row{"pointer into the header", DNS_TYPE_CNAME, hex("C0 02")},
             row{"NAPTR string past the end", DNS_TYPE_NAPTR, hex("00 01 00 02 09 53")},
         }) {
        bytes msg = header(0x8180, 1, 2);
        append(msg, question_bytes("example", DNS_TYPE_A));  // 12..24, the record at 25
        append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("C6 12 00 01")));
        // Keeps the self-pointing row honest: if the question or the first record changed size, C0
        // 35 would point somewhere else and the row would no longer test a loop.
        ASSERT_EQ(msg.size(), 41u);
        append(msg, record_bytes(hex("C0 0C"), r.type, r.rdata));
        const auto [records, failed] = read_all(msg);
        EXPECT_TRUE(failed) << r.what;
        EXPECT_EQ(records.size(), 1u) << r.what;  // the good record before it, nothing of the bad one
    }
}

TEST(RecordReader, CutMessagesAndOwners) {
    const bytes whole = compressed_answer();
    // Every cut of the message: the records before the cut, then the failure (the header
    // counts promise more).
    const std::size_t full = read_all(whole).first.size();
    // Stops one short of the whole message, so each cut lacks at least the last byte of the final
    // record. Cuts inside the header count as failures too, down to an empty message at length 0.
    for (std::size_t len = 0; len < whole.size(); ++len) {
        const auto [records, failed] = read_all(bytes(whole.begin(), whole.begin() + static_cast<long>(len)));
        EXPECT_TRUE(failed) << len;
        EXPECT_LT(records.size(), full) << len;
    }
    // An owner whose label holds a dot has no text; the walk goes on.
    bytes msg = header(0x8180, 1, 2);
    append(msg, question_bytes("example", DNS_TYPE_A));
    // The owner is the single label "a.b". Unescaped text would look the same as the two labels a
    // and b, so the reader reports that it has no text, and read_all puts "<no text>" in its
    // place.
    append(msg, record_bytes(hex("03 61 2E 62 00"), DNS_TYPE_A, hex("C6 12 00 01")));
    append(msg, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("C6 12 00 02")));
    const auto [records, failed] = read_all(msg);
    EXPECT_FALSE(failed);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].owner, "<no text>");
    EXPECT_EQ(records[1].owner, "example");
    // No question, no records: nothing and no failure; a cut header fails.
    EXPECT_EQ(read_all(header(0x8180, 0, 0)).first.size(), 0u);
    EXPECT_FALSE(read_all(header(0x8180, 0, 0)).second);
    // Five bytes cannot hold the 12-byte header, so its counts are unknown. This has to be told
    // apart from the valid empty message above, which also yields no records.
    EXPECT_TRUE(read_all(hex("00 01 81 80 00")).second);
    const bytes nxdomain = header(0x8183, 0, 0);
    dns_record_reader reader{nxdomain};
    // The response code is the low four bits of the flags, 3 in 0x8183. It is available straight
    // after construction, before any call to next, and in a message without records.
    EXPECT_EQ(reader.rcode(), 3);
}

}  // namespace
