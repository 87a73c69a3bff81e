// Which sources the daemon serves: a source on the link a query arrived by. A source is
// local when it lies in a prefix of an address of the interface the query arrived on (of
// the interfaces the setting interfaces names, or of every one when it is empty; for a
// point-to-point link only its own address, never the peer's side); loopback addresses
// only on a loopback interface, and there also any of the machine's own addresses (its
// own programs asking its LAN address). A recursive service open to the internet side of
// the link would answer anyone: an open resolver, a readable cache and a reflector for
// forged sources; and a datagram from the uplink that carries a LAN source is forged (IPv6
// has no reverse-path filter), so the source address alone proves nothing.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/net_address.h"

// 1 when addr (network order), received on the interface with index ifindex, is a local
// client as above, else 0. ifindex 0 (the interface is not known) accepts loopback and
// the subnet of any interface. The list of addresses is read with getifaddrs at the first call and read
// again, at most once a second, when addr is in none of them (links come and go).
int dns_is_local_client(std::uint32_t addr, unsigned ifindex = 0);
// 1 when the IPv6 address addr, received on the interface with index ifindex, is a local
// client: ::1 on a loopback interface; a link-local address (fe80::/10) arriving on an
// interface that has an IPv6 address of its own and is no point-to-point link; an address
// inside the prefix of one of that interface's IPv6 addresses; on a point-to-point
// interface its own address only (a link-local one on that interface); on a loopback
// interface any of the machine's own addresses. Else 0. ifindex 0 (not known) accepts
// ::1 and the prefixes of every interface, as dns_is_local_client does. Read and
// refreshed like the IPv4 list, from the same getifaddrs call.
int dns_is_local_client6(const in6_addr& addr, unsigned ifindex);
// 1 when addr (network order) is 0.0.0.0, on loopback or one of the interface addresses
// (of any interface), from the list read by dns_is_local_client; read at the first call.
int dns_is_own_address(std::uint32_t addr);
// 1 when addr is ::, ::1, one of the IPv6 interface addresses (of any interface) or the
// IPv4-mapped form of an address dns_is_own_address takes, from the same list; read at the
// first call.
int dns_is_own_address6(const in6_addr& addr);
// True when a, received on the interface with index ifindex (0: not known, then an IPv6
// address's own interface), is a local client: dns_is_local_client or dns_is_local_client6
// by its family.
bool dns_is_local_client(const net_address& a, unsigned ifindex = 0);
// True when a is one of the machine's own addresses: dns_is_own_address or
// dns_is_own_address6 by its family.
bool dns_is_own_address(const net_address& a);
// Forgets the list read so far, so that the next test reads it afresh.
void dns_forget_local_nets();
