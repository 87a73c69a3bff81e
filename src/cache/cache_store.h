// The store of the name cache: lookups by name and by address and appends on a cache file
// whose path each call names (see cache_format.h for its lines).
//
// Which line answers. By address: the first line whose address field equals it. By name:
// the newest (last) line for the name whose address run fits, so that an entry is
// replaced by appending a line for it; a "-" line then means "no entry". A name the hosts
// file gave (as the last purge imported it, see set_hosts_names) is answered by its first
// line instead, the hosts entry at the top of the file: it is never replaced.
//
// The file is the only store. The answers come from an index of it held in memory, which
// answers exactly as a scan of the file under the reading rules would. It is trusted only
// while the file is the one it was read from: an operation makes one stat (or fstat) and
// compares device, inode, size and the modification and change times (nanoseconds) with
// what the index recorded; any difference reads the file again. The store's own appends extend the index in place
// (the appended lines are added and, once written, the new identity recorded); forget()
// drops it, and the next operation reads the file. A file that cannot be indexed (not a
// regular file, larger than the store's limit, or no memory for it) is answered by a
// temporary index of the entries for the one name or address asked, read at each call.
//
// File timestamps may come from a coarse clock (a tick of 1 to 10 ms), so a rewrite of
// the same size within the tick of the previous change keeps every field of the stat. An
// index read from a file whose last change falls into the tick of the read is therefore
// "racy" and is read again at the next operation; once the last change lies in an earlier
// tick than a read, every later change shows in the stat. A read whose file was last
// changed by the store's own append (the stat is still the one recorded right after that
// write) is not racy. Residual risk: a change by another process within the same tick as
// one of the store's own appends, leaving the size as it was, goes unseen until the next
// change of the file or the next purge.
//
// Batches. The request loop handles one drained batch of datagrams within microseconds and
// hands the same cache_batch to every call of it, then ends it (end). Within a batch the
// index is checked against the file once, at the first operation, and the batch's appends
// go to the file together in one write at the end. A lookup sees the entries appended
// earlier in the batch and the append's duplicate rule covers them; a change made to the
// file by another process counts from the next batch. The appends are written earlier
// when their buffer fills, before a purge (which ends the batch's share first) and before
// a call names another path. A batch whose file cannot be indexed (missing, not a regular
// file, too large) appends at once, as a call without a batch does. A call without a batch
// checks the index against the file itself and writes its append at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "cache/cache_format.h"
#include "dns/dns_message.h"

// Longest cache file path a batch records, terminating zero included.
inline constexpr int CACHE_PATH_SIZE = 256;
// Bytes of entries a batch collects before it writes them: 64 of the longest.
inline constexpr std::size_t CACHE_BATCH_CAPACITY = 64 * CACHE_LINE_LIMIT;

// What the check of the index against the cache file found.
enum class cache_file_state : std::uint8_t {
    indexed,      // the index reflects the file: answers come from it
    missing,      // the file does not exist or cannot be opened for reading
    unindexable,  // no regular file, or too large to index: read at each call
};

// The cache's share of one batch of the request loop: a plain value the caller makes and
// passes to every call of the batch, then to cache_store::end, after which it serves the
// next batch. A default-made value is a batch with nothing done yet.
struct cache_batch {
    bool synced = false;                              // the index was checked in this batch
    cache_file_state file = cache_file_state::missing;  // what that check found
    char path[CACHE_PATH_SIZE] = "";                  // the file checked; the appends go there
    std::size_t used = 0;                             // bytes of entries collected
    char entries[CACHE_BATCH_CAPACITY];               // whole entry lines, not yet written
};

// A set of names compared without regard to the case of A-Z.
class cache_name_set {
public:
    // Replaces the set by names.
    void assign(std::vector<std::string> names);
    // True when name is in the set (any letter case; a final dot is no part of a name).
    bool contains(std::string_view name) const;
    bool empty() const noexcept { return names_.empty(); }

private:
    struct hasher {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };
    struct equal {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    std::unordered_set<std::string, hasher, equal> names_;
};

// What a lookup by name found: the entry that answers for the name.
// What a negative entry says (cache_format.h): nothing, no such name, no address of the family.
enum class cache_negative : std::uint8_t { none, nxdomain, nodata };

struct cache_hit {
    char ip[DNS_IP6_TEXT_SIZE];  // its address run (IPv4), or its canonical text (IPv6)
    std::uint32_t time;    // the value of its time field (0 for a line with fewer fields)
    std::uint32_t ttl;     // its TTL; 0: none (never refreshed)
    bool hosts;            // the name is one the hosts file gave
    cache_negative negative;  // a negative entry answers (ip then empty)
};

// Records of one RRset the cache keeps and answers: the first ones, in the order received.
inline constexpr int CACHE_SET_MAX = 32;
// Bytes of record text a looked-up set holds: room for the longest lines.
inline constexpr std::size_t CACHE_SET_TEXT = static_cast<std::size_t>(CACHE_SET_MAX) * CACHE_LINE_LIMIT;

// What a lookup of a name and type found: the run of lines that answers, its records'
// texts (an IPv4 address run, the canonical IPv6 text, or the RDATA text of a typed line,
// signatures among them as their RRSIG RDATA text), or the negative entry that answers
// with the SOA kept with it. A plain value; nothing in it is initialised but the counts.
struct cache_set {
    cache_hit hit{};         // time, TTL, hosts and negative of the run (hit.ip: its first address, A and AAAA)
    std::uint16_t type = 0;  // the RRset's type
    int count = 0;           // records, signatures included
    int signatures = 0;      // of them RRSIG records
    std::size_t used = 0;    // bytes of text
    std::size_t soa_length = 0;
    struct item {
        bool signature;
        std::uint16_t offset;
        std::uint16_t length;
    };
    item items[CACHE_SET_MAX];
    char soa[CACHE_LINE_SIZE];  // a negative entry's "owner rdata" of its SOA
    char text[CACHE_SET_TEXT];

