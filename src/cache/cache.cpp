#include "cache/cache.h"
#include "cache/cache_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>

#include "conf/config.h"
#include "base/debug_log.h"
#include "base/resource.h"
#include "base/text.h"
#include "dns/dns_message.h"

namespace {

// "<cache>.old": the cache file path is at most 255 characters.
constexpr std::size_t old_path_size = CONF_TEXT_SIZE + sizeof ".old";

// Bytes of entries a batch collects before it writes them: 64 of the longest.
constexpr std::size_t batch_capacity = 64 * CACHE_LINE_LIMIT;

// The value of a time field: blanks and tabs skipped, an optional sign, then digits up
// to the first other character, taken modulo 2^32 (the age arithmetic is 32-bit).
std::uint32_t time_value(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    return negative ? 0u - value : value;
}

// One entry line "name address time\n" formatted into out; 0 when it would be longer
// than a line may be (no reader could find it again).
int format_entry(std::span<char, CACHE_LINE_SIZE> out, std::string_view name, std::string_view address,
                 std::string_view time_text) {
    const std::size_t length = name.size() + 1 + address.size() + 1 + time_text.size() + 1;
    if (length > static_cast<std::size_t>(CACHE_LINE_LIMIT)) return 0;
    char* p = out.data();
    for (std::string_view part : {name, address, time_text}) {
        if (!part.empty()) std::memcpy(p, part.data(), part.size());
        p += part.size();
        *p++ = ' ';
    }
    p[-1] = '\n';
    return static_cast<int>(length);
}

// The fields of an entry as the purge writes them: the first three, the time text
// without its LF. False for a line that has no such three fields.
bool entry_fields(const cache_entry& e, std::string_view& name, std::string_view& address,
                  std::string_view& time_text) {
    if (e.fields < 3) return false;
    name = e.field[0];
    address = e.field[1];
    time_text = cache_without_lf(e.field[2]);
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

// Appends whole entries (at most batch_capacity bytes) to the file open on fd (O_APPEND)
// in one write. A last line without LF is first completed when it has three fields or cut
// off when it has fewer (it can only be a torn append then). A failed or short write is
// undone by cutting the file back, so a full disk never leaves part of a line behind.
bool append_entries(int fd, std::string_view entries) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    off_t size = st.st_size;
    static char buffer[1 + batch_capacity];
    if (entries.size() > batch_capacity) return false;
    std::size_t prefix = 0;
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
            if (fields >= 3 || over_long) {
                buffer[prefix++] = '\n';
            } else {
                const off_t cut = lf == std::string_view::npos ? size - want : size - want + static_cast<off_t>(lf) + 1;
                if (::ftruncate(fd, cut) != 0) return false;
                size = cut;
            }
        }
    }
    std::memcpy(buffer + prefix, entries.data(), entries.size());
    if (write_all(fd, buffer, prefix + entries.size())) return true;
    const int saved = errno;  // the write's error is the one worth reporting
    [[maybe_unused]] const int undone = ::ftruncate(fd, size);
    errno = saved;
    return false;
}

// Appends whole entries to the file open on fd (O_APPEND) whose size is known to be size
// and whose last byte is an LF (or which is empty), in one write; a failed or short write
// is undone by cutting the file back.
bool append_after_clean_end(int fd, off_t size, std::string_view entries) {
    if (write_all(fd, entries.data(), entries.size())) return true;
    const int saved = errno;  // the write's error is the one worth reporting
    [[maybe_unused]] const int undone = ::ftruncate(fd, size);
    errno = saved;
    return false;
}

// Makes the directory entries of path's directory durable (a rename or a new file).
void sync_directory_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    char dir[CONF_TEXT_SIZE];
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else if (slash == path) {
        std::strcpy(dir, "/");
    } else {
        if (!copy_text_exact(dir, std::string_view(path, static_cast<std::size_t>(slash - path)))) return;
    }
    unique_fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Looks for an entry with exactly these three fields in old, starting at *resume and
