// The index of the cache file's lines in memory: the records of the lines that answer
// for their names and addresses, the open-addressing tables that find them, and the rules
// of which line answers. Internal to the cache module (cache_store.h is its interface).
//
// Layout of an index: every line that answers for its name (when it was read), belongs to
// the run of lines that does, or is the first entry for its address leaves one record in
// one contiguous buffer,
//
//     [name length][flags][data length: 2][run][0][type: 2][time: 4][ttl: 4][line: 4]
//     [next: 4][name bytes][data bytes]
//
// (the data: the address field of an address line without its LF, the address of an IPv6
// entry in its canonical text, or the RDATA text of a typed line; the run is a prefix of
// an IPv4 address, or no_run when the line can never answer a lookup by name; type the
// type of the RRset the line belongs to (A, AAAA, or the typed line's; an RRSIG line the
// type it covers, with flag_signature); time and TTL the values of those fields; line the
// ordinal of the line among those the index was given; next the offset + 1 of the next
// record of the same run, 0 for the last). Four open-addressing tables of 32-bit offsets
// into that buffer, by folded name for each family, by folded name and type for the typed
// lines, and by folded address, find the first record of the run that answers (a "-" line
// is in both name tables, and like a NXDOMAIN line also in the typed table under type 0);
// linear probing, load at most one half.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cache/cache_format.h"
#include "cache/cache_store.h"
#include "dns/dns_message.h"

namespace cache_detail {

constexpr std::uint8_t no_run = 0xFF;
constexpr std::size_t record_header = 24;
constexpr std::uint8_t flag_no_address = 1;  // a "-" line: the name has no entry
constexpr std::uint8_t flag_nxdomain = 2;    // a NXDOMAIN line: the name does not exist (both tables)
constexpr std::uint8_t flag_nodata = 4;      // a NODATA line: no record of the type
constexpr std::uint8_t flag_negative = flag_nxdomain | flag_nodata;
constexpr std::uint8_t flag_signature = 8;   // an RRSIG line of the run (type: the type it covers)
constexpr std::uint8_t flag_member = 16;     // the line answers, or belongs to the run that does
constexpr std::uint8_t flag_exists = 32;     // the name exists (a line newer than its NXDOMAIN line), no entry here
// The type under which "-" and NXDOMAIN lines stand in the typed table: they end every type.
constexpr std::uint16_t every_type = 0;
// Offsets are 32-bit and 0 marks an empty slot: the buffer stays below this size.
constexpr std::size_t max_buffer = 0xFFFFFF00u;
static_assert(cache_store::default_index_limit <= max_buffer / 2);

// FNV-1a over the folded bytes, with a final mix so that the low bits (the slot) depend
// on every byte.
std::uint32_t folded_hash(std::string_view text);
// The hash of a name and type in the typed table.
constexpr std::uint32_t typed_hash(std::uint32_t name_hash, std::uint16_t type) {
    return name_hash ^ ((static_cast<std::uint32_t>(type) + 1u) * 0x9E3779B1u);
}

struct record_view {
    std::string_view name;
    std::string_view address;  // the data: address, canonical IPv6 text or RDATA text
    std::uint8_t run;
    std::uint8_t flags;
    std::uint16_t type;
    std::uint32_t time;
    std::uint32_t ttl;
    std::uint32_t line;
    std::uint32_t next;  // offset + 1 of the run's next record, 0: none
};
inline void put_u32(char* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); }
inline std::uint32_t get_u32(const char* at) {
    std::uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}
