// The in-memory index of the cache file (see cache_index.h for when it is trusted).
//
// Layout: every line that is the first entry for its name or for its address leaves one
// record in one contiguous buffer,
//
//     [name length][address length][run length][name bytes][address bytes]
//
// (the address field without its LF; the run is a prefix of it, or no_run when the line
// can never answer a lookup by name). Two open-addressing tables of 32-bit offsets into
// that buffer, one by folded name and one by folded address, find the record; linear
// probing, load at most one half. Lines that are no first match leave nothing behind.
#include "cache/cache_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "base/resource.h"
#include "dns/dns_message.h"

namespace {

constexpr std::uint8_t no_run = 0xFF;
constexpr std::size_t record_header = 3;
// Offsets are 32-bit and 0 marks an empty slot: the buffer stays below this size.
constexpr std::size_t max_buffer = 0xFFFFFF00u;

struct file_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

file_identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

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
};

// One open-addressing table of record offsets (offset + 1; 0 is an empty slot), keyed by
// the name or the address of the record.
class offset_table {
public:
    explicit offset_table(bool by_name) : by_name_(by_name) {}

    // The offset of the record whose key equals key (folded), or 0.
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

    // Puts offset in under hash; the key of its record must not be in the table yet.
    template <class Decode>
    void insert(std::uint32_t hash, std::uint32_t offset, const Decode& decode) {
        if ((used_ + 1) * 2 > slots_.size()) grow(decode);
        place(hash, offset + 1);
        ++used_;
    }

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
        std::vector<std::uint32_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
        for (std::uint32_t slot : old)
            if (slot != 0) place(folded_hash(key_of(decode(slot - 1))), slot);
    }

    bool by_name_;
    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
};

struct cache_index {
    bool valid = false;
    bool racy = false;        // read in the tick of the file's last change: read again
    bool clean_tail = false;  // the file is empty or ends with an LF
    file_identity id{};
    std::vector<char> records;
    offset_table by_name{true};
    offset_table by_address{false};

    record_view decode(std::uint32_t offset) const {
        const char* r = records.data() + offset;
        const auto name_len = static_cast<unsigned char>(r[0]);
        const auto address_len = static_cast<unsigned char>(r[1]);
        const auto run = static_cast<std::uint8_t>(r[2]);
        return {{r + record_header, name_len}, {r + record_header + name_len, address_len}, run};
    }

    void reset() {
        valid = false;
        racy = false;
        clean_tail = false;
        std::vector<char>().swap(records);
        by_name.clear();
        by_address.clear();
    }

    // Records the line if it is the first for its name or for its address. False when
    // the buffer would outgrow its 32-bit offsets.
    bool add(const cache_entry& e) {
        if (e.fields < 1) return true;
        const auto decoder = [this](std::uint32_t at) { return decode(at); };
        const std::string_view name = e.field[0];
        const std::string_view address = e.fields >= 2 ? cache_without_lf(e.field[1]) : std::string_view{};

        // By name: a name field that still carries the LF (a line holding only a name)
        // never equals; a run that does not fit into ip is passed over.
        std::uint8_t run = no_run;
        std::uint32_t name_hash = 0;
        bool first_name = false;
        if (name.back() != '\n') {
            std::size_t n = 0;
            while (n < address.size() && cache_in_address_run(address[n])) ++n;
            if (n < static_cast<std::size_t>(DNS_IP_SIZE)) {
                name_hash = folded_hash(name);
                first_name = by_name.find(name, name_hash, decoder) == 0;
                if (first_name) run = static_cast<std::uint8_t>(n);
            }
        }
        // By address: two fields, and a name that can be handed on as text.
        std::uint32_t address_hash = 0;
        bool first_address = false;
        if (e.fields >= 2 && std::memchr(name.data(), '\0', name.size()) == nullptr) {
            address_hash = folded_hash(address);
            first_address = by_address.find(address, address_hash, decoder) == 0;
        }
        if (!first_name && !first_address) return true;

        const std::size_t at = records.size();
        const std::size_t size = record_header + name.size() + address.size();
        if (at + size > max_buffer) return false;
        records.resize(at + size);
        char* r = records.data() + at;
        r[0] = static_cast<char>(name.size());
        r[1] = static_cast<char>(address.size());
        r[2] = static_cast<char>(run);
        std::memcpy(r + record_header, name.data(), name.size());
        if (!address.empty()) std::memcpy(r + record_header + name.size(), address.data(), address.size());
        const auto offset = static_cast<std::uint32_t>(at);
        if (first_name) by_name.insert(name_hash, offset, decoder);
        if (first_address) by_address.insert(address_hash, offset, decoder);
        return true;
    }

    // Reads entries from the stream's current position to its end. False when the index
    // cannot hold them.
    bool add_all(std::FILE* in) {
        cache_entry e;
        while (cache_read_entry(in, &e))
            if (!add(e)) return false;
        return true;
    }
};

cache_index the_index;

// The identity the file had right after the daemon's last own write of it (kept across
// rebuilds). A file that still has it was last changed by that write.
file_identity own_write{};