    // Adds a record's text; false (nothing added) when the set is full.
    bool add(std::string_view record, bool signature) noexcept;
    // Keeps a negative entry's SOA text (cut to the buffer).
    void take_soa(std::string_view text) noexcept;
    // The text of record i (below count).
    std::string_view record(int i) const noexcept { return {text + items[i].offset, items[i].length}; }
    // The SOA text kept with a negative entry ("" when none).
    std::string_view soa_text() const noexcept { return {soa, soa_length}; }
};

class cache_store {
public:
    // When an entry is written: no live entry for its name, always, only over a live one.
    enum class add_when : std::uint8_t { absent, always, present };

    // Files larger than this are not indexed: the index's offsets are 32-bit.
    static constexpr std::uintmax_t default_index_limit = 0x7FFFFF80u;

    // A store with no index yet; files larger than index_limit bytes are read at each
    // call instead of indexed.
    explicit cache_store(std::uintmax_t index_limit = default_index_limit);
    ~cache_store();
    cache_store(const cache_store&) = delete;
    cache_store& operator=(const cache_store&) = delete;

    // Looks name up in the cache file at path; ip (DNS_IP_SIZE bytes) receives the address
    // run (letters, digits, dots) of the entry that answers for name (see above). Returns
    // 1 when found; 0 when not (ip empty) or when the file cannot be opened (ip unchanged).
    // Logs the call.
    //
    // With family ipv6 the name's IPv6 entries answer instead, by the same rule, and ip
    // (DNS_IP6_TEXT_SIZE bytes) receives the canonical text. Either way a name that has
    // entries of the other family only is found (1) with ip empty.
    int lookup_name(const char* path, const char* name, char* ip, cache_batch* batch = nullptr,
                    cache_family family = cache_family::ipv4);
    // The same, with the time and TTL of the entry into *hit (hit->ip as ip above; for a
    // name with the other family only, that entry's time and TTL).
    int lookup_entry(const char* path, const char* name, cache_hit* hit, cache_batch* batch = nullptr,
                     cache_family family = cache_family::ipv4);
    // Looks name up for a question of type (any type; A and AAAA by the address lines of
    // their family, as lookup_entry) into *set: 1 with the records of the run that answers
    // or the negative entry that does (set->hit.negative; NXDOMAIN answers every type until
    // a newer line of the name shows it exists); 1 with no records for an A or AAAA question
    // of a name that has the other family only, and for any question of a name whose
    // NXDOMAIN a newer line ended; 0 when nothing answers. Logs the call.
    int lookup_set(const char* path, const char* name, std::uint16_t type, cache_set* set,
                   cache_batch* batch = nullptr);
    // Records an RRset the upstream gave for name: one line per record, the records
    // (addresses for A and AAAA, else RDATA texts), then the signatures (RRSIG RDATA texts),
    // all with the store's time and ttl (above 0), in one write. The run replaces every
    // earlier one for the name and type. Nothing for a name the hosts file gave, nothing
    // when a text cannot be carried, a line would be longer than CACHE_LINE_LIMIT or there
    // are more than CACHE_SET_MAX records and signatures (logged).
    void store_set(const char* path, const char* name, std::uint16_t type, std::span<const std::string_view> records,
                   std::span<const std::string_view> signatures, std::uint32_t ttl, cache_batch* batch = nullptr);
    // Looks an address text up; name (DNS_NAME_SIZE bytes) receives the name field of the
    // first entry whose address field equals it (an IPv6 field by its canonical text).
    // Returns 1 when found, else 0 (name empty).
    // The empty address returns 0 without touching name or the file. With hit, the time
    // and TTL of that entry go into it (a TTL of 0: a hosts entry or a hand-written line).
    int lookup_ip(const char* path, const char* address, char* name, cache_batch* batch = nullptr,
                  cache_hit* hit = nullptr);
    // Appends "name ip time" (time by the store's clock) unless an entry of the family
    // of ip answers for name (any letter case; a "-" line answers nothing). Texts that the line format
    // cannot carry, the address "-", and entries longer than a line are refused with a
    // log line. The entry goes out in one write (in a batch, together with the batch's
    // other appends); a torn last line left by an earlier kill is first completed (when it
    // has exactly three fields) or cut off (otherwise), so it never glues onto the entry.
    // A ttl above 0 is written as the fourth field.
    void append(const char* path, const char* name, const char* ip, cache_batch* batch = nullptr,
                std::uint32_t ttl = 0);
    // Replaces the entry for name: appends "name ip time ttl" whether or not an entry
    // exists, or, with ip null, the "-" line that ends the entries of both families (only
    // when one exists). Nothing
    // for a name the hosts file gave. Otherwise as append.
    void replace(const char* path, const char* name, const char* ip, std::uint32_t ttl, cache_batch* batch = nullptr);
    // Records what the upstream said about name: that it does not exist (nxdomain; every
    // type), or that it has no address of family (NODATA), for ttl seconds (above 0): appends
    // "name NXDOMAIN time ttl" or "name NODATA time ttl A" (AAAA), which answers for the name
    // (both families, or the one) until a newer line does. Nothing for a name the hosts file
    // gave. Otherwise as append.
    void record_negative(const char* path, const char* name, bool nxdomain, cache_family family, std::uint32_t ttl,
                         cache_batch* batch = nullptr);
    // The same for a question of any type (NODATA: "name NODATA time ttl TYPE"), with the
    // upstream's SOA as "owner rdata" text after it when soa is not empty.
    void record_negative_type(const char* path, const char* name, bool nxdomain, std::uint16_t type,
                              std::uint32_t ttl, std::string_view soa, cache_batch* batch = nullptr);
    // The names the hosts file gave, as the purge imported them; forgets the index.
    void set_hosts_names(std::vector<std::string> names);
    const cache_name_set& hosts_names() const noexcept { return hosts_; }
    // The clock whose wall time stamps the appends and ages the entries in a purge
    // (the system's by default); it must outlive the store.
    void set_clock(const clock_source& clock) noexcept { clock_ = &clock; }
    const clock_source& clock() const noexcept { return *clock_; }
    // Ends the batch's share: the collected appends go to the file in one write (a failure
    // is logged and the index read again at the next operation); batch is then empty and
    // unchecked, ready for the next batch.
    void end(cache_batch& batch);
    // Forgets the index: the next operation, in a batch or not, reads the file again.
    void forget();

private:
    struct index;
    // The index checked against the file at path: at every call without a batch; in one,
    // at its first call and again only after the index was dropped or for another path.
    cache_file_state checked(const char* path, cache_batch* batch);
    // Takes entry (for name) into batch, or finds name present; false when the caller
    // must append at once.
    bool collect(const char* path, std::string_view name, cache_family family, bool no_address, std::string_view entry,
                 add_when when, cache_batch& batch);
    // Writes the collected appends of batch to its file in one write; batch.used is 0 after.
    void write_appends(cache_batch& batch);
    // Drops the index and the batch's check of it.
    void forget(cache_batch& batch);
    // The lookup behind lookup_name and lookup_entry (hit may be null).
    int find_name(const char* path, const char* name, char* ip, cache_hit* hit, cache_batch* batch, cache_family family);
    // The one writer behind append and replace (ip null: the "-" line).
    void add_entry(const char* path, const char* name, const char* ip, std::uint32_t ttl, bool replacing,
                   cache_batch* batch);
    // Writes the formatted entry (for name, of family; no_address: it answers for both) when
    // when allows, in batch or at once.
    void write_entry(const char* path, const char* name, cache_family family, bool no_address, std::string_view entry,
                     add_when when, cache_batch* batch);