inline void put_u16(char* at, std::uint16_t v) { std::memcpy(at, &v, sizeof v); }
inline std::uint16_t get_u16(const char* at) {
    std::uint16_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// One open-addressing table of record offsets (offset + 1; 0 is an empty slot), keyed by
// the name, the address, or the name and type of the record.
class offset_table {
public:
    enum class key : std::uint8_t { name, address, typed };
    explicit offset_table(key k) : key_(k) {}

    // The slot value (offset + 1) of the record whose key equals key (folded; type for the
    // typed table), or 0.
    template <class Decode>
    std::uint32_t find(std::string_view key, std::uint16_t type, std::uint32_t hash, const Decode& decode) const {
        if (slots_.empty()) return 0;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) return 0;
            if (matches(decode(slot - 1), key, type)) return slot;
        }
    }

    // Puts offset in under hash; the key of its record must not be in the table yet. May
    // throw std::bad_alloc, the table then as it was.
    template <class Decode>
    void insert(std::uint32_t hash, std::uint32_t offset, const Decode& decode) {
        if ((used_ + 1) * 2 > slots_.size()) grow(decode);
        place(hash, offset + 1);
        ++used_;
    }

    // Points the slot of key (which must be in the table) at offset instead.
    template <class Decode>
    void replace(std::string_view key, std::uint16_t type, std::uint32_t hash, std::uint32_t offset,
                 const Decode& decode) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0) return;
            if (matches(decode(slots_[i] - 1), key, type)) {
                slots_[i] = offset + 1;
                return;
            }
        }
    }

    // Calls f with the offset of every record in the table.
    template <class F>
    void for_each(const F& f) const {
        for (std::uint32_t slot : slots_)
            if (slot != 0) f(slot - 1);
    }

    // Makes room for n keys, so that they go in without the table growing (an empty
    // table only). May throw std::bad_alloc.
    void reserve(std::size_t n) {
        if (!slots_.empty()) return;
        std::size_t size = 1024;
        while (size < n * 2) size *= 2;
        slots_.assign(size, 0);
    }

    // Empties the table and gives its memory back.
    void clear() {
        std::vector<std::uint32_t>().swap(slots_);
        used_ = 0;
    }

private:
    bool matches(const record_view& r, std::string_view k, std::uint16_t type) const {
        switch (key_) {
            case key::name: return ascii_iequal(r.name, k);
            case key::address: return ascii_iequal(r.address, k);
            case key::typed: break;
        }
        return r.type == type && ascii_iequal(r.name, k);
    }
    std::uint32_t hash_of(const record_view& r) const {
        switch (key_) {
            case key::name: return folded_hash(r.name);
            case key::address: return folded_hash(r.address);
            case key::typed: break;
        }
        return typed_hash(folded_hash(r.name), r.type);
    }

    void place(std::uint32_t hash, std::uint32_t slot_value) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = slot_value;
    }

    template <class Decode>
    void grow(const Decode& decode) {
        std::vector<std::uint32_t> bigger(slots_.empty() ? 1024 : slots_.size() * 2, 0);
        bigger.swap(slots_);
        for (std::uint32_t slot : bigger)
            if (slot != 0) place(hash_of(decode(slot - 1)), slot);
    }

    key key_;
    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
};

// What a line is, by its second field and what follows (cache_format.h).
struct line_kind {
    enum class what : std::uint8_t { none, address, no_address, nxdomain, nodata, typed, malformed } is = what::none;
    std::uint16_t type = 0;  // the RRset's type (A or AAAA for an address line, the covered type of an RRSIG)
    bool signature = false;  // an RRSIG line
    const char* why = "";    // for a malformed line: what it lacks
    std::string_view soa;    // a negative line's "SOA owner rdata" text ("" without one)
};
// The kind of e (its address field already canonical in address when IPv6).
line_kind classify(const cache_entry& e, std::string_view address, bool v6);

// The records of the entries that answer for their names and addresses, and the tables
// that find them: the one place where the rules of the lookups live. A temporary index
// may keep only one of the two kinds of key.
class record_index {
public:
    enum keys : unsigned { names = 1, addresses = 2, both = 3 };

    // hosts (which must outlive the index) names the names whose first line answers.
    explicit record_index(const cache_name_set* hosts, keys kept = both) : kept_(kept), hosts_(hosts) {}

    // Records e, the next line, if it answers for its name, continues the run that does,
    // or is the first entry for its address. False when the buffer would outgrow its
    // 32-bit offsets; may throw std::bad_alloc. Either way the index is then unusable
    // until clear().
    bool add(const cache_entry& e);
    // Counts a line that leaves no record (a temporary index's line of another key): it
    // ends the run before it all the same.
    void pass_line() {
        ++lines_;
        last_ = 0;
    }

    // Reads entries from the stream's current position to its end. False when the index
    // cannot hold them; may throw std::bad_alloc.
    bool add_all(std::FILE* in) {
        cache_entry e;
        while (cache_read_entry(in, &e))
            if (!add(e)) return false;
        return true;
    }

