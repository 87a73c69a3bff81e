// Whether an IPv4 address is one of this machine's own: loopback (127.0.0.0/8) or the
// address of one of its interfaces (up or not), as the kernel lists them now.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// True when addr (network order) is on 127.0.0.0/8 or is an interface's own address.
bool is_own_ipv4(std::uint32_t addr);
// True when addr is ::1 or an interface's own IPv6 address.
bool is_own_ipv6(const in6_addr& addr);
