// The link state of a network interface, as the kernel reports it through rtnetlink: one
// non-blocking AF_NETLINK socket subscribed to link and address events, which the request
// loop waits on beside its other sockets (events, not polling). The link counts as up while
// the interface exists, is up and running (IFF_UP and IFF_RUNNING: administratively up and
// with carrier) and holds at least one address that counts:
//
//   - an IPv4 address outside 169.254.0.0/16 (link-local) and 10.64.64.0/24 (the local
//     placeholder pppd gives the interface in demand mode, 10.64.64.64 plus the unit
//     number, while the line is idle);
//   - an IPv6 address outside fe80::/10 that is not tentative (duplicate address
//     detection still running) or failed.
//
// The interface may come and go (pppd makes ppp0 when it dials and removes it when it
// hangs up): it is followed by name, and a rename or removal makes the link down.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/resource.h"

// True when an address of the family (AF_INET, AF_INET6) with these bytes (4 or 16) makes
// an interface count as having an address (see above); flags are the address's IFA_F_* bits.
bool link_address_counts(int family, std::span<const std::uint8_t> address, std::uint32_t flags = 0);

// What rtnetlink messages say of one interface (by name); no descriptor of its own.
class link_tracker {
public:
    explicit link_tracker(std::string name = {}) : name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }
    // Applies every message of a buffer as recv gave it (RTM_NEWLINK, RTM_DELLINK,
    // RTM_NEWADDR, RTM_DELADDR; others are skipped). Returns the sequence numbers of the
    // NLMSG_DONE messages and errors it held (the end of a dump), at most the span's size,
    // through *done, their count as the result.
    int apply(std::span<const std::uint8_t> buffer, std::span<std::uint32_t> done = {});
    // Forgets all it learnt (before a fresh dump).
    void forget();
    // True when the interface is known, up and running and holds an address that counts.
    bool up() const noexcept;
    // The interface's index, 0 while it is not known.
    int index() const noexcept { return index_; }

private:
    struct address {
        int family;
        std::uint8_t bytes[16];
        std::uint32_t flags;
    };
    void on_link(std::uint16_t type, std::span<const std::uint8_t> body);
    void on_address(std::uint16_t type, std::span<const std::uint8_t> body);

    std::string name_;
    int index_ = 0;
    std::uint32_t flags_ = 0;
    std::vector<address> addresses_;
};

// The tracker fed from its own rtnetlink socket.
class link_watch {
public:
    // Opens the socket for interface name (replacing one open before) and asks the kernel
    // for its links, then its addresses. False after logging the failure
    // ("Could not watch interface <name>: ...").
    bool open(std::string_view name);
    // Closes the socket; up() is false from then on.
    void close();
    bool is_open() const noexcept { return sock_.get() >= 0; }
    // The descriptor to wait on (readable when messages are queued); -1 when closed.
    int fd() const noexcept { return sock_.get(); }
    // Reads every queued message without waiting. True when up() changed. Messages lost
    // to a full socket buffer make it ask for the whole state again.
    bool on_readable();
    bool up() const noexcept { return tracker_.up(); }
    const std::string& name() const noexcept { return tracker_.name(); }

private:
    // Sends the dump request of the given type (RTM_GETLINK, RTM_GETADDR) with sequence seq.
    bool request(std::uint16_t type, std::uint32_t seq);
    unique_fd sock_;
    link_tracker tracker_;
    std::uint32_t seq_ = 0;       // the sequence number of the last dump asked for
    bool addresses_next_ = false; // the link dump is out: the address dump follows it
};
