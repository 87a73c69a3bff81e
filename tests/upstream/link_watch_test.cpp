// The link state of an interface from rtnetlink messages: messages built by hand for the
// cases, and the kernel's own events for a veth pair in the test's namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "upstream/link_watch.h"

namespace {

// One netlink message: header, fixed part, attributes, each aligned as the kernel aligns.
class message {
public:
    template <class Fixed>
    message(std::uint16_t type, const Fixed& fixed) {
        // Room for the header comes first so that the fixed part and the attributes land behind
        // it. Its length field stays zero until done() fills it in.
        bytes_.resize(NLMSG_HDRLEN);
        append(&fixed, sizeof fixed);
        nlmsghdr h{};
        h.nlmsg_type = type;
        std::memcpy(bytes_.data(), &h, sizeof h);
    }
    // rta_len counts the attribute header and the data but not the padding, which append() adds.
    // For "ppp0" with its terminator that is 4 + 5 = 9, while the attribute takes up 12 bytes.
    message& attribute(std::uint16_t type, const void* data, std::size_t len) {
        rtattr a{};
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        a.rta_type = type;
        append(&a, sizeof a);
        append(data, len);
        return *this;
    }
    message& name(const char* n) { return attribute(IFLA_IFNAME, n, std::strlen(n) + 1); }
    message& ipv4(std::uint16_t type, const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return attribute(type, &a, 4);
    }
    message& ipv6(std::uint16_t type, const char* text) {
        in6_addr a{};
        inet_pton(AF_INET6, text, &a);
        return attribute(type, &a, 16);
    }
    // The finished message (its length set).
    bytes done() const {
        // The length goes into a copy, at offset 0 because nlmsg_len is the first field of
        // nlmsghdr. It includes the padding after the last attribute.
        bytes out = bytes_;
        const auto len = static_cast<std::uint32_t>(out.size());
        std::memcpy(out.data(), &len, sizeof len);
        return out;
    }

private:
    // Pads with zeros to the next multiple of four after each piece, so the next one always starts
    // aligned. Finished messages can therefore be laid end to end in one buffer.
    void append(const void* data, std::size_t len) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + len);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    }
    bytes bytes_;
};

// Builds both RTM_NEWLINK and RTM_DELLINK messages. Flags of 0 describe an interface that is set
// down.
bytes link(std::uint16_t type, int index, unsigned flags, const char* name) {
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    return message{type, info}.name(name).done();
}

// On a point-to-point link IFA_ADDRESS carries the peer and IFA_LOCAL the interface's own address.
// Without a peer, the own address goes into IFA_ADDRESS alone, so a reader has to prefer IFA_LOCAL
// when it is there.
bytes addr4(std::uint16_t type, int index, const char* local, const char* peer = nullptr) {
    ifaddrmsg info{};
    info.ifa_family = AF_INET;
    info.ifa_index = static_cast<unsigned>(index);
    message m{type, info};
    m.ipv4(IFA_ADDRESS, peer ? peer : local);
    if (peer) m.ipv4(IFA_LOCAL, local);
    return m.done();
}

// The flags go in twice, as rtnetlink has them: the low eight bits in the fixed part and the full
// 32 bits in IFA_FLAGS.
bytes addr6(std::uint16_t type, int index, const char* address, std::uint32_t flags = 0) {
    ifaddrmsg info{};
    info.ifa_family = AF_INET6;
    info.ifa_index = static_cast<unsigned>(index);
    info.ifa_flags = static_cast<std::uint8_t>(flags);
    return message{type, info}.ipv6(IFA_ADDRESS, address).attribute(IFA_FLAGS, &flags, 4).done();
}

// IFF_UP is the administrative state and IFF_RUNNING the operational one. The tracker needs both,
// so the "no carrier" row passes IFF_UP alone.
constexpr unsigned UP = IFF_UP | IFF_RUNNING;