// wrapping round to the start; on a find, *resume becomes the position after it. The
// partial file of an interrupted purge holds the kept entries in the order of .old, so
// the search from the last find is short for them.
bool entry_present(std::FILE* old, long* resume, std::string_view name, std::string_view address,
                   std::string_view time_text) {
    cache_entry e;
    std::string_view n, a, t;
    for (int pass = 0; pass < 2; ++pass) {
        const long start = pass == 0 ? *resume : 0;
        if (std::fseek(old, start, SEEK_SET) != 0) return false;
        while (cache_read_entry(old, &e)) {
            if (entry_fields(e, n, a, t) && n == name && a == address && t == time_text) {
                *resume = std::ftell(old);
                return true;
            }
            if (pass == 1 && std::ftell(old) >= *resume) break;
        }
        if (*resume == 0) break;
    }
    return false;
}

// The merge of an interrupted purge: every entry of the cache file (a partial rewrite,
// perhaps with later appends) that does not already stand in old_path is appended to
// it, and old_path is fsynced. Returns old_path open for reading at its start, or null
// after logging why (the purge must not go on then: the cache file still holds entries
// that are nowhere else).
file_ptr merge_interrupted(const char* path, const char* old_path) {
    file_ptr old{std::fopen(old_path, "a+")};
    if (!old) {
        debug_perror("Could not open old cache file");
        return nullptr;
    }
    file_ptr partial{std::fopen(path, "r")};
    if (partial) {
        const int fd = fileno(old.get());
        long resume = 0;
        cache_entry e;
        std::string_view name, address, time_text;
        char line[CACHE_LINE_SIZE];
        while (cache_read_entry(partial.get(), &e)) {
            if (!entry_fields(e, name, address, time_text)) continue;
            const int length = format_entry(line, name, address, time_text);
            if (length == 0 || entry_present(old.get(), &resume, name, address, time_text)) continue;
            if (!append_entries(fd, std::string_view(line, static_cast<std::size_t>(length)))) {
                debug_perror("Could not merge cache file");
                return nullptr;
            }
        }
        if (::fsync(fd) != 0) {
            debug_perror("Could not merge cache file");
            return nullptr;
        }
    }
    std::rewind(old.get());
    return old;
}

// Copies the entries of old that are younger than purge_time into out.
void copy_young_entries(std::FILE* old, std::FILE* out, std::int32_t purge_time) {
    const auto limit = static_cast<std::uint32_t>(purge_time);
    cache_entry e;
    std::string_view name, address, time_text;
    char line[CACHE_LINE_SIZE];
    while (cache_read_entry(old, &e)) {
        if (!entry_fields(e, name, address, time_text)) continue;
        const auto now = static_cast<std::uint32_t>(std::time(nullptr));
        const std::uint32_t age = now - time_value(time_text);
        if (age >= limit) continue;
        const int length = format_entry(line, name, address, time_text);
        if (length > 0) std::fwrite(line, 1, static_cast<std::size_t>(length), out);
    }
}

// The lookup by address as a plain scan of the open stream from its position on.
int scan_for_address(std::FILE* in, const char* address, char* name) {
    const std::string_view wanted(address);
    cache_entry e;
    while (cache_read_entry(in, &e)) {
        if (e.fields < 2 || !ascii_iequal(cache_without_lf(e.field[1]), wanted)) continue;
        // A name field with a zero byte in it cannot be handed on as text.
        if (std::memchr(e.field[0].data(), '\0', e.field[0].size()) != nullptr) continue;
        if (copy_text_exact(std::span<char>(name, DNS_NAME_SIZE), e.field[0])) return 1;
    }
    return 0;
}

// The open batch: whether the index was checked against the file in it, and the appends
// collected for their one write.
struct cache_batch {
    bool open = false;
    bool checked = false;
    cache_index_state state = CACHE_INDEX_NO_FILE;
    char path[CONF_TEXT_SIZE] = "";  // the cache file checked, which the appends go to
    std::size_t used = 0;
    char entries[batch_capacity];
};
cache_batch batch;

// Forgets the index: the next operation, in the batch or not, reads the file again.
void forget_index() {
    cache_index_drop();
    batch.checked = false;
}

