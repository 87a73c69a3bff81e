// The purge of the name cache and the import of the hosts file it begins with.
//
// A purge rewrites the cache file: the hosts entries first (time 0), then the entries
// younger than the purge time, in their old order, each written under the writing rules of
// cache_format.h.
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

#include "cache/cache_store.h"

// Rewrites the cache file at cache_path (at most CACHE_PATH_SIZE - 1 characters): the
// entries of the hosts file at hosts_path first, then the entries younger than purge_time
// (unsigned 32-bit age arithmetic), in their old order. Ends batch's share first (when
// given), so that the purge sees its appends, and makes store forget its index. Recovers
// from an interrupted purge as described above. Failures are logged.
void cache_purge(cache_store& store, const char* cache_path, const char* hosts_path, std::int32_t purge_time,
                 cache_batch* batch = nullptr);
// Writes one "name address 0" entry per host name of the hosts file at hosts_path into
// out, in the file's order; a hosts file that cannot be opened is logged and gives none.
void cache_add_hosts_entries(const char* hosts_path, std::FILE* out);