    // The record of the line that answers for name in family, "-" lines included, into
    // *found (valid until the index changes). False if none.
    bool find_record(std::string_view name, record_view* found, cache_family family = cache_family::ipv4) const {
        const offset_table& table = family == cache_family::ipv6 ? by_name6_ : by_name_;
        const std::uint32_t slot =
            table.find(name, 0, folded_hash(name), [this](std::uint32_t at) { return decode(at); });
        if (slot == 0) return false;
        *found = decode(slot - 1);
        return true;
    }

    // The first record of the run that answers for name and type (a typed line's type, or
    // every_type for the "-" and NXDOMAIN lines), into *found. False if none.
    bool find_typed(std::string_view name, std::uint16_t type, record_view* found) const {
        const std::uint32_t slot = by_typed_.find(name, type, typed_hash(folded_hash(name), type),
                                                  [this](std::uint32_t at) { return decode(at); });
        if (slot == 0) return false;
        *found = decode(slot - 1);
        return true;
    }

    // True when the last line read ends a run that a line for name of type with time and
    // ttl would continue.
    bool last_run_is(std::string_view name, std::uint16_t type, std::uint32_t time, std::uint32_t ttl) const {
        if (last_ == 0) return false;
        const record_view r = decode(last_ - 1);
        return r.type == type && r.time == time && r.ttl == ttl && ascii_iequal(r.name, name);
    }

    // The next record of r's run into *next; false at its end.
    bool next_of(const record_view& r, record_view* next) const {
        if (r.next == 0) return false;
        *next = decode(r.next - 1);
        return true;
    }

    // The address run of the entry that answers for name, into *run (valid until the index
    // changes; run may be null). False if none, or if a "-" line answers.
    bool find_name(std::string_view name, std::string_view* run, cache_family family = cache_family::ipv4) const {
        record_view r{};
        if (!find_record(name, &r, family) || (r.flags & (flag_no_address | flag_negative | flag_exists)) != 0)
            return false;
        if (run != nullptr) *run = r.address.substr(0, r.run);
        return true;
    }

    // Calls f with the line ordinal of every line that answers for its name (each line of
    // the run that does), in no order and perhaps more than once.
    template <class F>
    void for_each_answering_line(const F& f) const {
        const auto run_of = [&](std::uint32_t at) {
            for (record_view r = decode(at);; r = decode(r.next - 1)) {
                f(r.line);
                if (r.next == 0) break;
            }
        };
        by_name_.for_each(run_of);
        by_name6_.for_each(run_of);
        by_typed_.for_each([&](std::uint32_t at) {
            const record_view r = decode(at);
            if (r.type == every_type) return;  // stands in a family table when it still answers
            // A run that a later "-" or NXDOMAIN line ended answers nothing.
            record_view end{};
            if (find_typed(r.name, every_type, &end) && end.line > r.line) return;
            run_of(at);
        });
    }

    // The name field of the first entry whose address field equals address, into *name
    // (valid until the index changes). False if none.
    bool find_ip(std::string_view address, std::string_view* name, record_view* found = nullptr) const {
        const std::uint32_t slot =
            by_address_.find(address, 0, folded_hash(address), [this](std::uint32_t at) { return decode(at); });
        if (slot == 0) return false;
        const record_view r = decode(slot - 1);
        *name = r.name;
        if (found != nullptr) *found = r;
        return true;
    }

    // Reserves room for bytes of records without touching it (only pages that records
    // fill take memory). May throw std::bad_alloc.
    void reserve(std::size_t bytes) { records_.reserve(bytes); }
    // Makes room for about names IPv4 names in their table, so that it does not grow while
    // they go in. May throw std::bad_alloc.
    void reserve_names(std::size_t names) { by_name_.reserve(names); }
    // Lines read so far.
    std::uint32_t lines() const noexcept { return lines_; }

