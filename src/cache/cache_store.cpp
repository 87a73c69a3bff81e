// The store and its index (see cache_store.h for when the index is trusted).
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
// replaced takes over the name's slot; lines that answer for nothing leave nothing behind.
#include "cache/cache_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <span>
#include <vector>

#include "base/debug_log.h"
#include "base/regular_file.h"
#include "base/resource.h"
#include "base/text.h"
#include "dns/dns_message.h"

namespace {

constexpr std::uint8_t no_run = 0xFF;
constexpr std::size_t record_header = 16;
constexpr std::uint8_t flag_no_address = 1;  // a "-" line: the name has no entry
// Offsets are 32-bit and 0 marks an empty slot: the buffer stays below this size.
constexpr std::size_t max_buffer = 0xFFFFFF00u;
static_assert(cache_store::default_index_limit <= max_buffer / 2);

struct file_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

file_identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

constexpr bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
constexpr bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// True when t is not earlier than start and less than two seconds after it: a time that a
// change in the coming moments could stamp again (ticks are at most 10 ms; the margin
// covers clocks that are read a little apart).
bool within_tick_of(const timespec& t, const timespec& start) {
    const timespec later{start.tv_sec + 2, start.tv_nsec};
    return !earlier(t, start) && earlier(t, later);
}

bool same_file(const file_identity& a, const file_identity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

// FNV-1a over the folded bytes, with a final mix so that the low bits (the slot) depend
// on every byte.
std::uint32_t folded_hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : text) {
        h ^= static_cast<unsigned char>(ascii_fold(c));
        h *= 0x100000001b3u;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9u;
    h ^= h >> 32;
    return static_cast<std::uint32_t>(h);
}

struct record_view {
    std::string_view name;
    std::string_view address;
    std::uint8_t run;
    std::uint8_t flags;
    std::uint32_t time;
    std::uint32_t ttl;
    std::uint32_t line;
};

void put_u32(char* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); }
std::uint32_t get_u32(const char* at) {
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
    bool add(const cache_entry& e) {
        const std::uint32_t line = lines_++;
        if (e.fields < 1) return true;
        const auto decoder = [this](std::uint32_t at) { return decode(at); };
        const std::string_view name = e.field[0];
        std::string_view address = e.fields >= 2 ? cache_without_lf(e.field[1]) : std::string_view{};
        char canonical[DNS_IP6_TEXT_SIZE];
        const bool v6 = cache_address_family(address, canonical) == cache_family::ipv6;
        if (v6) address = canonical;

        // By name, in the table of the entry's family (both for a "-" line): a name field
        // that still carries the LF (a line holding only a name) never equals; an IPv4 run
        // that does not fit into ip is passed over.
        const bool no_address = e.fields >= 2 && address == CACHE_NO_ADDRESS;
        std::uint8_t run = no_run;
        std::uint32_t name_hash = 0;
        bool first_name = false, newer_name = false, first_name6 = false, newer_name6 = false;
        if ((kept_ & names) != 0 && name.back() != '\n') {
            std::size_t n = 0;
            while (n < address.size() && cache_in_address_run(address[n])) ++n;
            if (v6) n = address.size();
            if (v6 || n < static_cast<std::size_t>(DNS_IP_SIZE)) {
                name_hash = folded_hash(name);
                const bool replaceable = hosts_ == nullptr || !hosts_->contains(name);
                if (!v6 || no_address) {
                    first_name = by_name_.find(name, name_hash, decoder) == 0;
                    newer_name = !first_name && replaceable;
                }
                if (v6 || no_address) {
                    first_name6 = by_name6_.find(name, name_hash, decoder) == 0;
                    newer_name6 = !first_name6 && replaceable;
                }
                if (first_name || newer_name || first_name6 || newer_name6) run = static_cast<std::uint8_t>(n);
            }
        }
        // By address: two fields, an address, and a name that can be handed on as text.
        std::uint32_t address_hash = 0;
        bool first_address = false;
        if ((kept_ & addresses) != 0 && e.fields >= 2 && !no_address &&
            std::memchr(name.data(), '\0', name.size()) == nullptr) {
            address_hash = folded_hash(address);
            first_address = by_address_.find(address, address_hash, decoder) == 0;
        }
        if (!first_name && !newer_name && !first_name6 && !newer_name6 && !first_address) return true;

        cache_fields f{};
        const bool whole = cache_entry_fields(e, &f);
        const std::size_t at = records_.size();
        const std::size_t size = record_header + name.size() + address.size();
        if (at + size > max_buffer) return false;
        records_.resize(at + size);
        char* r = records_.data() + at;
        r[0] = static_cast<char>(name.size());
        r[1] = static_cast<char>(address.size());
        r[2] = static_cast<char>(run);
        r[3] = static_cast<char>(no_address ? flag_no_address : 0);
        put_u32(r + 4, whole ? cache_time_value(f.time_text) : 0);
        put_u32(r + 8, whole ? cache_ttl_value(f.ttl_text) : 0);
        put_u32(r + 12, line);
        std::memcpy(r + record_header, name.data(), name.size());
        if (!address.empty()) std::memcpy(r + record_header + name.size(), address.data(), address.size());
        const auto offset = static_cast<std::uint32_t>(at);
        if (first_name) by_name_.insert(name_hash, offset, decoder);
        if (newer_name) by_name_.replace(name, name_hash, offset, decoder);
        if (first_name6) by_name6_.insert(name_hash, offset, decoder);
        if (newer_name6) by_name6_.replace(name, name_hash, offset, decoder);
        if (first_address) by_address_.insert(address_hash, offset, decoder);
        return true;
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
        const std::uint32_t slot = table.find(name, folded_hash(name), [this](std::uint32_t at) { return decode(at); });
        if (slot == 0) return false;
        *found = decode(slot - 1);
        return true;
    }

    // The address run of the entry that answers for name, into *run (valid until the index
    // changes; run may be null). False if none, or if a "-" line answers.
    bool find_name(std::string_view name, std::string_view* run, cache_family family = cache_family::ipv4) const {
        record_view r{};
        if (!find_record(name, &r, family) || (r.flags & flag_no_address) != 0) return false;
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
            if ((r.flags & flag_no_address) != 0 && find_record(r.name, &in_v4) && in_v4.line == r.line) return;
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

cache_family other(cache_family f) { return f == cache_family::ipv4 ? cache_family::ipv6 : cache_family::ipv4; }

// True when an entry of family answers for name in index; for the "-" line (no_address),
// which ends both families, an entry of either.
bool has_entry(const record_index& index, std::string_view name, cache_family family, bool no_address) {
    return index.find_name(name, nullptr, family) || (no_address && index.find_name(name, nullptr, other(family)));
}

// The answer of the lookup by name from index into ip (DNS_IP_SIZE bytes for IPv4,
// DNS_IP6_TEXT_SIZE for IPv6): 1 with the address of the family (and the entry's time and
// TTL into *hit when given); 1 with ip empty when the name has an entry of the other
// family only (its time and TTL into *hit); or 0 with ip empty.
int answer_name(const record_index& index, const cache_name_set* hosts, std::string_view name, char* ip,
                cache_hit* hit = nullptr, cache_family family = cache_family::ipv4) {
    record_view r{};
    if (!index.find_record(name, &r, family) || (r.flags & flag_no_address) != 0) {
        ip[0] = '\0';
        record_view o{};
        if (!index.find_record(name, &o, other(family)) || (o.flags & flag_no_address) != 0) return 0;
        if (hit != nullptr) {
            hit->time = o.time;
            hit->ttl = o.ttl;
            hit->hosts = hosts != nullptr && hosts->contains(name);
        }
        return 1;
    }
    if (hit != nullptr) {
        hit->time = r.time;
        hit->ttl = r.ttl;
        hit->hosts = hosts != nullptr && hosts->contains(name);
    }
    const std::size_t size = family == cache_family::ipv6 ? DNS_IP6_TEXT_SIZE : DNS_IP_SIZE;
    return copy_text_exact(std::span<char>(ip, size), r.address.substr(0, r.run)) ? 1 : 0;
}

// The key an address field is found by: the canonical text of an IPv6 address (in
// canonical), the field as it is otherwise.
std::string_view address_key(std::string_view field, std::span<char, DNS_IP6_TEXT_SIZE> canonical) {
    return cache_address_family(field, canonical) == cache_family::ipv6 ? std::string_view(canonical.data()) : field;
}

// The answer of the lookup by address from index into name (DNS_NAME_SIZE bytes): 1 with
// the name, or 0 with name untouched.
int answer_address(const record_index& index, std::string_view address, char* name) {
    std::string_view found;
    if (!index.find_ip(address, &found)) return 0;
    return copy_text_exact(std::span<char>(name, DNS_NAME_SIZE), found) ? 1 : 0;
}

// Fills index, a temporary one kept for the one kind of key, from the entries of stream
// (rewound first) whose field of that kind equals key, until it can answer for key (by
// name: to the end, as a later line may replace the entry, unless the first line answers
// for good). The rules of record_index::add decide which entry answers, so the answer is
// the one a full index gives; only the lines for key leave records. False when the
// memory for it ran out (the index then answers nothing).
bool index_entries_for(std::FILE* stream, record_index::keys kind, std::string_view key, record_index* index,
                       const cache_name_set* hosts, cache_family family = cache_family::ipv4) {
    const bool last_counts = kind == record_index::names && (hosts == nullptr || !hosts->contains(key));
    std::rewind(stream);
    cache_entry e;
    std::string_view found;
    char canonical[DNS_IP6_TEXT_SIZE];
    try {
        while (cache_read_entry(stream, &e)) {
            if (kind == record_index::names) {
                if (e.fields < 1 || !ascii_iequal(e.field[0], key)) continue;
            } else if (e.fields < 2 || !ascii_iequal(address_key(cache_without_lf(e.field[1]), canonical), key)) {
                continue;
            }
            if (!index->add(e)) return false;
            if (last_counts) continue;
            if (kind == record_index::names ? index->find_name(key, nullptr, family) : index->find_ip(key, &found))
                return true;
        }
    } catch (const std::bad_alloc&) {
        index->clear();
        return false;
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes entries to the file open on fd (O_APPEND) whose size is known to be size and whose
// last byte is an LF (or which is empty), in one write; a failed or short write is undone
// by cutting the file back, with errno kept from the write.
bool append_after_clean_end(int fd, off_t size, std::string_view entries) {
    if (write_all(fd, entries.data(), entries.size())) return true;
    const int saved = errno;
    [[maybe_unused]] const int undone = ::ftruncate(fd, size);
    errno = saved;
    return false;
}

bool ends_clean(int fd, off_t size) {
    if (size == 0) return true;
    char last = 0;
    return ::pread(fd, &last, 1, size - 1) == 1 && last == '\n';
}

}  // namespace

// The index of the cache file last checked, and what the store knows of the file.
struct cache_store::index {
    index(std::uintmax_t limit, const cache_name_set* hosts) : limit(limit), records(hosts) {}

    std::uintmax_t limit;     // larger files are not indexed
    bool valid = false;
    bool racy = false;        // read in the tick of the file's last change: read again
    bool clean_tail = false;  // the file is empty or ends with an LF
    file_identity id{};
    // The identity the file had right after the store's last own write of it (kept across
    // rebuilds). A file that still has it was last changed by that write.
    file_identity own_write{};
    record_index records;

    void drop() {
        valid = false;
        racy = false;
        clean_tail = false;
        records.clear();
    }

    bool trusted(const struct stat& st) const { return valid && !racy && same_file(id, identity_of(st)); }

    // Reads the whole file open on stream into a fresh index; st is its fstat from before
    // the read.
    cache_file_state rebuild(std::FILE* stream, const struct stat& st) {
        drop();
        if (static_cast<std::uintmax_t>(st.st_size) > limit) return cache_file_state::unindexable;
        timespec start{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
        std::rewind(stream);
        try {
            // A record is rarely longer than its line.
            records.reserve(static_cast<std::size_t>(st.st_size) + static_cast<std::size_t>(st.st_size) / 2);
            if (!records.add_all(stream)) {
                drop();
                return cache_file_state::unindexable;
            }
        } catch (const std::bad_alloc&) {
            // No memory for the index: a temporary one per call needs next to none.
            drop();
            return cache_file_state::unindexable;
        }
        id = identity_of(st);
        clean_tail = ends_clean(fileno(stream), st.st_size);
        // A later change within the tick of the last one could leave the stat as it is:
        // such an index is read again at the next operation. (A time in the future is no
        // risk: a change stamps the present, which differs from it.) When that last change
        // was the store's own append, a later change within its tick is the residual risk
        // named in cache_store.h, not a reason to read again: otherwise appends coming
        // faster than the tick would have every operation read the whole file.
        racy = (within_tick_of(st.st_mtim, start) || within_tick_of(st.st_ctim, start)) &&
               !same_file(own_write, identity_of(st));
        valid = true;
        return cache_file_state::indexed;
    }

    // One stat of path; reads the file again when it is not the one indexed.
    cache_file_state sync(const char* path) {
        struct stat st {};
        if (::stat(path, &st) != 0) {
            drop();
            return cache_file_state::missing;
        }
        if (!S_ISREG(st.st_mode)) {
            drop();
            return cache_file_state::unindexable;
        }
        if (trusted(st)) return cache_file_state::indexed;
        file_ptr in{fopen_regular(path, "r")};
        if (!in) {
            drop();
            return cache_file_state::missing;
        }
        // The identity of what is actually read: the path may have been replaced meanwhile.
        if (::fstat(fileno(in.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
            drop();
            return cache_file_state::unindexable;
        }
        return rebuild(in.get(), st);
    }

    // The same for the cache file open (readable) on fd: one fstat; a rebuild reads
    // through a duplicate of fd (the shared file position is then unspecified).
    cache_file_state sync_fd(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            drop();
            return cache_file_state::unindexable;
        }
        if (trusted(st)) return cache_file_state::indexed;
        unique_fd copy{::dup(fd)};
        file_ptr in{copy.get() >= 0 ? ::fdopen(copy.get(), "r") : nullptr};
        if (!in) {
            drop();
            return cache_file_state::unindexable;
        }
        static_cast<void>(copy.release());  // the stream owns it now
        return rebuild(in.get(), st);
    }

    // When indexed: true when the file is empty or ends with an LF, with its size in *size.
    bool clean_end(off_t* size) const {
        if (!valid || !clean_tail) return false;
        *size = id.size;
        return true;
    }

    // When indexed: adds line (one whole entry of at most CACHE_LINE_LIMIT characters, LF
    // included, no CR) as the next line of the file, before it is written; the recorded
    // identity stays that of the file without it. False (the index dropped) when the line
    // is no such entry or the index cannot hold it.
    bool add_line(std::string_view line) {
        if (!valid || line.empty() || line.size() > CACHE_LINE_LIMIT || line.back() != '\n' ||
            line.find('\r') != std::string_view::npos) {
            drop();
            return false;
        }
        // The reader, at the start of a line after an LF, takes this whole line as one.
        cache_entry e;
        std::memcpy(e.line.text, line.data(), line.size());
        e.line.length = static_cast<int>(line.size());
        e.line.complete = true;
        e.line.text[line.size()] = '\0';
        cache_split_entry(&e);
        try {
            if (records.add(e)) return true;
        } catch (const std::bad_alloc&) {
        }
        drop();
        return false;
    }

    // After the lines added since the last sync or settle went to the file open on fd in
    // one write, from a clean end: records the file's new identity (one fstat) when it is
    // the indexed file grown to size and returns true; drops the index otherwise.
    bool settle(int fd, off_t size) {
        struct stat st {};
        if (!valid || ::fstat(fd, &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino || st.st_size != size) {
            drop();
            return false;
        }
        id = identity_of(st);
        own_write = id;
        clean_tail = true;
        return true;
    }

    // True when the file open on fd is exactly the indexed one as last recorded (one fstat).
    bool matches(int fd) const {
        struct stat st {};
        return valid && ::fstat(fd, &st) == 0 && same_file(id, identity_of(st));
    }
};

namespace {

// Whether an entry is written, given whether a live entry for its name exists.
bool writes(cache_store::add_when when, bool present) {
    switch (when) {
        case cache_store::add_when::absent: return !present;
        case cache_store::add_when::present: return present;
        case cache_store::add_when::always: break;
    }
    return true;
}

}  // namespace

cache_store::cache_store(std::uintmax_t index_limit) : index_(std::make_unique<index>(index_limit, &hosts_)) {}

void cache_store::set_hosts_names(std::vector<std::string> names) {
    hosts_.assign(std::move(names));
    index_->drop();
}

void cache_name_set::assign(std::vector<std::string> names) {
    names_.clear();
    for (std::string& n : names) names_.insert(std::move(n));
}

bool cache_name_set::contains(std::string_view name) const { return names_.find(name) != names_.end(); }

std::size_t cache_name_set::hasher::operator()(std::string_view text) const noexcept { return folded_hash(text); }

bool cache_name_set::equal::operator()(std::string_view a, std::string_view b) const noexcept {
    return ascii_iequal(a, b);
}

cache_store::~cache_store() = default;

void cache_store::forget() { index_->drop(); }

void cache_store::forget(cache_batch& batch) {
    index_->drop();
    batch.synced = false;
}

void cache_store::write_appends(cache_batch& batch) {
    if (batch.used == 0) return;
    const std::string_view entries(batch.entries, batch.used);
    batch.used = 0;
    unique_fd fd = open_regular(batch.path, O_RDWR | O_APPEND | O_CREAT, 0666);
    if (fd.get() < 0) {
        debug_log("Could not open cache file '%s' for writing", batch.path);
        forget(batch);
        return;
    }
    // The index keeps the entries when the file is exactly the indexed one with a clean
    // end; otherwise the torn tail is handled as by every append and the index is read
    // again by the next operation.
    off_t size = 0;
    if (index_->clean_end(&size) && index_->matches(fd.get())) {
        if (!append_after_clean_end(fd.get(), size, entries)) {
            debug_perror("Could not append to cache file");  // the file was cut back
            forget(batch);
        } else if (!index_->settle(fd.get(), size + static_cast<off_t>(entries.size()))) {
            batch.synced = false;
        }
        return;
    }
    if (!cache_append_entries(fd.get(), entries)) debug_perror("Could not append to cache file");
    forget(batch);
}

cache_file_state cache_store::checked(const char* path, cache_batch* batch) {
    if (batch == nullptr) return index_->sync(path);
    // The check of this batch holds while nothing dropped the index it found.
    const bool holds = batch->synced && (batch->file != cache_file_state::indexed || index_->valid);
    if (holds && std::strcmp(batch->path, path) == 0) return batch->file;
    // Checked for the first time in the batch, again after something dropped the index, or
    // for another path: the collected appends go to the file they were checked against.
    write_appends(*batch);
    if (!copy_text_exact(batch->path, path)) {
        // A path longer than a batch records is checked at every call, appended to at once.
        batch->synced = false;
        return index_->sync(path);
    }
    batch->file = index_->sync(batch->path);
    batch->synced = true;
    return batch->file;
}

// Takes entry (for name) into the batch, or finds name present. False when the batch
// cannot take it (the file is not indexed, the index cannot hold the line, the write of a
// full buffer failed): the caller appends at once.
bool cache_store::collect(const char* path, std::string_view name, cache_family family, bool no_address,
                          std::string_view entry, add_when when, cache_batch& batch) {
    if (checked(path, &batch) != cache_file_state::indexed || !batch.synced) return false;
    if (!writes(when, has_entry(index_->records, name, family, no_address))) return true;
    if (batch.used + entry.size() > sizeof batch.entries) {
        write_appends(batch);
        if (!batch.synced) return false;
    }
    if (!index_->add_line(entry)) {
        // The lines collected so far are still to be written; the index is gone.
        write_appends(batch);
        batch.synced = false;
        return false;
    }
    std::memcpy(batch.entries + batch.used, entry.data(), entry.size());
    batch.used += entry.size();
    return true;
}

void cache_store::end(cache_batch& batch) {
    write_appends(batch);
    batch.synced = false;
}

int cache_store::lookup_name(const char* path, const char* name, char* ip, cache_batch* batch, cache_family family) {
    return find_name(path, name, ip, nullptr, batch, family);
}

int cache_store::lookup_entry(const char* path, const char* name, cache_hit* hit, cache_batch* batch,
                              cache_family family) {
    *hit = {};
    return find_name(path, name, hit->ip, hit, batch, family);
}

int cache_store::find_name(const char* path, const char* name, char* ip, cache_hit* hit, cache_batch* batch,
                           cache_family family) {
    if (debug_log_active()) debug_log("cache_lookup_name(%s)\n", escaped_name(name).c_str());
    switch (checked(path, batch)) {
        case cache_file_state::missing: return 0;
        case cache_file_state::unindexable: {
            file_ptr in{fopen_regular(path, "r")};
            if (!in) return 0;
            return cache_find_name(in.get(), name, ip, &hosts_, hit, family);
        }
        case cache_file_state::indexed: break;
    }
    return answer_name(index_->records, &hosts_, name, ip, hit, family);
}

int cache_store::lookup_ip(const char* path, const char* address, char* name, cache_batch* batch) {
    if (address[0] == '\0') return 0;
    name[0] = '\0';
    switch (checked(path, batch)) {
        case cache_file_state::missing: return 0;
        case cache_file_state::unindexable: {
            file_ptr in{fopen_regular(path, "r")};
            return in ? cache_find_address(in.get(), address, name) : 0;
        }
        case cache_file_state::indexed: break;
    }
    return answer_address(index_->records, address, name);
}

void cache_store::append(const char* path, const char* name, const char* ip, cache_batch* batch, std::uint32_t ttl) {
    add_entry(path, name, ip, ttl, false, batch);
}

void cache_store::replace(const char* path, const char* name, const char* ip, std::uint32_t ttl, cache_batch* batch) {
    if (hosts_.contains(name)) return;
    add_entry(path, name, ip, ttl, true, batch);
}

void cache_store::add_entry(const char* path, const char* name, const char* ip, std::uint32_t ttl, bool replacing,
                            cache_batch* batch) {
    const char* const address = ip != nullptr ? ip : CACHE_NO_ADDRESS.data();
    if (!cache_text_carriable(name) || !cache_text_carriable(address) || (ip != nullptr && ip == CACHE_NO_ADDRESS)) {
        debug_log("Not caching: name or address is empty or holds a space or control character: %s %s\n",
                  escaped_name(name).c_str(), escaped_name(address).c_str());
        return;
    }
    const add_when when = !replacing ? add_when::absent : ip != nullptr ? add_when::always : add_when::present;
    char time_text[24];
    std::snprintf(time_text, sizeof time_text, "%lld", static_cast<long long>(clock_->wall_seconds()));
    char ttl_text[16] = "";
    if (ttl > 0 && ip != nullptr) std::snprintf(ttl_text, sizeof ttl_text, "%u", static_cast<unsigned>(ttl));
    char line[CACHE_LINE_SIZE];
    const int length = cache_format_entry(line, {name, address, time_text, ttl_text});
    if (length == 0) {
        debug_log("Not caching: the entry would be longer than %d characters: %s\n", CACHE_LINE_LIMIT,
                  escaped_name(name).c_str());
        return;
    }

    const std::string_view entry(line, static_cast<std::size_t>(length));
    char canonical[DNS_IP6_TEXT_SIZE];
    const cache_family family = cache_address_family(address, canonical);
    if (batch != nullptr) {
        if (collect(path, name, family, ip == nullptr, entry, when, *batch)) return;
        // Appended at once: the file changes behind the batch's check.
        batch->synced = false;
    }

    // Opened for reading and appending, created 0666 less the umask; a stream is made of
    // it only when the index cannot answer.
    unique_fd fd = open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0666);
    if (fd.get() < 0) {
        debug_log("Could not open cache file '%s' for writing", path);
        return;
    }
    if (index_->sync_fd(fd.get()) == cache_file_state::indexed) {
        if (!writes(when, has_entry(index_->records, name, family, ip == nullptr))) return;
        // The file was just checked to be the indexed one: when that ends with an LF,
        // the torn-tail handling has nothing to do and the entry goes out at once.
        off_t size = 0;
        const bool clean = index_->clean_end(&size);
        const bool appended =
            clean ? append_after_clean_end(fd.get(), size, entry) : cache_append_entries(fd.get(), entry);
        if (!appended) debug_perror("Could not append to cache file");  // the file was cut back
        if (appended && clean && index_->add_line(entry))
            index_->settle(fd.get(), size + static_cast<off_t>(entry.size()));
        else
            index_->drop();
        return;
    }
    file_ptr file{::fdopen(fd.get(), "a+")};
    if (!file) {
        debug_log("Could not open cache file '%s' for writing", path);
        return;
    }
    static_cast<void>(fd.release());  // the stream owns it now
    record_index present(&hosts_, record_index::names);
    index_entries_for(file.get(), record_index::names, name, &present, &hosts_, family);
    if (!writes(when, has_entry(present, name, family, ip == nullptr))) return;
    // The descriptor has O_APPEND: the one write lands at the end whatever the read position.
    if (!cache_append_entries(fileno(file.get()), entry)) debug_perror("Could not append to cache file");
}

int cache_find_name(std::FILE* stream, const char* name, char* address, const cache_name_set* hosts, cache_hit* hit,
                    cache_family family) {
    record_index found(hosts, record_index::names);
    index_entries_for(stream, record_index::names, name, &found, hosts, family);
    return answer_name(found, hosts, name, address, hit, family);
}

int cache_find_address(std::FILE* stream, const char* address, char* name) {
    record_index found(nullptr, record_index::addresses);
    index_entries_for(stream, record_index::addresses, address, &found, nullptr);
    return answer_address(found, address, name);
}

bool cache_winning_lines(std::FILE* stream, const cache_name_set& hosts, std::vector<std::uint32_t>* winners) {
    winners->clear();
    try {
        record_index index(&hosts, record_index::names);
        if (!index.add_all(stream)) return false;
        index.for_each_name([winners](const record_view& r) { winners->push_back(r.line); });
        std::sort(winners->begin(), winners->end());
    } catch (const std::bad_alloc&) {
        winners->clear();
        return false;
    }
    return true;
}

bool cache_append_entries(int fd, std::string_view entries) {
    if (entries.size() > CACHE_BATCH_CAPACITY) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    off_t size = st.st_size;
    bool complete_first = false;
    if (size > 0) {
        char tail[CACHE_LINE_SIZE];
        const off_t want = size < static_cast<off_t>(sizeof tail) ? size : static_cast<off_t>(sizeof tail);
        const ssize_t got = ::pread(fd, tail, static_cast<std::size_t>(want), size - want);
        if (got != want) return false;
        if (tail[want - 1] != '\n') {
            const std::string_view chunk(tail, static_cast<std::size_t>(want));
            const std::size_t lf = chunk.rfind('\n');
            // No LF in the chunk of a larger file: the torn line is too long for any
            // reader anyway; completing it keeps it from gluing onto the new entry.
            const bool over_long = lf == std::string_view::npos && size > want;
            std::string_view torn = lf == std::string_view::npos ? chunk : chunk.substr(lf + 1);
            int fields = 0;
            while (!cache_next_field(&torn, false).empty()) ++fields;
            // Completed when a reader takes it (exactly three fields), cut off otherwise.
            if (fields == 3 || over_long) {
                complete_first = true;
            } else {
                const off_t cut = lf == std::string_view::npos ? size - want : size - want + static_cast<off_t>(lf) + 1;
                if (::ftruncate(fd, cut) != 0) return false;
                size = cut;
            }
        }
    }
    bool written = false;
    if (complete_first) {
        // The LF that completes the torn line goes out in the same write as the entries.
        char buffer[1 + CACHE_BATCH_CAPACITY];
        buffer[0] = '\n';
        std::memcpy(buffer + 1, entries.data(), entries.size());
        written = write_all(fd, buffer, 1 + entries.size());
    } else {
        written = write_all(fd, entries.data(), entries.size());
    }
    if (written) return true;
    const int saved = errno;  // the write's error is the one worth reporting
    [[maybe_unused]] const int undone = ::ftruncate(fd, size);
    errno = saved;
    return false;
}
