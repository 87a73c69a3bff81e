// The purge of the name cache and the import of the hosts file it begins with.
//
// A purge rewrites the cache file: the hosts entries first (time 0), then, in their old
// order, the lines that answer for their names (cache_store.h) and are younger than the
// purge time or stamped in the future, each written under the writing rules of
// cache_format.h. Lines that another line for their name replaced, "-" lines, and the
// earlier lines of the names the hosts file gives, go.
//
// A step of the wall clock. Entry times are wall-clock times; a step would make every
// entry look older (forward) or stamped in the future (back). A purge given the step
// moves the time of every entry stamped before it, and fresh then, by the step, so that
// each keeps the age it had; entries in the future are kept in any case, so the purge at
// the start of a machine whose clock is not set yet drops nothing.
//
// Power cuts. A purge moves the cache file to "<cache>.old", writes the new cache file,
// flushes and fsyncs it (and its directory), and only then deletes ".old". A purge that
// finds ".old" still there knows that an earlier purge was interrupted: ".old" holds the
// complete previous file, the cache file at most a partial rewrite plus entries appended
// after the interruption. It first merges the cache file into ".old": every entry of the
// cache file whose three fields do not already stand in ".old" is appended to ".old",
// which is then fsynced. A kill during that merge is harmless: the cache file is still
// there and the next merge skips what was already copied. Then the purge goes on as
// usual with ".old" as its old file. If the new file cannot be written completely (the
// disk is full), ".old" is moved back over it, so no entry is ever only in a lost file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/cache_store.h"

// A step of the wall clock: it read before (seconds since 1970, modulo 2^32) when it was
// set to before + delta.
struct cache_clock_step {
    std::uint32_t before;
    std::int64_t delta;
};

// Rewrites the cache file at cache_path (at most CACHE_PATH_SIZE - 1 characters): the
// entries of the hosts file at hosts_path first, then the entries that answer for their
// names and are younger than purge_time by the store's clock (unsigned 32-bit age
// arithmetic; a time in the future is no age), in their old order, their times moved by
// step when given. Tells the store the hosts names. Ends batch's share first (when
// given), so that the purge sees its appends, and makes store forget its index. Recovers
// from an interrupted purge as described above. Failures are logged.
void cache_purge(cache_store& store, const char* cache_path, const char* hosts_path, std::int32_t purge_time,
                 cache_batch* batch = nullptr, const cache_clock_step* step = nullptr);
// Writes one "name address 0" entry per host name of the hosts file at hosts_path into
// out, in the file's order, and the host names into *names when given; a hosts file that
// cannot be opened is logged and gives none.
void cache_add_hosts_entries(const char* hosts_path, std::FILE* out, std::vector<std::string>* names = nullptr);