    // Empties the index and gives its memory back.
    void clear() {
        std::vector<char>().swap(records_);
        by_name_.clear();
        by_name6_.clear();
        by_typed_.clear();
        by_address_.clear();
        lines_ = 0;
        last_ = 0;
    }

private:
    record_view decode(std::uint32_t offset) const {
        const char* r = records_.data() + offset;
        const auto name_len = static_cast<unsigned char>(r[0]);
        const auto flags = static_cast<std::uint8_t>(r[1]);
        const std::uint16_t data_len = get_u16(r + 2);
        const auto run = static_cast<std::uint8_t>(r[4]);
        return {{r + record_header, name_len},
                {r + record_header + name_len, data_len},
                run,
                flags,
                get_u16(r + 6),
                get_u32(r + 8),
                get_u32(r + 12),
                get_u32(r + 16),
                get_u32(r + 20)};
    }
    // Points every table that holds an NXDOMAIN line for name (of hash name_hash) at a
    // record saying that the name exists (the NXDOMAIN line's ordinal, the time and ttl of
    // the newer line that shows it). False when the buffer would outgrow its offsets.
    bool end_nxdomain(std::string_view name, std::uint32_t name_hash, std::uint32_t time, std::uint32_t ttl);
    // Appends a record; its offset into *offset. False when the buffer would outgrow its offsets.
    bool put(std::string_view name, std::string_view data, std::uint8_t run, std::uint8_t flags, std::uint16_t type,
             std::uint32_t time, std::uint32_t ttl, std::uint32_t line, std::uint32_t* offset);

    unsigned kept_;
    const cache_name_set* hosts_;
    std::uint32_t lines_ = 0;
    std::uint32_t last_ = 0;  // offset + 1 of the previous line's record when it answers (a run may go on), else 0
    int run_count_ = 0;       // records of the run that last_ ends
    std::vector<char> records_;
    offset_table by_name_{offset_table::key::name};
    offset_table by_name6_{offset_table::key::name};
    offset_table by_typed_{offset_table::key::typed};
    offset_table by_address_{offset_table::key::address};
};

// The other family.
constexpr cache_family other(cache_family f) { return f == cache_family::ipv4 ? cache_family::ipv6 : cache_family::ipv4; }

// True when an entry of family answers for name in index; for the "-" line (no_address),
// which ends both families, an entry of either.
bool has_entry(const record_index& index, std::string_view name, cache_family family, bool no_address);
// The answer of the lookup by name from index into ip (DNS_IP_SIZE bytes for IPv4,
// DNS_IP6_TEXT_SIZE for IPv6): 1 with the address of the family (and the entry's time and
// TTL into *hit when given); 1 with ip empty when the name has an entry of the other
// family only (its time and TTL into *hit); or 0 with ip empty. With set given, every
// record of the run that answers goes into it as well (set->hit as *hit).
int answer_name(const record_index& index, const cache_name_set* hosts, std::string_view name, char* ip,
                cache_hit* hit = nullptr, cache_family family = cache_family::ipv4, cache_set* set = nullptr);
// The answer of the lookup of name and a type other than A and AAAA from index into *set:
// 1 with the records of the run that answers (or a negative entry: set->hit.negative), 1
// with none when a newer line ended the name's NXDOMAIN line (the name exists), 0 when
// none answers (set->count 0).
int answer_typed(const record_index& index, const cache_name_set* hosts, std::string_view name, std::uint16_t type,
                 cache_set* set);
// The key an address field is found by: the canonical text of an IPv6 address (in
// canonical), the field as it is otherwise.
std::string_view address_key(std::string_view field, std::span<char, DNS_IP6_TEXT_SIZE> canonical);
// The answer of the lookup by address from index into name (DNS_NAME_SIZE bytes): 1 with
// the name, or 0 with name untouched.
int answer_address(const record_index& index, std::string_view address, char* name, cache_hit* hit = nullptr);
// Fills index, a temporary one kept for the one kind of key, from the entries of stream
// (rewound first) whose field of that kind equals key, until it can answer for key (by
// name: to the end, as a later line may replace the entry and a run goes on line by
// line). The rules of record_index::add decide which entry answers, so the answer is the
// one a full index gives; only the lines for key leave records (the lines of other names
// end a run as they do in the file). False when the memory for it ran out (the index then
// answers nothing).
bool index_entries_for(std::FILE* stream, record_index::keys kind, std::string_view key, record_index* index);

// The appends' writes (cache_append.cpp).
// Writes all of data to fd, going on after EINTR; false on a failed or empty write.
bool write_all(int fd, const char* data, std::size_t size);
// Writes entries to the file open on fd (O_APPEND) whose size is known to be size and whose
// last byte is an LF (or which is empty), in one write; a failed or short write is undone
// by cutting the file back, with errno kept from the write.
bool append_after_clean_end(int fd, off_t size, std::string_view entries);
// True when the file open on fd, of size bytes, is empty or ends with an LF.
bool ends_clean(int fd, off_t size);

}  // namespace cache_detail
