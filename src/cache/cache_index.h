// Internal to the cache module: the shared entry reader and the in-memory index of the
// cache file.
//
// The file stays the single source of truth. The index answers "first entry for this
// name" and "first entry for this address" exactly as a scan of the file under the
// reading rules would, and it is trusted only while the file is the one it was read
// from: every operation makes one stat (or fstat) and compares device, inode, size and
// the modification and change times (nanoseconds) with what the index recorded. Any
// difference rebuilds the index from the file. The daemon's own appends extend it in
// place (the appended lines are added and, once written, the new identity recorded); a
// purge drops it, and the next operation reads the new file.
//
// Timestamps come from the kernel's coarse clock on many systems (one tick, 1 to 10 ms,
// on Linux before multigrain timestamps), so a rewrite of the same size within the tick
// of the previous change keeps every field of the stat. An index read from a file whose
// last change falls into the tick of the read is therefore "racy" and is read again at
// the next operation; once the last change lies in an earlier tick than a read, every
// later change shows in the stat. A read whose file was last changed by the daemon's own
// append (the stat is still the one recorded right after that write) is not racy: the
// risk left is the residual one. Residual risk: a change by another process within the
// same tick as one of the daemon's own appends, leaving the size as it was, goes unseen
// until the next change of the file or the next purge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>
#include <string_view>

#include "base/text.h"
#include "cache/cache.h"

// True for the characters of an address run: ASCII letters, digits and the dot.
constexpr bool cache_in_address_run(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// The field without the LF that may end it.
constexpr std::string_view cache_without_lf(std::string_view field) {
    if (!field.empty() && field.back() == '\n') field.remove_suffix(1);
    return field;
}

// The first fields of a cache line (space-separated; the LF stays on the last field).
struct cache_entry {
    cache_line line;
    std::array<std::string_view, 3> field;
    int fields;
};

// Splits e->line into its first fields (at most three), as every reader does.
void cache_split_entry(cache_entry* e);
// Reads the next cache line that a reader may use: a last line without LF counts only
// with all three fields (anything shorter may be an append cut short). False at the end.
bool cache_read_entry(std::FILE* in, cache_entry* e);

// What an operation may rely on after synchronising the index with the file.
enum cache_index_state {
    CACHE_INDEX_READY,    // the index reflects the file: answer from it
    CACHE_INDEX_NO_FILE,  // the file does not exist or cannot be opened for reading
    CACHE_INDEX_SCAN,     // not a regular file (or too large to index): scan it plainly
};

// One stat of path; rebuilds the index from the file when it is not the one indexed.
cache_index_state cache_index_sync(const char* path);
// The same for the cache file open (readable) on fd: one fstat; a rebuild reads through a
// duplicate of fd (the shared file position is then unspecified).
cache_index_state cache_index_sync_fd(int fd);
// After a READY sync: the address run of the first entry for name whose run fits into
// DNS_IP_SIZE, into *run (valid until the index changes; run may be null). False if none.
bool cache_index_find_name(std::string_view name, std::string_view* run);
// After a READY sync: the name field of the first entry whose address field equals
// address, into *name (valid until the index changes). False if none.
bool cache_index_find_ip(std::string_view address, std::string_view* name);
// After a READY sync: true when the indexed file is empty or ends with an LF, with its
// size in *size.
bool cache_index_clean_end(off_t* size);
// After a READY sync: adds line (one whole entry of at most CACHE_LINE_LIMIT characters,
// LF included, no CR) as the next line of the file, before it is written; the recorded
// identity stays that of the file without it. False (the index dropped) when the line is
// no such entry or the index cannot hold it.
bool cache_index_add(std::string_view line);
// After the lines added since the last sync or settle went to the file open on fd in
// one write, from a clean end: records the file's new identity (one fstat) when it is
// the indexed file grown to size and returns true; drops the index otherwise.
bool cache_index_settle(int fd, off_t size);
// True when the file open on fd is exactly the indexed one as last recorded (one fstat).
bool cache_index_matches(int fd);
// Forgets the index: the next operation reads the file again.
void cache_index_drop();
