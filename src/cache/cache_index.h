// The index of the cache file's lines in memory: the records of the lines that answer
// for their names and addresses, the open-addressing tables that find them, and the rules
// of which line answers. Internal to the cache module (cache_store.h is its interface).
//
// Layout of an index: every line that answers for its name (when it was read) or is the
// first entry for its address leaves one record in one contiguous buffer,
//
//     [name length][address length][run length][flags][time: 4][ttl: 4][line: 4]
//     [name bytes][address bytes]
//
// (the address field without its LF; the run is a prefix of it, or no_run when the line
// can never answer a lookup by name; time and TTL the values of those fields; line the
// ordinal of the line among those the index was given; the address of an IPv6 entry in
// its canonical text). Three open-addressing tables of 32-bit offsets into that buffer, by
// folded name for each family and by folded address, find the record (a "-" line is in
// both name tables); linear probing, load at most one half. A later line for a name that may be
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
constexpr std::size_t record_header = 16;
constexpr std::uint8_t flag_no_address = 1;  // a "-" line: the name has no entry
constexpr std::uint8_t flag_nxdomain = 2;    // a NXDOMAIN line: the name does not exist (both tables)
constexpr std::uint8_t flag_nodata = 4;      // a NODATA line: no address of the table's family
constexpr std::uint8_t flag_negative = flag_nxdomain | flag_nodata;
// Offsets are 32-bit and 0 marks an empty slot: the buffer stays below this size.
constexpr std::size_t max_buffer = 0xFFFFFF00u;
static_assert(cache_store::default_index_limit <= max_buffer / 2);

// FNV-1a over the folded bytes, with a final mix so that the low bits (the slot) depend
// on every byte.
std::uint32_t folded_hash(std::string_view text);

struct record_view {
    std::string_view name;
    std::string_view address;
    std::uint8_t run;
    std::uint8_t flags;
    std::uint32_t time;
    std::uint32_t ttl;
    std::uint32_t line;
};
inline void put_u32(char* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); }
inline std::uint32_t get_u32(const char* at) {
    std::uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// One open-addressing table of record offsets (offset + 1; 0 is an empty slot), keyed by
// the name or the address of the record.
class offset_table {
public:
    explicit offset_table(bool by_name) : by_name_(by_name) {}

    // The slot value (offset + 1) of the record whose key equals key (folded), or 0.
    template <class Decode>
    std::uint32_t find(std::string_view key, std::uint32_t hash, const Decode& decode) const {
        if (slots_.empty()) return 0;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) return 0;
            if (ascii_iequal(key_of(decode(slot - 1)), key)) return slot;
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
    void replace(std::string_view key, std::uint32_t hash, std::uint32_t offset, const Decode& decode) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0) return;
            if (ascii_iequal(key_of(decode(slots_[i] - 1)), key)) {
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

    // Empties the table and gives its memory back.
    void clear() {
        std::vector<std::uint32_t>().swap(slots_);
        used_ = 0;
    }

private:
    std::string_view key_of(const record_view& r) const { return by_name_ ? r.name : r.address; }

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
            if (slot != 0) place(folded_hash(key_of(decode(slot - 1))), slot);
    }

    bool by_name_;
    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
};

// The records of the entries that answer for their names and addresses, and the two
// tables that find them: the one place where the rules of the lookups live. A temporary
// index may keep only one of the two kinds of key.
class record_index {
public:
    enum keys : unsigned { names = 1, addresses = 2, both = 3 };

    // hosts (which must outlive the index) names the names whose first line answers.
    explicit record_index(const cache_name_set* hosts, keys kept = both) : kept_(kept), hosts_(hosts) {}