bool ends_clean(int fd, off_t size) {
    if (size == 0) return true;
    char last = 0;
    return ::pread(fd, &last, 1, size - 1) == 1 && last == '\n';
}

// Reads the whole file open on stream into a fresh index; st is its fstat from before
// the read.
cache_index_state rebuild(std::FILE* stream, const struct stat& st) {
    the_index.reset();
    // A file whose records could outgrow 32-bit offsets is scanned instead.
    if (static_cast<std::uintmax_t>(st.st_size) > max_buffer / 2) return CACHE_INDEX_SCAN;
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    std::rewind(stream);
    try {
        // Reserved, not touched: only the pages that records fill take memory. A record
        // is rarely longer than its line.
        the_index.records.reserve(static_cast<std::size_t>(st.st_size) + static_cast<std::size_t>(st.st_size) / 2);
        if (!the_index.add_all(stream)) {
            the_index.reset();
            return CACHE_INDEX_SCAN;
        }
    } catch (const std::bad_alloc&) {
        // No memory for the index: the plain scan needs none.
        the_index.reset();
        return CACHE_INDEX_SCAN;
    }
    the_index.id = identity_of(st);
    the_index.clean_tail = ends_clean(fileno(stream), st.st_size);
    // A later change within the tick of the last one could leave the stat as it is: such
    // an index is read again at the next operation. (A time in the future is no risk: a
    // change stamps the present, which differs from it.)
    // When that last change was the daemon's own append, a later change within its tick is
    // the residual risk named in cache_index.h, not a reason to read again: otherwise
    // appends coming faster than the tick would have every operation read the whole file.
    the_index.racy = (within_tick_of(st.st_mtim, start) || within_tick_of(st.st_ctim, start)) &&
                     !same_file(own_write, identity_of(st));
    the_index.valid = true;
    return CACHE_INDEX_READY;
}

bool trusted(const struct stat& st) { return the_index.valid && !the_index.racy && same_file(the_index.id, identity_of(st)); }

}  // namespace

cache_index_state cache_index_sync(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        the_index.reset();
        return CACHE_INDEX_NO_FILE;
    }
    if (!S_ISREG(st.st_mode)) {
        the_index.reset();
        return CACHE_INDEX_SCAN;
    }
    if (trusted(st)) return CACHE_INDEX_READY;
    file_ptr in{std::fopen(path, "r")};
    if (!in) {
        the_index.reset();
        return CACHE_INDEX_NO_FILE;
    }
    // The identity of what is actually read: the path may have been replaced meanwhile.
    if (::fstat(fileno(in.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        the_index.reset();
        return CACHE_INDEX_SCAN;
    }
    return rebuild(in.get(), st);
}

cache_index_state cache_index_sync_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        the_index.reset();
        return CACHE_INDEX_SCAN;
    }
    if (trusted(st)) return CACHE_INDEX_READY;
    const int copy = ::dup(fd);
    file_ptr in{copy >= 0 ? ::fdopen(copy, "r") : nullptr};
    if (!in) {
        if (copy >= 0) ::close(copy);
        the_index.reset();
        return CACHE_INDEX_SCAN;
    }
    return rebuild(in.get(), st);
}

bool cache_index_find_name(std::string_view name, std::string_view* run) {
    if (!the_index.valid) return false;
    const std::uint32_t slot =
        the_index.by_name.find(name, folded_hash(name), [](std::uint32_t at) { return the_index.decode(at); });
    if (slot == 0) return false;
    const record_view r = the_index.decode(slot - 1);
    if (run != nullptr) *run = r.address.substr(0, r.run);
    return true;
}

bool cache_index_find_ip(std::string_view address, std::string_view* name) {
    if (!the_index.valid) return false;
    const std::uint32_t slot =
        the_index.by_address.find(address, folded_hash(address), [](std::uint32_t at) { return the_index.decode(at); });
    if (slot == 0) return false;
    *name = the_index.decode(slot - 1).name;
    return true;
}

bool cache_index_clean_end(off_t* size) {
    if (!the_index.valid || !the_index.clean_tail) return false;
    *size = the_index.id.size;
    return true;
}

bool cache_index_add(std::string_view line) {
    if (!the_index.valid || line.empty() || line.size() > CACHE_LINE_LIMIT || line.back() != '\n' ||
        line.find('\r') != std::string_view::npos) {
        the_index.reset();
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
        if (the_index.add(e)) return true;
    } catch (const std::bad_alloc&) {
    }
    the_index.reset();
    return false;
}

bool cache_index_settle(int fd, off_t size) {
    struct stat st {};
    if (!the_index.valid || ::fstat(fd, &st) != 0 || st.st_dev != the_index.id.dev || st.st_ino != the_index.id.ino ||
        st.st_size != size) {
        the_index.reset();
        return false;
    }
    the_index.id = identity_of(st);
    own_write = the_index.id;
    the_index.clean_tail = true;
    return true;
}

bool cache_index_matches(int fd) {
    struct stat st {};
    return the_index.valid && ::fstat(fd, &st) == 0 && same_file(the_index.id, identity_of(st));
}

void cache_index_drop() { the_index.reset(); }