// Writes the collected appends to the batch's file in one write. The index keeps them
// when the file was exactly the indexed one with a clean end; otherwise the torn tail is
// handled as by every append and the index is read again by the next operation.
void write_batch() {
    if (batch.used == 0) return;
    const std::string_view entries(batch.entries, batch.used);
    batch.used = 0;
    unique_fd fd(::open(batch.path, O_RDWR | O_APPEND | O_CREAT, 0666));
    if (fd.get() < 0) {
        debug_log("Could not open cache file '%s' for writing", batch.path);
        forget_index();
        return;
    }
    off_t size = 0;
    if (cache_index_clean_end(&size) && cache_index_matches(fd.get())) {
        if (!append_after_clean_end(fd.get(), size, entries)) {
            debug_perror("Could not append to cache file");  // the file was cut back
            forget_index();
        } else if (!cache_index_settle(fd.get(), size + static_cast<off_t>(entries.size()))) {
            batch.checked = false;
        }
        return;
    }
    if (!append_entries(fd.get(), entries)) debug_perror("Could not append to cache file");
    forget_index();
}

// The index checked against the cache file: at every call outside a batch; inside one at
// its first operation, and again only after something dropped the index or the path of
// the cache file changed (the collected appends then go to the file they were checked
// against first).
cache_index_state checked_index() {
    if (!batch.open) return cache_index_sync(config.cache_file);
    if (batch.checked && std::strcmp(batch.path, config.cache_file) == 0) return batch.state;
    write_batch();
    std::memcpy(batch.path, config.cache_file, sizeof batch.path);
    batch.state = cache_index_sync(batch.path);
    batch.checked = true;
    return batch.state;
}

// Takes entry (for name) into the open batch, or finds name present. False when the batch
// cannot take it (the file is not indexed, the index cannot hold the line, the write of a
// full buffer failed): the caller appends at once.
bool collect(const char* name, std::string_view entry) {
    if (checked_index() != CACHE_INDEX_READY) return false;
    if (cache_index_find_name(name, nullptr)) return true;
    if (batch.used + entry.size() > sizeof batch.entries) {
        write_batch();
        if (!batch.checked) return false;
    }
    if (!cache_index_add(entry)) {
        // The lines collected so far are still to be written; the index is gone.
        write_batch();
        batch.checked = false;
        return false;
    }
    std::memcpy(batch.entries + batch.used, entry.data(), entry.size());
    batch.used += entry.size();
    return true;
}

}  // namespace

void cache_batch_begin() {
    write_batch();
    batch.open = true;
    batch.checked = false;
}

void cache_batch_end() {
    write_batch();
    batch.open = false;
    batch.checked = false;
}

