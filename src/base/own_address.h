// Whether an address is one of this machine's own, that is, whether a datagram sent to it
// stays on the machine: loopback (127.0.0.0/8, ::1), the unspecified address (0.0.0.0 and ::,
// which the kernel takes as the machine itself), the address of one of its interfaces (up or
// not) as the kernel lists them now, and the IPv4-mapped IPv6 form (::ffff:a.b.c.d) of any
// of these IPv4 addresses.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/net_address.h"

// True when addr (network order) is 0.0.0.0, on 127.0.0.0/8 or an interface's own address.
bool is_own_ipv4(std::uint32_t addr);
// True when addr is ::, ::1, an interface's own IPv6 address or the IPv4-mapped form of an
// address is_own_ipv4 takes.
bool is_own_ipv6(const in6_addr& addr);
// True when a is one of the above, by its family.
bool is_own_address(const net_address& a);
// True when addr is ::ffff:a.b.c.d; then *v4 is a.b.c.d (network order).
bool ipv4_mapped(const in6_addr& addr, std::uint32_t* v4);