    cache_name_set hosts_;
    const clock_source* clock_ = &system_clock();
    std::unique_ptr<index> index_;  // never null
};

// Searches the open stream (rewound first) for the entry that answers for name, under the
// rule of the lookup by name (hosts: the names the hosts file gave, none when null);
// address (DNS_IP_SIZE bytes) receives its address run. Returns 1 when found, else 0 with
// address empty.
int cache_find_name(std::FILE* stream, const char* name, char* address, const cache_name_set* hosts = nullptr,
                    cache_hit* hit = nullptr, cache_family family = cache_family::ipv4);
// For the purge: reads the stream from its current position to its end and puts into
// *winners the ordinal (0 for the first line read, counting every line cache_read_entry
// gives) of the line that answers for each name, under the rule of the lookup by name.
// False when there is no memory for it.
bool cache_winning_lines(std::FILE* stream, const cache_name_set& hosts, std::vector<std::uint32_t>* winners);
// Searches the open stream (rewound first) for the first entry whose address field equals
// address, under the rule of the lookup by address; name (DNS_NAME_SIZE bytes) receives
// its name field. Returns 1 when found, else 0 with name untouched.
int cache_find_address(std::FILE* stream, const char* address, char* name);
// Appends whole entries (at most CACHE_BATCH_CAPACITY bytes) to the file open on fd with
// O_APPEND, in one write. A last line without LF is first completed when it has exactly three
// fields or cut off otherwise. A failed or short write is undone by cutting the
// file back, with errno kept from the write. False on any failure.
bool cache_append_entries(int fd, std::string_view entries);
