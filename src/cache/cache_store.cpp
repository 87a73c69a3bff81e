// The store: the index of the file last checked, the batch and the appends (see
// cache_store.h for when the index is trusted, cache_index.h for the index itself).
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
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/regular_file.h"
#include "base/resource.h"
#include "base/text.h"
#include "cache/cache_index.h"
#include "dns/dns_message.h"
#include "dns/dns_rdata.h"

using namespace cache_detail;

namespace {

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

    // When indexed: adds lines (whole entries of at most CACHE_LINE_LIMIT characters each,
    // LF included, no CR) as the next lines of the file, before they are written; the
    // recorded identity stays that of the file without them. False (the index dropped)
    // when a line is no such entry or the index cannot hold it.
    bool add_line(std::string_view lines) {
        if (!valid || lines.empty() || lines.back() != '\n') {
            drop();
            return false;
        }
        while (!lines.empty()) {
            const std::size_t end = lines.find('\n') + 1;
            if (!add_one(lines.substr(0, end))) return false;
            lines.remove_prefix(end);
        }
        return true;
    }

    bool add_one(std::string_view line) {
        if (line.size() > CACHE_LINE_LIMIT || line.find('\r') != std::string_view::npos) {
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

// A name as the file holds it: without the final dots that may end it (the reader
// drops it from every name field, cache_absolute_name), zero-terminated in buffer when
// it had one, so that what is written under "x." is found under "x." and "x".
class absolute_name {
public:
    explicit absolute_name(const char* name) noexcept : text_(name) {
        const std::string_view view = cache_absolute_name(name);
        if (view.size() == std::strlen(name) || view.size() >= sizeof buffer_) return;
        std::memcpy(buffer_, view.data(), view.size());
        buffer_[view.size()] = '\0';
        text_ = buffer_;
    }
    const char* c_str() const noexcept { return text_; }

private:
    const char* text_;
    char buffer_[DNS_RR_NAME_SIZE];
};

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

bool cache_name_set::contains(std::string_view name) const {
    return names_.find(cache_absolute_name(name)) != names_.end();
}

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
    const absolute_name absolute(name);
    name = absolute.c_str();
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

int cache_store::lookup_set(const char* path, const char* name, std::uint16_t type, cache_set* set,
                            cache_batch* batch) {
    const absolute_name absolute(name);
    name = absolute.c_str();
    set->hit = {};
    set->count = set->signatures = 0;
    set->used = set->soa_length = 0;
    set->type = 0;
    if (debug_log_active()) debug_log("cache_lookup_name(%s)\n", escaped_name(name).c_str());
    const bool address = type == DNS_TYPE_A || type == DNS_TYPE_AAAA;
    const cache_family family = type == DNS_TYPE_AAAA ? cache_family::ipv6 : cache_family::ipv4;
    const auto answer = [&](const record_index& records) {
        return address ? answer_name(records, &hosts_, name, set->hit.ip, &set->hit, family, set)
                       : answer_typed(records, &hosts_, name, type, set);
    };
    switch (checked(path, batch)) {
        case cache_file_state::missing: return 0;
        case cache_file_state::unindexable: {
            file_ptr in{fopen_regular(path, "r")};
            if (!in) return 0;
            record_index found(&hosts_, record_index::names);
            index_entries_for(in.get(), record_index::names, name, &found);
            return answer(found);
        }
        case cache_file_state::indexed: break;
    }
    return answer(index_->records);
}

bool cache_set::add(std::string_view record, bool signature) noexcept {
    if (count >= CACHE_SET_MAX || record.size() > sizeof text - used) return false;
    std::memcpy(text + used, record.data(), record.size());
    items[count++] = {signature, static_cast<std::uint16_t>(used), static_cast<std::uint16_t>(record.size())};
    used += record.size();
    if (signature) ++signatures;
    return true;
}

void cache_set::take_soa(std::string_view t) noexcept {
    soa_length = std::min(t.size(), sizeof soa);
    if (soa_length > 0) std::memcpy(soa, t.data(), soa_length);
}

int cache_store::lookup_ip(const char* path, const char* address, char* name, cache_batch* batch, cache_hit* hit) {
    if (address[0] == '\0') return 0;
    name[0] = '\0';
    switch (checked(path, batch)) {
        case cache_file_state::missing: return 0;
        case cache_file_state::unindexable: {
            file_ptr in{fopen_regular(path, "r")};
            if (!in) return 0;
            record_index found(nullptr, record_index::addresses);
            index_entries_for(in.get(), record_index::addresses, address, &found);
            return answer_address(found, address, name, hit);
        }
        case cache_file_state::indexed: break;
    }
    return answer_address(index_->records, address, name, hit);
}

void cache_store::append(const char* path, const char* name, const char* ip, cache_batch* batch, std::uint32_t ttl) {
    add_entry(path, name, ip, ttl, false, batch);
}

void cache_store::replace(const char* path, const char* name, const char* ip, std::uint32_t ttl, cache_batch* batch) {
    const absolute_name absolute(name);
    name = absolute.c_str();
    if (hosts_.contains(name)) return;
    add_entry(path, name, ip, ttl, true, batch);
}

void cache_store::add_entry(const char* path, const char* name, const char* ip, std::uint32_t ttl, bool replacing,
                            cache_batch* batch) {
    const absolute_name absolute(name);
    name = absolute.c_str();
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
    write_entry(path, name, family, ip == nullptr, entry, when, batch);
}

void cache_store::record_negative(const char* path, const char* name, bool nxdomain, cache_family family,
                                  std::uint32_t ttl, cache_batch* batch) {
    record_negative_type(path, name, nxdomain, family == cache_family::ipv6 ? DNS_TYPE_AAAA : DNS_TYPE_A, ttl, {}, batch);
}

void cache_store::store_set(const char* path, const char* name, std::uint16_t type,
                            std::span<const std::string_view> records, std::span<const std::string_view> signatures,
                            std::uint32_t ttl, cache_batch* batch) {
    const absolute_name absolute(name);
    name = absolute.c_str();
    if (hosts_.contains(name) || records.empty() || ttl == 0) return;
    const bool address = type == DNS_TYPE_A || type == DNS_TYPE_AAAA;
    const std::string word = cache_type_word(type);
    const std::string signature_word = cache_type_word(DNS_TYPE_RRSIG);
    // A run is the adjacent lines of one name, type, time and TTL: when the file ends with
    // the run this one replaces, written within the same second, this one is stamped a
    // second earlier so that the two stay apart (its TTL runs out a second sooner).
    std::int64_t now = clock_->wall_seconds();
    char canonical[DNS_IP6_TEXT_SIZE];
    const std::uint16_t run_type =
        !address ? type : cache_address_family(records.front(), canonical) == cache_family::ipv6 ? DNS_TYPE_AAAA
                                                                                                 : DNS_TYPE_A;
    if (checked(path, batch) == cache_file_state::indexed &&
        index_->records.last_run_is(name, run_type, static_cast<std::uint32_t>(now), ttl))
        --now;
    char time_text[24];
    std::snprintf(time_text, sizeof time_text, "%lld", static_cast<long long>(now));
    char ttl_text[16];
    std::snprintf(ttl_text, sizeof ttl_text, "%u", static_cast<unsigned>(ttl));
    if (!cache_text_carriable(name)) {
        debug_log("Not caching: name is empty or holds a space or control character: %s\n", escaped_name(name).c_str());
        return;
    }
    std::string lines;
    char line[CACHE_LINE_SIZE];
    const auto put = [&](std::string_view second, std::string_view rest) {
        // RDATA text may hold spaces (it is the rest of the line), never an LF or CR.
        if ((rest.empty() && !cache_text_carriable(second)) || rest.find_first_of("\r\n") != std::string_view::npos) {
            debug_log("Not caching: a record of %s holds a character the line cannot carry\n",
                      escaped_name(name).c_str());
            return false;
        }
        const int length = cache_format_entry(line, {name, second, time_text, ttl_text, rest});
        if (length == 0) {
            debug_log("Not caching: the entry would be longer than %d characters: %s\n", CACHE_LINE_LIMIT,
                      escaped_name(name).c_str());
            return false;
        }
        lines.append(line, static_cast<std::size_t>(length));
        return true;
    };
    // A part of an RRset would answer as if it were all of it: none of it is kept.
    if (records.size() + signatures.size() > static_cast<std::size_t>(CACHE_SET_MAX)) {
        debug_log("Not caching: the answer holds more than %d records: %s\n", CACHE_SET_MAX,
                  escaped_name(name).c_str());
        return;
    }
    for (std::string_view r : records)
        if (!(address ? put(r, {}) : put(word, r))) return;
    for (std::string_view r : signatures)
        if (!put(signature_word, r)) return;
    const cache_family family = run_type == DNS_TYPE_AAAA ? cache_family::ipv6 : cache_family::ipv4;
    write_entry(path, name, family, false, lines, add_when::always, batch);
}

void cache_store::record_negative_type(const char* path, const char* name, bool nxdomain, std::uint16_t type,
                                       std::uint32_t ttl, std::string_view soa, cache_batch* batch) {
    const absolute_name absolute(name);
    name = absolute.c_str();
    if (hosts_.contains(name) || ttl == 0) return;
    if (!cache_text_carriable(name)) {
        debug_log("Not caching: name is empty or holds a space or control character: %s\n", escaped_name(name).c_str());
        return;
    }
    char time_text[24];
    std::snprintf(time_text, sizeof time_text, "%lld", static_cast<long long>(clock_->wall_seconds()));
    char ttl_text[16];
    std::snprintf(ttl_text, sizeof ttl_text, "%u", static_cast<unsigned>(ttl));
    std::string rest = nxdomain ? std::string() : cache_type_word(type);
    // The SOA goes with the entry only when it reads back as one.
    if (!soa.empty() && soa.find_first_of("\r\n") == std::string_view::npos) {
        std::string with = "SOA ";
        with.append(soa);
        if (cache_negative_soa(with, nullptr, nullptr)) {
            if (!rest.empty()) rest += ' ';
            rest += with;
        }
    }
    char line[CACHE_LINE_SIZE];
    int length = cache_format_entry(line, {name, nxdomain ? CACHE_NXDOMAIN : CACHE_NODATA, time_text, ttl_text, rest});
    if (length == 0 && !soa.empty()) {
        // Too long with its SOA: kept without it.
        rest = nxdomain ? std::string() : cache_type_word(type);
        length = cache_format_entry(line, {name, nxdomain ? CACHE_NXDOMAIN : CACHE_NODATA, time_text, ttl_text, rest});
    }
    if (length == 0) {
        debug_log("Not caching: the entry would be longer than %d characters: %s\n", CACHE_LINE_LIMIT,
                  escaped_name(name).c_str());
        return;
    }
    const cache_family family = type == DNS_TYPE_AAAA ? cache_family::ipv6 : cache_family::ipv4;
    write_entry(path, name, family, nxdomain, std::string_view(line, static_cast<std::size_t>(length)), add_when::always,
                batch);
}

void cache_store::write_entry(const char* path, const char* name, cache_family family, bool no_address,
                              std::string_view entry, add_when when, cache_batch* batch) {
    if (batch != nullptr) {
        if (collect(path, name, family, no_address, entry, when, *batch)) return;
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
        if (!writes(when, has_entry(index_->records, name, family, no_address))) return;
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
    index_entries_for(file.get(), record_index::names, name, &present);
    if (!writes(when, has_entry(present, name, family, no_address))) return;
    // The descriptor has O_APPEND: the one write lands at the end whatever the read position.
    if (!cache_append_entries(fileno(file.get()), entry)) debug_perror("Could not append to cache file");
}

int cache_find_name(std::FILE* stream, const char* name, char* address, const cache_name_set* hosts, cache_hit* hit,
                    cache_family family) {
    record_index found(hosts, record_index::names);
    index_entries_for(stream, record_index::names, name, &found);
    return answer_name(found, hosts, name, address, hit, family);
}

int cache_find_address(std::FILE* stream, const char* address, char* name) {
    record_index found(nullptr, record_index::addresses);
    index_entries_for(stream, record_index::addresses, address, &found);
    return answer_address(found, address, name);
}

bool cache_winning_lines(std::FILE* stream, const cache_name_set& hosts, std::vector<std::uint32_t>* winners) {
    winners->clear();
    try {
        record_index index(&hosts, record_index::names);
        // Room for what the rest of the file holds, so that nothing is copied or rehashed
        // while it goes in: a record is rarely longer than its line, a line rarely shorter
        // than 24 characters.
        struct stat st {};
        const long at = std::ftell(stream);
        if (at >= 0 && ::fstat(fileno(stream), &st) == 0 && st.st_size > at) {
            const auto rest = static_cast<std::size_t>(st.st_size - at);
            index.reserve(rest + rest / 2);
            index.reserve_names(rest / 24);
        }
        if (!index.add_all(stream)) return false;
        // Marked by ordinal, then listed in order: sorted, each once.
        std::vector<std::uint8_t> answering(index.lines(), 0);
        index.for_each_answering_line([&answering](std::uint32_t line) { answering[line] = 1; });
        for (std::uint32_t line = 0; line < answering.size(); ++line)
            if (answering[line] != 0) winners->push_back(line);
    } catch (const std::bad_alloc&) {
        winners->clear();
        return false;
    }
    return true;
}
