#include "cache/cache_purge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_log.h"
#include "base/net_address.h"
#include "base/regular_file.h"
#include "base/resource.h"
#include "base/text.h"
#include "dns/dns_message.h"

namespace {

// "<cache>.old" of a cache path of at most CACHE_PATH_SIZE - 1 characters.
constexpr std::size_t old_path_size = CACHE_PATH_SIZE + sizeof ".old";

bool same_fields(const cache_fields& a, const cache_fields& b) {
    return a.name == b.name && a.address == b.address && a.time_text == b.time_text && a.ttl_text == b.ttl_text &&
           a.rest == b.rest;
}

// Makes the directory entries of path's directory durable (a rename or a new file).
void sync_directory_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    char dir[CACHE_PATH_SIZE];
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

// Looks for an entry with exactly the three fields of wanted in old, starting at *resume
// and wrapping round to the start; on a find, *resume becomes the position after it. The
// partial file of an interrupted purge holds the kept entries in the order of .old, so
// the search from the last find is short for them.
bool entry_present(std::FILE* old, long* resume, const cache_fields& wanted) {
    cache_entry e;
    cache_fields f;
    for (int pass = 0; pass < 2; ++pass) {
        const long start = pass == 0 ? *resume : 0;
        if (std::fseek(old, start, SEEK_SET) != 0) return false;
        while (cache_read_entry(old, &e)) {
            if (cache_entry_fields(e, &f) && same_fields(f, wanted)) {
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
    file_ptr old{fopen_regular(old_path, "a+")};
    if (!old) {
        debug_perror("Could not open old cache file");
        return nullptr;
    }
    file_ptr partial{fopen_regular(path, "r")};
    if (partial) {
        const int fd = fileno(old.get());
        long resume = 0;
        cache_entry e;
        cache_fields f;
        char line[CACHE_LINE_SIZE];
        while (cache_read_entry(partial.get(), &e)) {
            // A last line without LF was cut by the kill: the purge and the appends write
            // whole lines. Merged, it would stand behind the whole line in .old and replace it.
            if (!e.line.complete || !cache_entry_fields(e, &f)) continue;
            const int length = cache_format_entry(line, f);
            if (length == 0 || entry_present(old.get(), &resume, f)) continue;
            if (!cache_append_entries(fd, std::string_view(line, static_cast<std::size_t>(length)))) {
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

// The time of an entry stamped at time, moved by step when it was stamped before the step
// and still fresh then (older entries are not worth keeping anyway; a hosts entry's 0 is
// never moved).
std::uint32_t moved_time(std::uint32_t time, std::int32_t purge_time, const cache_clock_step* step) {
    if (step == nullptr) return time;
    const std::uint32_t before = step->before - time;
    if (static_cast<std::int32_t>(before) < 0 || before >= static_cast<std::uint32_t>(purge_time)) return time;
    return time + static_cast<std::uint32_t>(step->delta);
}

// Copies into out the entries of old (read from its current position) that answer for
// their names and are younger than purge_time, or stamped in the future (a wall clock
// that was set back, or not set yet: their age is unknown, so they are kept). "-" lines
// end their names here, and the lines of the hosts names go (the import wrote theirs).
// When the lines that answer cannot be found (no memory), every young entry is copied.
void copy_young_entries(std::FILE* old, std::FILE* out, std::int32_t purge_time, std::int64_t now,
                        const cache_name_set& hosts, const cache_clock_step* step) {
    const auto limit = static_cast<std::uint32_t>(purge_time);
    const long start = std::ftell(old);
    std::vector<std::uint32_t> winners;
    const bool only_winners = start >= 0 && cache_winning_lines(old, hosts, &winners) &&
                              std::fseek(old, start, SEEK_SET) == 0;
    if (!only_winners && start >= 0) std::fseek(old, start, SEEK_SET);
    cache_entry e;
    cache_fields f;
    char line[CACHE_LINE_SIZE];
    char time_text[16];
    auto next_winner = winners.begin();  // the ordinals come in order: the next one to keep
    for (std::uint32_t ordinal = 0; cache_read_entry(old, &e); ++ordinal) {
        const bool winner = next_winner != winners.end() && *next_winner == ordinal;
        if (winner) ++next_winner;
        if (!cache_entry_fields(e, &f)) continue;
        if (only_winners && !winner) continue;
        // The import has just written the hosts names' entries.
        if (f.address == CACHE_NO_ADDRESS || hosts.contains(f.name)) continue;
        const std::uint32_t stamped = cache_time_value(f.time_text);
        const std::uint32_t time = moved_time(stamped, purge_time, step);
        const std::uint32_t age = static_cast<std::uint32_t>(now) - time;
        if (static_cast<std::int32_t>(age) >= 0 && age >= limit) continue;
        // A fourth field that is no TTL is not carried on; a negative or typed entry needs one.
        const std::uint16_t type = cache_type_of(f.address);
        const bool typed = type != 0 && type != DNS_TYPE_A && type != DNS_TYPE_AAAA;
        const bool negative = ascii_iequal(f.address, CACHE_NODATA) || ascii_iequal(f.address, CACHE_NXDOMAIN);
        if (cache_ttl_value(f.ttl_text) == 0) {
            if (negative || typed) continue;
            f.ttl_text = {};
        }
        // Only negative lines (their type, their SOA) and typed lines (their RDATA) have
        // fields after the TTL: anything after the TTL of an address line is not carried on.
        if (!negative && !typed) f.rest = {};
        // A time moved by a clock step, or one written by hand with more than its sign and
        // digits ("1766000002x"), is written as the value that every reader takes from it.
        std::string_view digits = f.time_text;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        if (time != stamped || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            std::snprintf(time_text, sizeof time_text, "%u", static_cast<unsigned>(time));
            f.time_text = time_text;
        }
        const int length = cache_format_entry(line, f);
        if (length > 0) std::fwrite(line, 1, static_cast<std::size_t>(length), out);
    }
}

}  // namespace

void cache_purge(cache_store& store, const char* path, const char* hosts_path, std::int32_t purge_time,
                 cache_batch* batch, const cache_clock_step* step) {
    debug_log("enter cache_purge()\n");
    // The collected appends go first, so that the purge sees them; whatever it leaves
    // behind is read afresh by the next operation.
    if (batch != nullptr) store.end(*batch);
    store.forget();
    char old_path[old_path_size];
    std::snprintf(old_path, sizeof old_path, "%s.old", path);

    file_ptr old;
    if (::access(old_path, F_OK) == 0) {
        debug_log("cache_purge(): '%s' is left from an interrupted purge, taking its entries\n", old_path);
        old = merge_interrupted(path, old_path);
        if (!old) return;
    } else {
        // A directory, FIFO or device does not count as a cache file, and is never moved.
        old = fopen_regular(path, "r");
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

    file_ptr out{fopen_regular(path, "w")};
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

    std::vector<std::string> hosts_names;
    cache_add_hosts_entries(hosts_path, out.get(), &hosts_names);
    store.set_hosts_names(std::move(hosts_names));
    if (old) {
        copy_young_entries(old.get(), out.get(), purge_time, store.clock().wall_seconds(), store.hosts_names(), step);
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

void cache_add_hosts_entries(const char* hosts_path, std::FILE* out, std::vector<std::string>* names) {
    debug_log("cache_add_hosts_entreies()\n");
    file_ptr hosts{fopen_regular(hosts_path, "r")};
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
        // Only an address gives entries: "-" would read as the cache's "no entry" line, a
        // name or a typo as an address no client can use.
        if (!cache_text_carriable(address) || !ip_address_text(address)) {
            if (debug_log_active())
                debug_log("hosts file: \"%s\" is not an address, line skipped\n",
                          escaped_name(address).c_str());
            continue;
        }
        for (std::string_view field = cache_next_field(&rest, true); !field.empty() && field.front() != '#';
             field = cache_next_field(&rest, true)) {
            // "printer.lan." is printer.lan: written without its final dot.
            const std::string_view host = cache_absolute_name(field);
            // A name with a control byte (a NUL among them), or longer than any name a
            // question carries, is no name a client can ask.
            if (!cache_text_carriable(host) || host.size() >= static_cast<std::size_t>(DNS_NAME_SIZE)) continue;
            const int length = cache_format_entry(entry, {host, address, "0"});
            if (length > 0) {
                std::fwrite(entry, 1, static_cast<std::size_t>(length), out);
                if (names != nullptr) names->emplace_back(host);
            }
        }
    }
    debug_log("cache_add_hosts_entreies(): done\n");
}
