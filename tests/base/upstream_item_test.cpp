// The TLS form of an upstream item of the configuration: ADDRESS[@PORT][#NAME][^sha256/BASE64].
#include <gtest/gtest.h>

#include <string>

#include "base/upstream_item.h"

namespace {

// Holds the sha256/ prefix as an item writes it; the pin expected from parsing comes without that
// prefix.
constexpr const char* PIN = "sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// A plain item also reports port 853, so the tls flag has to be read before the port means
// anything. Names come out in lower case without their final dot: "Dns.Example." gives
// "dns.example". A pin of 43 characters gets its missing "=" back, which makes the 44 that 32
// bytes take in base64.
TEST(UpstreamItem, UsableItems) {
    struct case_ {
        const char* item;
        const char* address;
        bool tls;
        int port;
        const char* name;
        const char* pin;
    };
    const case_ cases[] = {
        {"192.0.2.53", "192.0.2.53", false, 853, "", ""},
        {"2001:db8::53", "2001:db8::53", false, 853, "", ""},
        {"192.0.2.53#dns.example", "192.0.2.53", true, 853, "dns.example", ""},
        {"192.0.2.53@8853#Dns.Example.", "192.0.2.53", true, 8853, "dns.example", ""},
        {"fe80::1%eth0@853#dns.example", "fe80::1%eth0", true, 853, "dns.example", ""},
        {"2001:db8::53^sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "2001:db8::53", true, 853, "",
         "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"198.18.0.1@853#dns.test^sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "198.18.0.1", true, 853,
         "dns.test", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        // As the configuration reader hands it over: '=' separates words there.
        {"198.18.0.1^sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", "198.18.0.1", true, 853, "",
         "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.item);
        upstream_item item;
        std::string why;
        ASSERT_TRUE(parse_upstream_item(c.item, &item, &why)) << why;
        EXPECT_EQ(item.address, c.address);
        EXPECT_EQ(item.tls, c.tls);
        EXPECT_EQ(item.port, c.port);
        EXPECT_EQ(item.name, c.name);
        EXPECT_EQ(item.pin, c.pin);
    }
}

// Each item breaks one rule of the form, and the reason given must point at the part that broke
// it.
TEST(UpstreamItem, UnusableItemsSayWhy) {
    const std::string pin = PIN;
    struct case_ {
        std::string item;
        // Searched for inside the reason, so the wording around it may change without breaking the
        // test.
        const char* why;  // a part of the text
    };
    // Several cases sit just past a limit: 65536 is one above the highest port, and a label of 64
    // letters is one above the 63 that DNS allows. The parts have a fixed order, so a port after
    // the name or a name after the pin is out of place. The pin ending in "F==" has the right 44
    // characters but decodes to 31 bytes instead of 32.
    const case_ cases[] = {
        {"192.0.2.53@853", "needs the name its certificate carries"},
        {"192.0.2.53@", "the port \"\" is no number"},
        {"192.0.2.53@0#a.example", "the port \"0\" is no number"},
        {"192.0.2.53@65536#a.example", "the port \"65536\""},
        {"192.0.2.53@85x#a.example", "the port \"85x\""},
        {"192.0.2.53#", "the TLS name \"\" is no host name"},
        {"192.0.2.53#bad name", "the TLS name \"bad name\""},
        {"192.0.2.53#a..example", "is no host name"},
        {"192.0.2.53#-a.example", "is no host name"},
        {"192.0.2.53#" + std::string(64, 'a') + ".example", "is no host name"},
        {"192.0.2.53#a.example@853", "\"@853\" is out of place"},
        {"192.0.2.53^" + pin + "#a.example", "\"#a.example\" is out of place"},
        {"192.0.2.53^47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "is not sha256/"},
        {"192.0.2.53^sha256/47DEQpj8HBSa", "is not sha256/"},
        {"192.0.2.53^sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF==", "is not sha256/"},
        {"192.0.2.53^sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hS*FU=", "is not sha256/"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.item);
        upstream_item item;
        std::string why;
        EXPECT_FALSE(parse_upstream_item(c.item, &item, &why));
        // When the expected part is absent, the whole reason is printed.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

}  // namespace