TEST(LinkTracker, UpWhileUpRunningAndAddressed) {
    struct row {
        const char* name;
        std::vector<bytes> messages;
        bool up;
    };
    const row rows[] = {
        {"nothing known", {}, false},
        {"up, no address", {link(RTM_NEWLINK, 7, UP, "ppp0")}, false},
        {"up with an address", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr4(RTM_NEWADDR, 7, "198.18.5.1", "198.18.5.2")},
         true},
        {"another interface's address", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr4(RTM_NEWADDR, 8, "198.18.5.1")}, false},
        {"another interface's link", {link(RTM_NEWLINK, 8, UP, "eth0"), addr4(RTM_NEWADDR, 8, "198.18.5.1")}, false},
        {"no carrier", {link(RTM_NEWLINK, 7, IFF_UP, "ppp0"), addr4(RTM_NEWADDR, 7, "198.18.5.1")}, false},
        {"set down", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr4(RTM_NEWADDR, 7, "198.18.5.1"),
                      link(RTM_NEWLINK, 7, 0, "ppp0")},
         false},
        {"pppd demand placeholder", {link(RTM_NEWLINK, 7, UP, "ppp0"),
                                     addr4(RTM_NEWADDR, 7, "10.64.64.64", "10.112.112.112")},
         false},
        {"placeholder replaced on dial", {link(RTM_NEWLINK, 7, UP, "ppp0"),
                                          addr4(RTM_NEWADDR, 7, "10.64.64.64", "10.112.112.112"),
                                          addr4(RTM_DELADDR, 7, "10.64.64.64", "10.112.112.112"),
                                          addr4(RTM_NEWADDR, 7, "198.18.5.1", "198.18.5.2")},
         true},
        {"peer placeholder, real local", {link(RTM_NEWLINK, 7, UP, "ppp0"),
                                          addr4(RTM_NEWADDR, 7, "198.18.5.1", "10.112.112.112")},
         true},
        {"address removed", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr4(RTM_NEWADDR, 7, "198.18.5.1"),
                             addr4(RTM_DELADDR, 7, "198.18.5.1")},
         false},
        {"IPv4 link-local only", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr4(RTM_NEWADDR, 7, "169.254.3.4")}, false},
        {"IPv6 link-local only", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr6(RTM_NEWADDR, 7, "fe80::1")}, false},
        {"IPv6 tentative", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr6(RTM_NEWADDR, 7, "fd00::5", IFA_F_TENTATIVE)},
         false},
        {"IPv6 ready", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr6(RTM_NEWADDR, 7, "fd00::5", IFA_F_TENTATIVE),
                        addr6(RTM_NEWADDR, 7, "fd00::5")},
         true},
        {"interface removed", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr4(RTM_NEWADDR, 7, "198.18.5.1"),
                               link(RTM_DELLINK, 7, 0, "ppp0")},
         false},
        {"renamed away", {link(RTM_NEWLINK, 7, UP, "ppp0"), addr4(RTM_NEWADDR, 7, "198.18.5.1"),
                          link(RTM_NEWLINK, 7, UP, "ppp9")},
         false},
        {"made again with another index, old addresses gone", {link(RTM_NEWLINK, 7, UP, "ppp0"),
                                                               addr4(RTM_NEWADDR, 7, "198.18.5.1"),
                                                               link(RTM_DELLINK, 7, 0, "ppp0"),
                                                               link(RTM_NEWLINK, 9, UP, "ppp0")},
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new tracker for each row, since its state builds up over the messages, which are
        // applied in order.
        link_tracker t{"ppp0"};
        for (const bytes& m : r.messages) t.apply(m);
        EXPECT_EQ(t.up(), r.up);
    }
}

TEST(LinkTracker, OneBufferManyMessagesAndDumpEnds) {
    bytes buffer;
    for (const bytes& m : {link(RTM_NEWLINK, 3, UP, "usb0"), addr4(RTM_NEWADDR, 3, "198.18.7.1")})
        buffer.insert(buffer.end(), m.begin(), m.end());
    nlmsghdr end{};
    // NLMSG_LENGTH(4) is 20: the 16 header bytes appended below, then the four zero bytes of
    // payload.
    end.nlmsg_len = NLMSG_LENGTH(4);
    end.nlmsg_type = NLMSG_DONE;
    end.nlmsg_seq = 42;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&end);
    buffer.insert(buffer.end(), p, p + sizeof end);
    buffer.insert(buffer.end(), 4, 0);
    link_tracker t{"usb0"};
    std::uint32_t done[4] = {};
    // One NLMSG_DONE in the buffer gives a result of 1, with its sequence number in the first slot
    // of done. The link and address ahead of it are still applied.
    EXPECT_EQ(t.apply(buffer, done), 1);
    EXPECT_EQ(done[0], 42u);
    EXPECT_TRUE(t.up());
    // Forgetting drops what was learned, so the link reads as down until new messages arrive.
    t.forget();
    EXPECT_FALSE(t.up());
}

