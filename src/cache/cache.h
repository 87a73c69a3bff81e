// The name cache: one plain text file (config.cache_file) of entries
//
//     <name> SP <address> SP <time> LF        e.g.  alpha.example 192.0.2.7 1700000000
//
// Hosts entries carry time 0. Readers split fields at runs of spaces (tabs are ordinary
// characters), compare names and addresses ignoring the case of A-Z, and take the first
// matching line in file order.
#pragma once

#include <cstdint>
#include <cstdio>

// Searches the open stream (rewound first) for an entry whose name field equals name;
// address (at least 20 bytes) receives the address run (letters, digits, dots) of the
// first such entry. Returns 1 when found, else 0 with address empty.
int cache_find_name(std::FILE* stream, const char* name, char* address);
// Looks name up in the cache file; ip (20 bytes) receives the address run. Returns 1 when
// found; 0 when not (ip empty) or when the file cannot be opened (ip unchanged).
int cache_lookup_name(const char* name, char* ip);
// Looks an address text up; name (255 bytes) receives the entry's name field. Returns 1
// when found, else 0. The empty address returns 0 without touching name or the file.
int cache_lookup_ip(const char* address, char* name);
// Appends "name ip time" unless an entry for name exists (any letter case). Texts that
// the line format cannot carry are refused with a log line.
void cache_name_append(const char* name, const char* ip);
// Rewrites the cache file: the hosts entries first, then the entries younger than
// purge_time (unsigned 32-bit age arithmetic), in their old order.
void cache_purge(std::int32_t purge_time);
// Writes one "name address 0" entry per host name of the hosts file into out.
void cache_add_hosts_entreies(std::FILE* out);
