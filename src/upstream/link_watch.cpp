/*
 * Follows one interface by parsing rtnetlink messages into an index, flags and a list of
 * addresses, from which the up state is worked out on demand. Opening subscribes to events and
 * asks for a dump of the links; when that dump ends, the read loop asks for the addresses. The
 * order matters because address messages carry only an index, which the tracker learns from a link
 * message. Dumps and live events pass through the same handlers, so each handler must cope with
 * being told the same thing twice.
 */
#include "upstream/link_watch.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/debug_log.h"
#include "base/net_address.h"
#include "base/system_log.h"
#include "dns/wire.h"

namespace {

// The attributes of a message body behind its fixed header of fixed bytes: calls
// visit(type, payload) for each that fits.
template <class Visit>
void for_each_attribute(std::span<const std::uint8_t> body, std::size_t fixed, Visit visit) {
    // The attributes start at the aligned end of the fixed header; the cap keeps the start inside
    // a body that is shorter than that.
    wire_reader in{body, std::min(NLMSG_ALIGN(fixed), body.size())};
    while (in.remaining() >= sizeof(rtattr)) {
        rtattr a{};
        std::memcpy(&a, in.take_bytes(sizeof a).data(), sizeof a);
        // rta_len includes its own header, so a smaller value would make the subtraction wrap. A
        // bad length ends the walk, because the next attribute can no longer be located.
        if (a.rta_len < sizeof a || a.rta_len - sizeof a > in.remaining()) return;
        const std::size_t payload = a.rta_len - sizeof a;
        visit(static_cast<std::uint16_t>(a.rta_type & NLA_TYPE_MASK), in.take_bytes(payload));
        // Attributes are padded to 4 bytes: a length of 9 means 5 bytes of payload and 3 of
        // padding. The last one may come without its padding, hence the minimum.
        in.skip(std::min<std::size_t>(RTA_ALIGN(a.rta_len) - a.rta_len, in.remaining()));
    }
}

}  // namespace

// The flags are consulted for IPv6 only. A length that does not fit the family does not count.
bool link_address_counts(int family, std::span<const std::uint8_t> a, std::uint32_t flags) {
    if (family == AF_INET && a.size() == 4) {
        if (a[0] == 169 && a[1] == 254) return false;
        if (a[0] == 10 && a[1] == 64 && a[2] == 64) return false;
        return true;
    }
    if (family == AF_INET6 && a.size() == 16) {
        if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return false;
        in6_addr addr{};
        std::memcpy(&addr, a.data(), sizeof addr);
        return !ipv6_link_local(addr);
    }
    return false;
}

void link_tracker::forget() {
    // The name stays, so the same interface is picked up again when it reappears.
    index_ = 0;
    flags_ = 0;
    addresses_.clear();
}

bool link_tracker::up() const noexcept {
    // Both bits have to be set; testing the masked value for non-zero would accept an interface
    // without carrier.
    if (index_ == 0 || (flags_ & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) return false;
    return std::any_of(addresses_.begin(), addresses_.end(), [](const address& a) {
        return link_address_counts(a.family, {a.bytes, a.family == AF_INET ? 4u : 16u}, a.flags);
    });
}

void link_tracker::on_link(std::uint16_t type, std::span<const std::uint8_t> body) {
    if (body.size() < sizeof(ifinfomsg)) return;
    ifinfomsg info{};
    std::memcpy(&info, body.data(), sizeof info);
    std::string_view name;
    for_each_attribute(body, sizeof info, [&](std::uint16_t t, std::span<const std::uint8_t> p) {
        if (t == IFLA_IFNAME && !p.empty()) {
            const auto* text = reinterpret_cast<const char*>(p.data());
            name = {text, strnlen(text, p.size())};
        }
    });
    const bool ours = !name.empty() && name == name_;
    if (info.ifi_index == index_ && index_ != 0 && (type == RTM_DELLINK || !ours)) {
        // Removed, or renamed away: the name is no longer this interface's.
        forget();
        return;
    }
    if (type != RTM_NEWLINK || !ours) return;
    // A new index under the same name is a new interface: if ppp0 returns as 9 after being 7, the
    // addresses held for 7 must go. With an unchanged index they stay, since a flag change does
    // not announce them again.
    if (info.ifi_index != index_) addresses_.clear();
    index_ = info.ifi_index;
    flags_ = info.ifi_flags;
}

void link_tracker::on_address(std::uint16_t type, std::span<const std::uint8_t> body) {
    if (body.size() < sizeof(ifaddrmsg)) return;
    ifaddrmsg info{};
    std::memcpy(&info, body.data(), sizeof info);
    // Until a link message has set the index, every address is ignored.
    if (index_ == 0 || static_cast<int>(info.ifa_index) != index_) return;
    if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6) return;
    const std::size_t width = info.ifa_family == AF_INET ? 4 : 16;
    address a{info.ifa_family, {}, info.ifa_flags};
    bool have_local = false, have_address = false;
    for_each_attribute(body, sizeof info, [&](std::uint16_t t, std::span<const std::uint8_t> p) {
        // A point-to-point link's own side is IFA_LOCAL (IFA_ADDRESS is the peer's); other
        // links carry IFA_ADDRESS only.
        if (t == IFA_LOCAL && p.size() == width) {
            std::memcpy(a.bytes, p.data(), width);
            have_local = true;
        } else if (t == IFA_ADDRESS && p.size() == width && !have_local) {
            std::memcpy(a.bytes, p.data(), width);
            have_address = true;
        } else if (t == IFA_FLAGS && p.size() == 4) {
            // ifa_flags in the header has only 8 bits; this attribute carries the full 32 and
            // replaces them.
            std::memcpy(&a.flags, p.data(), 4);
        }
    });
    if (!have_local && !have_address) return;
    const auto same = [&](const address& b) {
        return b.family == a.family && std::memcmp(b.bytes, a.bytes, width) == 0;
    };
    // Erasing before adding makes a repeated announcement an update, for example when an IPv6
    // address loses its tentative flag, and not a second entry.
    addresses_.erase(std::remove_if(addresses_.begin(), addresses_.end(), same), addresses_.end());
    if (type == RTM_NEWADDR) addresses_.push_back(a);
}

