// Which sources the daemon serves: loopback, and the subnets of the machine's own IPv4
// interface addresses (of the interfaces the setting interfaces names, or of every one when
// it is empty) (for a point-to-point link only its own address, never the peer's
// side). A recursive service open to the internet side of the link would answer anyone:
// an open resolver, a readable cache and a reflector for forged sources.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// 1 when addr (network order) is on loopback (127.0.0.0/8) or inside the subnet of one of
// the interface addresses, else 0. The list of addresses is read with getifaddrs at the
// first call and read again, at most once a second, when addr is in none of them (links
// come and go).
int dns_is_local_client(std::uint32_t addr);
// 1 when the IPv6 address addr, received on the interface with index ifindex, is a local
// client: ::1; a link-local address (fe80::/10) arriving on an interface that has an IPv6
// address of its own and is no point-to-point link; an address inside the prefix of one of
// the machine's own IPv6 addresses; on a point-to-point interface its own address only
// (a link-local one on that interface). Else 0. Read and refreshed like the IPv4 list,
// from the same getifaddrs call.
int dns_is_local_client6(const in6_addr& addr, unsigned ifindex);
// 1 when addr (network order) is 0.0.0.0, on loopback or one of the interface addresses
// (of any interface), from the list read by dns_is_local_client; read at the first call.
int dns_is_own_address(std::uint32_t addr);
// 1 when addr is ::, ::1, one of the IPv6 interface addresses (of any interface) or the
// IPv4-mapped form of an address dns_is_own_address takes, from the same list; read at the
// first call.
int dns_is_own_address6(const in6_addr& addr);
// Forgets the list read so far, so that the next test reads it afresh.
void dns_forget_local_nets();