TEST(LinkTracker, CutAndLyingLengthsAreSafe) {
    bytes good = addr4(RTM_NEWADDR, 3, "198.18.7.1");
    link_tracker t{"usb0"};
    // With the link already up and running, the address is all that is missing. If any damaged
    // message below were accepted, up() would turn true.
    t.apply(link(RTM_NEWLINK, 3, UP, "usb0"));
    // Every cut of a message, and a length that claims more than there is: nothing read
    // past the end, nothing taken from a message that does not fit.
    for (std::size_t n = 0; n < good.size(); ++n) t.apply({good.data(), n});
    EXPECT_FALSE(t.up());
    bytes lying = good;
    // The low byte of nlmsg_len on a little-endian machine: the claimed length goes from 32 to
    // 255, with only 32 bytes in the buffer.
    lying[0] = 0xFF;
    t.apply(lying);
    EXPECT_FALSE(t.up());
    // An attribute whose length runs past its message.
    bytes bad_attr = good;
    // Offset 16 + 8 = 24 is the low byte of the first attribute's rta_len. It goes from 8 to 240,
    // while the message length stays correct.
    bad_attr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg))] = 0xF0;
    t.apply(bad_attr);
    EXPECT_FALSE(t.up());
    // The undamaged message is taken, which shows that the refusals above came from the damage and
    // not from the address.
    t.apply(good);
    EXPECT_TRUE(t.up());
}

// Waits (bounded) until w's state is want, reading its events as they come.
bool settles(link_watch& w, bool want) {
    // Returns at the first match and does not check that the state lasts. The steady clock keeps
    // the five-second limit independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        w.on_readable();
        if (w.up() == want) return true;
        // Waits at most 100 ms for an event, so the deadline is checked even when the kernel sends
        // nothing.
        pollfd p{w.fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    return false;
}

TEST(LinkWatch, FollowsAVethPairThroughTheKernel) {
    if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
    // Clears a leftover pair. The result is ignored because normally there is none to delete.
    shell("ip link del lw0 2>/dev/null");
    link_watch w;
    // The watch is opened before lw0 exists, so it has to pick the interface up by name from later
    // events.
    ASSERT_TRUE(w.open("lw0"));
    ASSERT_GE(w.fd(), 0);
    EXPECT_TRUE(settles(w, false));  // not there yet
    ASSERT_TRUE(shell("ip link add lw0 type veth peer name lw1"));
    ASSERT_TRUE(shell("ip addr add 198.18.9.1/24 dev lw0"));
    ASSERT_TRUE(shell("ip link set lw0 up"));
    EXPECT_TRUE(settles(w, false));  // the peer is down: no carrier
    ASSERT_TRUE(shell("ip link set lw1 up"));
    EXPECT_TRUE(settles(w, true));
    // Setting the link down leaves its IPv4 address in place, so setting it up again is enough for
    // the next step.
    ASSERT_TRUE(shell("ip link set lw0 down"));
    EXPECT_TRUE(settles(w, false));
    ASSERT_TRUE(shell("ip link set lw0 up"));
    EXPECT_TRUE(settles(w, true));
    ASSERT_TRUE(shell("ip addr del 198.18.9.1/24 dev lw0"));
    EXPECT_TRUE(settles(w, false));
    ASSERT_TRUE(shell("ip addr add 10.64.64.64 peer 10.112.112.112 dev lw0"));
    EXPECT_TRUE(settles(w, false));  // the demand placeholder
    // The placeholder is still on lw0 here. One usable address beside it is enough for up.
    ASSERT_TRUE(shell("ip addr add 198.18.9.1/24 dev lw0"));
    EXPECT_TRUE(settles(w, true));
    // A watch opened while it is up finds it up from the kernel's dump.
    link_watch second;
    ASSERT_TRUE(second.open("lw0"));
    EXPECT_TRUE(settles(second, true));
    // Deleting one end of a veth pair removes the other too. Both watches must see it, each
    // through its own descriptor.
    ASSERT_TRUE(shell("ip link del lw0"));
    EXPECT_TRUE(settles(w, false));
    EXPECT_TRUE(settles(second, false));
}

}  // namespace
