// The name cache: one plain text file (config.cache_file) of entries
//
//     <name> SP <address> SP <time> LF        e.g.  alpha.example 192.0.2.7 1700000000
//
// Hosts entries carry time 0. Readers split fields at runs of spaces (tabs are ordinary
// characters), compare names and addresses ignoring the case of A-Z, and take the first
// matching line in file order.
//
// The file is the only store. The lookups and the append's search answer from an index
// of it held in memory (cache_index.h), which every operation first checks against the
// file with one stat and reads again when the file changed.
//
// Batches. The request loop handles one drained batch of datagrams within microseconds;
// between cache_batch_begin and cache_batch_end the index is checked against the file
// once, at the first operation, and the batch's appends go to the file together in one
// write at the end. Within the batch a lookup sees the entries appended earlier in it and
// the append's duplicate rule covers them; a change made to the file by another process
// counts from the next batch. The appends are written earlier when their buffer fills, and
// before a purge or a change of the cache file's path. A batch whose file cannot be
// indexed (missing, not a regular file, too large) appends at once, as outside a batch.
//
// Reading rules shared by every reader (cache_read_line):
//   - a line holds at most 254 characters, its LF included; a CR directly before the LF
//     is dropped. A longer line is passed over whole: none of its pieces is ever matched,
//     imported or copied.
//   - a last line without LF in the cache file counts only when it has all three fields.
//     The append writes its entries (one, or those of a batch) with one write, but a kill
//     or a full disk can cut one short, and "name 192.0.2.1 ..." cut to "name 192.0.2" must never be served. With
//     the time field present, name and address are known to be whole. (Hand-written
//     files without a final LF still read when their last line is a full entry.)
//
// Writing rules (append, purge, hosts import): every line written is one whole entry of
// at most 254 characters with its LF; an entry that would be longer is not written, as
// no reader could ever find it again.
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
#include <string_view>

// Longest line of the cache and hosts files, LF included, and the buffer that holds one.
inline constexpr int CACHE_LINE_LIMIT = 254;
inline constexpr int CACHE_LINE_SIZE = 256;

// One line as read: its characters (LF included when the line had one, a CR before the
// LF already dropped), not terminated; complete tells whether it ended with an LF.
struct cache_line {
    char text[CACHE_LINE_SIZE];
    int length;
    bool complete;
};

// Reads the next line of in under the reading rules, passing over lines longer than
// CACHE_LINE_LIMIT whole. Returns false at the end of the file (or on a read error).
bool cache_read_line(std::FILE* in, cache_line* line);
// Returns the next field of rest (a run of characters other than the separators; with
// tabs false only the space separates) and advances rest past it; empty when none is left.
std::string_view cache_next_field(std::string_view* rest, bool tabs);

// Searches the open stream (rewound first) for an entry whose name field equals name;
// address (at least 20 bytes) receives the address run (letters, digits, dots) of the
// first such entry. Returns 1 when found, else 0 with address empty. An entry whose
// address run does not fit into 20 bytes is passed over.
int cache_find_name(std::FILE* stream, const char* name, char* address);
// Looks name up in the cache file; ip (20 bytes) receives the address run. Returns 1 when
// found; 0 when not (ip empty) or when the file cannot be opened (ip unchanged).
int cache_lookup_name(const char* name, char* ip);
// Looks an address text up; name (255 bytes) receives the entry's name field. Returns 1
// when found, else 0. The empty address returns 0 without touching name or the file.
int cache_lookup_ip(const char* address, char* name);
// Appends "name ip time" unless an entry for name exists (any letter case). Texts that
// the line format cannot carry (empty, or holding a byte below 0x21 or 0x7F) and entries
// longer than a line are refused with a log line. The entry goes out in one write (in a
// batch, together with the batch's other appends); a torn last line left by an earlier kill is first completed (when it has three fields)
// or cut off (when it has fewer), so it never glues onto the new entry.
void cache_name_append(const char* name, const char* ip);
// Starts a batch: until cache_batch_end, the index is checked against the file at most
// once and appends are collected.
void cache_batch_begin();
// Ends the batch: the collected appends go to the file in one write (a failure is logged
// and the index read again at the next operation). Nothing happens outside a batch.
void cache_batch_end();
// Rewrites the cache file: the hosts entries first, then the entries younger than
// purge_time (unsigned 32-bit age arithmetic), in their old order. Recovers from an
// interrupted purge as described above.
void cache_purge(std::int32_t purge_time);
// Writes one "name address 0" entry per host name of the hosts file into out.
void cache_add_hosts_entreies(std::FILE* out);