    // Records e, the next line, if it answers for its name or is the first entry for its
    // address. False when the buffer would outgrow its 32-bit offsets; may throw
    // std::bad_alloc. Either way the index is then unusable until clear().
    bool add(const cache_entry& e);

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
        const std::uint32_t slot = table.find(name, folded_hash(name), [this](std::uint32_t at) { return decode(at); });
        if (slot == 0) return false;
        *found = decode(slot - 1);
        return true;
    }

    // The address run of the entry that answers for name, into *run (valid until the index
    // changes; run may be null). False if none, or if a "-" line answers.
    bool find_name(std::string_view name, std::string_view* run, cache_family family = cache_family::ipv4) const {
        record_view r{};
        if (!find_record(name, &r, family) || (r.flags & (flag_no_address | flag_negative)) != 0) return false;
        if (run != nullptr) *run = r.address.substr(0, r.run);
        return true;
    }

    // Calls f with the record of every name's answering line, of each family (a "-" line
    // that answers for both once).
    template <class F>
    void for_each_name(const F& f) const {
        by_name_.for_each([&](std::uint32_t at) { f(decode(at)); });
        by_name6_.for_each([&](std::uint32_t at) {
            const record_view r = decode(at);
            record_view in_v4{};
            if ((r.flags & (flag_no_address | flag_nxdomain)) != 0 && find_record(r.name, &in_v4) && in_v4.line == r.line)
                return;
            f(r);
        });
    }

    // The name field of the first entry whose address field equals address, into *name
    // (valid until the index changes). False if none.
    bool find_ip(std::string_view address, std::string_view* name) const {
        const std::uint32_t slot =
            by_address_.find(address, folded_hash(address), [this](std::uint32_t at) { return decode(at); });
        if (slot == 0) return false;
        *name = decode(slot - 1).name;
        return true;
    }

    // Reserves room for bytes of records without touching it (only pages that records
    // fill take memory). May throw std::bad_alloc.
    void reserve(std::size_t bytes) { records_.reserve(bytes); }

    // Empties the index and gives its memory back.
    void clear() {
        std::vector<char>().swap(records_);
        by_name_.clear();
        by_name6_.clear();
        by_address_.clear();
        lines_ = 0;
    }

private:
    record_view decode(std::uint32_t offset) const {
        const char* r = records_.data() + offset;
        const auto name_len = static_cast<unsigned char>(r[0]);
        const auto address_len = static_cast<unsigned char>(r[1]);
        const auto run = static_cast<std::uint8_t>(r[2]);
        const auto flags = static_cast<std::uint8_t>(r[3]);
        return {{r + record_header, name_len}, {r + record_header + name_len, address_len}, run, flags,
                get_u32(r + 4), get_u32(r + 8), get_u32(r + 12)};
    }

    unsigned kept_;
    const cache_name_set* hosts_;
    std::uint32_t lines_ = 0;
    std::vector<char> records_;
    offset_table by_name_{true};
    offset_table by_name6_{true};
    offset_table by_address_{false};
};

// The other family.
constexpr cache_family other(cache_family f) { return f == cache_family::ipv4 ? cache_family::ipv6 : cache_family::ipv4; }

// True when an entry of family answers for name in index; for the "-" line (no_address),
// which ends both families, an entry of either.
bool has_entry(const record_index& index, std::string_view name, cache_family family, bool no_address);
// The answer of the lookup by name from index into ip (DNS_IP_SIZE bytes for IPv4,
// DNS_IP6_TEXT_SIZE for IPv6): 1 with the address of the family (and the entry's time and
// TTL into *hit when given); 1 with ip empty when the name has an entry of the other
// family only (its time and TTL into *hit); or 0 with ip empty.
int answer_name(const record_index& index, const cache_name_set* hosts, std::string_view name, char* ip,
                cache_hit* hit = nullptr, cache_family family = cache_family::ipv4);
// The key an address field is found by: the canonical text of an IPv6 address (in
// canonical), the field as it is otherwise.
std::string_view address_key(std::string_view field, std::span<char, DNS_IP6_TEXT_SIZE> canonical);
// The answer of the lookup by address from index into name (DNS_NAME_SIZE bytes): 1 with
// the name, or 0 with name untouched.
int answer_address(const record_index& index, std::string_view address, char* name);
// Fills index, a temporary one kept for the one kind of key, from the entries of stream
// (rewound first) whose field of that kind equals key, until it can answer for key (by
// name: to the end, as a later line may replace the entry, unless the first line answers
// for good). The rules of record_index::add decide which entry answers, so the answer is
// the one a full index gives; only the lines for key leave records. False when the
// memory for it ran out (the index then answers nothing).
bool index_entries_for(std::FILE* stream, record_index::keys kind, std::string_view key, record_index* index,
                       const cache_name_set* hosts, cache_family family = cache_family::ipv4);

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