int link_tracker::apply(std::span<const std::uint8_t> buffer, std::span<std::uint32_t> done) {
    int ended = 0;
    wire_reader in{buffer};
    while (in.remaining() >= sizeof(nlmsghdr)) {
        const std::size_t start = in.position();
        nlmsghdr h{};
        std::memcpy(&h, in.take_bytes(sizeof h).data(), sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len - sizeof h > in.remaining()) break;
        const std::span<const std::uint8_t> body = in.take_bytes(h.nlmsg_len - sizeof h);
        // The next message starts at an aligned offset from this one's start: a length of 21 moves
        // on by 24. The cap allows for a last message without padding.
        in.seek(std::min(start + NLMSG_ALIGN(h.nlmsg_len), buffer.size()));
        switch (h.nlmsg_type) {
            case NLMSG_DONE:
            case NLMSG_ERROR:
                // An error ends a dump just as a normal finish does, so the caller can go on to
                // its next step. With an empty span nothing is recorded and the result is 0.
                if (static_cast<std::size_t>(ended) < done.size()) done[static_cast<std::size_t>(ended++)] = h.nlmsg_seq;
                break;
            case RTM_NEWLINK:
            case RTM_DELLINK: on_link(h.nlmsg_type, body); break;
            case RTM_NEWADDR:
            case RTM_DELADDR: on_address(h.nlmsg_type, body); break;
            default: break;
        }
    }
    return ended;
}

bool link_watch::request(std::uint16_t type, std::uint32_t seq) {
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    // Covers the header and the one-byte body, 17 in all, without the padding at the end of the
    // struct.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.g);
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.g.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock_.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        system_log(LOG_ERR, "Could not watch interface %s: netlink request: %s", tracker_.name().c_str(),
                   std::strerror(errno));
        return false;
    }
    // Stored only once the request is sent, so seq_ names a dump that was really asked for.
    seq_ = seq;
    return true;
}

bool link_watch::open(std::string_view name) {
    close();
    tracker_ = link_tracker{std::string{name}};
    unique_fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joining the groups before asking for the dump means a change made while the dump runs is
    // queued as an event and not missed.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (sock.get() < 0 || ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        system_log(LOG_ERR, "Could not watch interface %s: netlink socket: %s", tracker_.name().c_str(),
                   std::strerror(errno));
        debug_log("Could not watch interface %s: netlink socket: %s\n", tracker_.name().c_str(), std::strerror(errno));
        return false;
    }
    // The member takes the socket only after bind has succeeded, so a failure up to here leaves
    // the watch closed.
    sock_ = std::move(sock);
    addresses_next_ = true;
    if (!request(RTM_GETLINK, seq_ + 1)) {
        close();
        return false;
    }
    return true;
}

void link_watch::close() {
    sock_.reset();
    tracker_.forget();
    addresses_next_ = false;
}

bool link_watch::on_readable() {
    if (sock_.get() < 0) return false;
    // Compared with the state after the queue is drained: a link that drops and returns within one
    // call reports no change.
    const bool before = tracker_.up();
    alignas(nlmsghdr) std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(sock_.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == ENOBUFS) {
                // Events were lost: what is known may be wrong, so ask for all of it again.
                debug_log("Interface %s: netlink events lost, reading the state again\n", tracker_.name().c_str());
                // From here up() is false until link and address messages have come in again. The
                // new sequence number keeps the end of an older dump from being taken for this
                // one's.
                tracker_.forget();
                addresses_next_ = true;
                if (!request(RTM_GETLINK, seq_ + 1)) break;
                continue;
            }
            system_log(LOG_ERR, "Could not watch interface %s: netlink receive: %s", tracker_.name().c_str(),
                       std::strerror(errno));
            break;
        }
        std::uint32_t done[8];
        const int ended = tracker_.apply({buffer, static_cast<std::size_t>(n)}, done);
        for (int i = 0; i < ended; ++i) {
            // On a first open the links are asked for as 1 and the addresses as 2. Clearing the
            // flag keeps the end of the address dump from starting another.
            if (done[i] == seq_ && addresses_next_) {
                addresses_next_ = false;
                request(RTM_GETADDR, seq_ + 1);
            }
        }
    }
    return tracker_.up() != before;
}