bool cache_read_line(std::FILE* in, cache_line* line) {
    for (;;) {
        int length = 0;
        int c = 0;
        bool any = false;
        while ((c = getc_unlocked(in)) != EOF) {
            any = true;
            if (c == '\r') {
                const int next = getc_unlocked(in);
                if (next == '\n')
                    c = '\n';
                else if (next != EOF)
                    ungetc(next, in);
            }
            if (length == CACHE_LINE_LIMIT) break;  // one character more than a line holds
            line->text[length++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        if (!any) return false;
        if (length == CACHE_LINE_LIMIT && c != EOF && line->text[length - 1] != '\n') {
            // Over-long: consume the rest of it and pass it over.
            while (c != '\n' && c != EOF) c = getc_unlocked(in);
            if (c == EOF) return false;
            continue;
        }
        line->length = length;
        line->complete = length > 0 && line->text[length - 1] == '\n';
        line->text[length] = '\0';
        return true;
    }
}

std::string_view cache_next_field(std::string_view* rest, bool tabs) {
    auto separator = [tabs](char c) { return c == ' ' || (tabs && c == '\t'); };
    std::size_t begin = 0;
    while (begin < rest->size() && separator((*rest)[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest->size() && !separator((*rest)[end])) ++end;
    const std::string_view field = rest->substr(begin, end - begin);
    rest->remove_prefix(end);
    return field;
}

void cache_split_entry(cache_entry* e) {
    std::string_view rest(e->line.text, static_cast<std::size_t>(e->line.length));
    e->fields = 0;
    for (std::string_view& f : e->field) {
        f = cache_next_field(&rest, false);
        if (f.empty()) break;
        ++e->fields;
    }
    // A line whose last field is the LF alone ("a b \n") has no such field: the LF
    // is not a field of its own for any reader.
    if (e->fields > 0 && e->field[e->fields - 1] == "\n") --e->fields;
}

bool cache_read_entry(std::FILE* in, cache_entry* e) {
    while (cache_read_line(in, &e->line)) {
        cache_split_entry(e);
        if (!e->line.complete && e->fields < 3) continue;
        return true;
    }
    return false;
}

int cache_find_name(std::FILE* stream, const char* name, char* address) {
    address[0] = '\0';
    std::rewind(stream);
    const std::string_view wanted(name);
    cache_entry e;
    while (cache_read_entry(stream, &e)) {
        // A name field that still carries the LF (a line holding only a name) never equals.
        if (e.fields < 1 || e.field[0].back() == '\n' || !ascii_iequal(e.field[0], wanted)) continue;
        std::string_view run = e.fields >= 2 ? e.field[1] : std::string_view{};
        std::size_t n = 0;
        while (n < run.size() && cache_in_address_run(run[n])) ++n;
        // A run that does not fit cannot be an address the daemon could serve.
        if (!copy_text_exact(std::span<char>(address, DNS_IP_SIZE), run.substr(0, n))) continue;
        return 1;
    }
    return 0;
}

int cache_lookup_name(const char* name, char* ip) {
    if (debug_log_active()) debug_log("cache_lookup_name(%s)\n", escaped_name(name).c_str());
    switch (checked_index()) {
        case CACHE_INDEX_NO_FILE: return 0;
        case CACHE_INDEX_SCAN: {
            file_ptr in{std::fopen(config.cache_file, "r")};
            if (!in) return 0;
            return cache_find_name(in.get(), name, ip);
        }
        case CACHE_INDEX_READY: break;
    }
    std::string_view run;
    if (!cache_index_find_name(name, &run)) {
        ip[0] = '\0';
        return 0;
    }
    return copy_text_exact(std::span<char>(ip, DNS_IP_SIZE), run) ? 1 : 0;
}

int cache_lookup_ip(const char* address, char* name) {
    if (address[0] == '\0') return 0;
    name[0] = '\0';
    switch (checked_index()) {
        case CACHE_INDEX_NO_FILE: return 0;
        case CACHE_INDEX_SCAN: {
            file_ptr in{std::fopen(config.cache_file, "r")};
            return in ? scan_for_address(in.get(), address, name) : 0;
        }
        case CACHE_INDEX_READY: break;
    }
    std::string_view found;
    if (!cache_index_find_ip(address, &found)) return 0;
    return copy_text_exact(std::span<char>(name, DNS_NAME_SIZE), found) ? 1 : 0;
}

void cache_name_append(const char* name, const char* ip) {
    auto carriable = [](std::string_view text) {
        if (text.empty()) return false;
        for (char c : text)
            if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return false;
        return true;
    };
    if (!carriable(name) || !carriable(ip)) {
        debug_log("Not caching: name or address is empty or holds a space or control character: %s %s\n",
                  escaped_name(name).c_str(), escaped_name(ip).c_str());
        return;
    }
    char time_text[24];
    std::snprintf(time_text, sizeof time_text, "%ld", static_cast<long>(std::time(nullptr)));
    char line[CACHE_LINE_SIZE];
    const int length = format_entry(line, name, ip, time_text);
    if (length == 0) {
        debug_log("Not caching: the entry would be longer than %d characters: %s\n", CACHE_LINE_LIMIT,
                  escaped_name(name).c_str());
        return;
    }

    const std::string_view entry(line, static_cast<std::size_t>(length));
    if (batch.open) {
        if (collect(name, entry)) return;
        // Appended at once: the file changes behind the batch's check.
        batch.checked = false;
    }

    // Opened as fopen's "a+" opens (read and append, created 0666 less the umask); a
    // stream is made of it only when the index cannot answer.
    unique_fd fd(::open(config.cache_file, O_RDWR | O_APPEND | O_CREAT, 0666));
    if (fd.get() < 0) {
        debug_log("Could not open cache file '%s' for writing", config.cache_file);
        return;
    }
    if (cache_index_sync_fd(fd.get()) == CACHE_INDEX_READY) {
        if (cache_index_find_name(name, nullptr)) return;
        // The file was just checked to be the indexed one: when that ends with an LF,
        // the torn-tail handling has nothing to do and the entry goes out at once.
        off_t size = 0;
        const bool clean = cache_index_clean_end(&size);
        const bool appended = clean ? append_after_clean_end(fd.get(), size, entry) : append_entries(fd.get(), entry);
        if (!appended) debug_perror("Could not append to cache file");  // the file was cut back
        if (appended && clean && cache_index_add(entry))
            cache_index_settle(fd.get(), size + static_cast<off_t>(entry.size()));
        else
            cache_index_drop();
        return;
    }
    file_ptr file{::fdopen(fd.get(), "a+")};
    if (!file) {
        debug_log("Could not open cache file '%s' for writing", config.cache_file);
        return;
    }
    static_cast<void>(fd.release());  // the stream owns it now
    char scratch[CACHE_LINE_SIZE];
    if (cache_find_name(file.get(), name, scratch) != 0) return;
    // "a+" opens with O_APPEND: the one write lands at the end whatever the read position.
    if (!append_entries(fileno(file.get()), entry)) debug_perror("Could not append to cache file");
}

void cache_purge(std::int32_t purge_time) {
    debug_log("enter cache_purge()\n");
    // The collected appends go first, so that the purge sees them; whatever it leaves
    // behind is read afresh by the next operation.
    write_batch();
    forget_index();
    const char* path = config.cache_file;
    char old_path[old_path_size];
    std::snprintf(old_path, sizeof old_path, "%s.old", path);

    file_ptr old;
    if (::access(old_path, F_OK) == 0) {
        debug_log("cache_purge(): '%s' is left from an interrupted purge, taking its entries\n", old_path);
        old = merge_interrupted(path, old_path);
        if (!old) return;
    } else {
        old.reset(std::fopen(path, "r"));
        struct stat st {};
        if (old && ::fstat(fileno(old.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
            // A directory opens for reading but holds no entries; it is never moved.
            old.reset();
            errno = EISDIR;
        }
        if (old) {
            // The open stream goes on reading the moved file.
            if (std::rename(path, old_path) != 0) {
                debug_perror("Could not move cache file");
                return;
            }
        } else {
            debug_perror("Could not open old cache file");
        }
    }

    file_ptr out{std::fopen(path, "w")};
    if (!out) {
        const int saved = errno;
        // Back into place, so that the entries are not left in .old alone.
        if (old) {
            old.reset();
            std::rename(old_path, path);
        }
        errno = saved;
        debug_perror("Could not open new cache file");
        return;
    }

    cache_add_hosts_entreies(out.get());
    if (old) {
        copy_young_entries(old.get(), out.get(), purge_time);
        // .old goes only once the new file is known to be on the disk whole.
        const bool written = !std::ferror(out.get()) && std::fflush(out.get()) == 0 && ::fsync(fileno(out.get())) == 0;
        if (!written) {
            const int saved = errno;
            old.reset();
            out.reset();
            std::rename(old_path, path);
            errno = saved;
            debug_perror("Could not write new cache file");
            return;
        }
        sync_directory_of(path);
        old.reset();
        std::remove(old_path);
    }
}

void cache_add_hosts_entreies(std::FILE* out) {
    debug_log("cache_add_hosts_entreies()\n");
    file_ptr hosts{std::fopen(config.hosts_file, "r")};
    if (!hosts) {
        debug_perror("can not open 'hosts'-file ");
        return;
    }
    cache_line line;
    char entry[CACHE_LINE_SIZE];
    while (cache_read_line(hosts.get(), &line)) {
        std::string_view rest = cache_without_lf(std::string_view(line.text, static_cast<std::size_t>(line.length)));
        const std::string_view address = cache_next_field(&rest, true);
        if (address.empty() || address.front() == '#') continue;
        for (std::string_view host = cache_next_field(&rest, true); !host.empty() && host.front() != '#';
             host = cache_next_field(&rest, true)) {
            const int length = format_entry(entry, host, address, "0");
            if (length > 0) std::fwrite(entry, 1, static_cast<std::size_t>(length), out);
        }
    }
    debug_log("cache_add_hosts_entreies(): done\n");
}
