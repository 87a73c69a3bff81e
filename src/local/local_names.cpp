// Watching the lease and deny files, and the loader thread of the deny list.
#include "local/local_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstring>

#include "base/debug_log.h"
#include "base/regular_file.h"
#include "base/resource.h"
#include "base/system_log.h"
#include "base/text.h"

namespace {

// Seconds are widened to 64 bits before the multiplication: 5 s and 7 ns give 5000000007. The
// change time is kept beside the modification time because a program can set the latter back, but
// not the former.
file_identity identity_of(const struct stat& st) {
    file_identity id;
    id.present = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
}

// Names logged as invalid lease names at most: beyond, one line says more were skipped.
constexpr std::size_t LOGGED_INVALID_MAX = 256;

}  // namespace

std::int64_t local_wall_ns() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A missing file, an empty path and anything but a regular file all give the same absent identity,
// so going from one to another is no change to a watch.
file_identity local_identity(const char* path) noexcept {
    struct stat st {};
    if (path == nullptr || path[0] == '\0' || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return identity_of(st);
}

bool file_watch::due(const char* path, std::int64_t now_ns) {
    const file_identity now = local_identity(path);
    // A fresh watch is due even when the file is absent, so that the caller gets to drop what an
    // earlier path gave. It stays due until done() is called.
    if (fresh_) {
        seen_ = now;
        return true;
    }
    if (now == read_) {
        seen_ = now;
        return false;
    }
    // Changed since it was read: whole once it stayed so for a check, or once its last
    // change is a second old.
    const bool settled = now == seen_ || !now.present || now_ns - now.mtime_ns >= 1'000'000'000;
    // Stored only after the comparison above, which needs the previous check's identity. A file
    // written at 10.2 s and checked at 10.5 s is not settled; at 11.5 s, unchanged, it is.
    seen_ = now;
    return settled;
}

bool local_read_file(const char* path, std::string* text, const char** why, file_identity* identity) {
    text->clear();
    const unique_fd fd = open_regular(path, O_RDONLY, 0, why);
    if (fd.get() < 0) return false;
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // The unsigned cast makes a negative size fail this test as well.
    if (static_cast<std::uintmax_t>(before.st_size) > LOCAL_FILE_LIMIT) {
        *why = "larger than 1 GiB";
        return false;
    }
    text->reserve(static_cast<std::size_t>(before.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *why = std::strerror(errno);
            return false;
        }
        text->append(buf, static_cast<std::size_t>(n));
        // The size is tested again here because the file may grow after the first fstat.
        if (text->size() > LOCAL_FILE_LIMIT) {
            *why = "larger than 1 GiB";
            return false;
        }
    }
    struct stat after {};
    // A writer at work between the two fstat calls shows as a different identity, and the text may
    // then mix old and new content. Callers compare this exact reason text to choose a retry, so
    // it must stay the same in all places.
    if (::fstat(fd.get(), &after) != 0 || !(identity_of(before) == identity_of(after))) {
        *why = "changed while read";
        return false;
    }
    if (identity) *identity = identity_of(after);
    return true;
}

local_names::~local_names() {
    // The loader uses this object's members, so it must end before they go; destroying a thread
    // that is still joinable would also terminate the process.
    if (loader_.joinable()) loader_.join();
}

void local_names::set_paths(const char* lease_path, const char* deny_path, const char* domain, bool deny_named) {
    deny_named_ = deny_named;
    lease_path_ = lease_path ? lease_path : "";
    deny_path_ = deny_path ? deny_path : "";
    std::string_view d = domain ? domain : "";
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    // Dots are stripped and letters folded once here, so ".LAN." becomes "lan"; the suffix
    // arithmetic in local_only and under_domain counts on no dots at the ends.
    domain_ = local_folded(d);
    // Both watches become fresh, so the due() calls that follow return true even for unchanged
    // paths, and a reload reads everything again.
    lease_watch_.reset();
    deny_watch_.reset();
    logged_invalid_.clear();
    lease_missing_logged_ = false;
}

void local_names::start(const char* lease_path, const char* deny_path, const char* domain, std::int64_t now_ns,
                        bool deny_named) {
    set_paths(lease_path, deny_path, domain, deny_named);
    last_check_ns_ = now_ns;
    read_leases(now_ns);
    if (deny_watch_.due(deny_path_.c_str(), now_ns)) read_deny_now();
}

void local_names::reload(const char* lease_path, const char* deny_path, const char* domain, std::int64_t now_ns,
                         bool deny_named) {
    set_paths(lease_path, deny_path, domain, deny_named);
    last_check_ns_ = now_ns;
    read_leases(now_ns);
    // The call to due() also records the identity that done() later takes as the one read, so it
    // is needed although the watch was just reset. The old list goes on blocking until collect()
    // takes the new one.
    if (deny_watch_.due(deny_path_.c_str(), now_ns)) start_loader();
}

void local_names::read_hosts(const char* path, bool log_failure) {
    if (!hosts_.read(path) && log_failure) debug_perror("can not open 'hosts'-file ");
}

void local_names::read_leases(std::int64_t now_ns) {
    if (!lease_watch_.due(lease_path_.c_str(), now_ns)) return;
    // Marked as read before reading, with the identity due() saw: if the file changes after that,
    // the next check sees a difference and reads it again.
    lease_watch_.done();
    if (lease_path_.empty()) {
        leases_.assign({}, domain_);
        return;
    }
    std::string text;
    const char* why = "";
    file_identity id;
    if (!local_read_file(lease_path_.c_str(), &text, &why, &id)) {
        // A file caught in the middle of a write leaves the present leases in force; other
        // failures empty the table.
        if (std::string_view{why} == "changed while read") {
            lease_watch_.reset();  // read again at the next check
            return;
        }
        // The DHCP server may not have written it yet: said once until it is there.
        if (!lease_missing_logged_)
            system_log(LOG_NOTICE, "dhcp_lease_file %s: %s: no leases", lease_path_.c_str(), why);
        lease_missing_logged_ = true;
        leases_.assign({}, domain_);
        return;
    }
    lease_missing_logged_ = false;
    lease_read got = local_read_leases(text, now_ns / 1'000'000'000);
    for (const std::string& name : got.invalid) {
        // The set holds each name once, so a bad name is logged once per set_paths. The first 256
        // get a line each, the 257th brings the closing line, and later ones are passed over.
        if (logged_invalid_.size() > LOGGED_INVALID_MAX || !logged_invalid_.insert(name).second) continue;
        if (logged_invalid_.size() > LOGGED_INVALID_MAX)
            system_log(LOG_WARNING, "dhcp_lease_file %s: more leases without a valid host name, not logged",
                       lease_path_.c_str());
        else
            system_log(LOG_WARNING, "dhcp_lease_file %s: lease host name \"%s\" is no valid DNS name: skipped",
                       lease_path_.c_str(), escaped_name(name).c_str());
    }
    const std::size_t before = leases_.size();
    leases_.assign(std::move(got.leases), domain_);
    if (debug_log_active() || leases_.size() != before)
        debug_log("dhcp_lease_file %s: %zu leases (%s)\n", lease_path_.c_str(), leases_.size(),
                  lease_format_name(got.format));
}

namespace {

// Reads and builds the deny list at path; *why empty when it was read.
std::unique_ptr<deny_list::load> load_deny(const std::string& path, std::string* why) {
    std::string text;
    const char* reason = "";
    if (!local_read_file(path.c_str(), &text, &reason)) {
        *why = reason;
        return nullptr;
    }
    why->clear();
    return std::make_unique<deny_list::load>(deny_list::read(text));
}

}  // namespace

// Puts a load's outcome in force. A file that changed while read keeps the old list and is tried
// again; another failure drops the list and marks the file as read, so it is not tried again until
// its identity changes.
void local_names::take(std::unique_ptr<deny_list::load> load, bool failed, const std::string& why) {
    if (failed) {
        if (why == "changed while read") {
            deny_watch_.reset();
            return;
        }
        deny_watch_.done();
        deny_.reset();
        if (!deny_named_ && why == std::strerror(ENOENT))
            debug_log("deny_file %s: %s: nothing is blocked\n", deny_path_.c_str(), why.c_str());
        else
            system_log(LOG_WARNING, "deny_file %s: %s: nothing is blocked", deny_path_.c_str(), why.c_str());
        return;
    }
    deny_watch_.done();
    deny_ = std::make_unique<deny_list>(std::move(load->list));
    // Only the list was moved out of the load, so its counters can still be read here.
    if (load->invalid_lines > 0)
        system_log(LOG_WARNING, "deny_file %s: %zu invalid lines skipped (the first: line %zu)", deny_path_.c_str(),
                   load->invalid_lines, load->first_invalid);
    system_log(LOG_NOTICE, "deny_file %s: %zu names blocked", deny_path_.c_str(), deny_->size());
}

void local_names::read_deny_now() {
    // With no path the list goes at once. The watch has the absent identity as read, and an empty
    // path keeps giving that one, so no further read comes due.
    if (deny_path_.empty()) {
        deny_watch_.done();
        deny_.reset();
        return;
    }
    std::string why;
    std::unique_ptr<deny_list::load> load = load_deny(deny_path_, &why);
    take(std::move(load), load == nullptr, why);
}

void local_names::start_loader() {
    // One loader runs at a time. A request during a load is only noted, and collect() then makes
    // the watch fresh so that the file, or a new path, is read afterwards.
    if (loading_) {
        again_ = true;
        return;
    }
    if (deny_path_.empty()) {
        read_deny_now();
        return;
    }
    if (loader_.joinable()) loader_.join();
    loading_ = true;
    // Cleared before the thread exists; a value left from the previous load would let collect()
    // take this one as finished too early.
    finished_ = false;
    // The loader takes no signal: the hang-up and statistics signals must interrupt the
    // serving thread's wait. It inherits the mask in force while it is made.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    // The path is copied into the thread because a reload may change deny_path_ while the file is
    // being read.
    loader_ = std::thread([this, path = deny_path_] {
        std::string why;
        std::unique_ptr<deny_list::load> load = load_deny(path, &why);
        {
            const std::lock_guard<std::mutex> hold{lock_};
            done_ = std::move(load);
            done_why_ = std::move(why);
        }
        // Set last, after the result is stored, so that whoever sees it true finds the result in
        // place and has next to nothing to wait for in join().
        finished_ = true;
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool local_names::collect() {
    if (!loading_ || !finished_) return false;
    if (loader_.joinable()) loader_.join();
    loading_ = false;
    std::unique_ptr<deny_list::load> load;
    std::string why;
    {
        const std::lock_guard<std::mutex> hold{lock_};
        load = std::move(done_);
        why = std::move(done_why_);
    }
    // Noted before the move, which leaves load null.
    const bool failed = load == nullptr;
    take(std::move(load), failed, why);
    // The result just taken may come from an older path or content. It serves until the next load,
    // which the fresh watch brings about in check().
    if (again_) {
        again_ = false;
        deny_watch_.reset();
    }
    return true;
}

void local_names::wait_loaded() {
    // One pass is enough: after the join finished_ is true, so collect() clears loading_. It
    // starts no new load itself; one asked for meanwhile waits for check().
    while (loading_) {
        if (loader_.joinable()) loader_.join();
        collect();
    }
}

void local_names::check(std::int64_t now_ns) {
    // Comes before the time limit, so a finished list is taken at any call, not just once a
    // second.
    collect();
    // The second condition lets a clock that was set back through: after a check at 100 s, 100.4 s
    // returns here, but 50 s goes on, where the first test alone would stop checks until the clock
    // caught up.
    if (now_ns - last_check_ns_ < 1'000'000'000 && now_ns >= last_check_ns_) return;
    last_check_ns_ = now_ns;
    read_leases(now_ns);
    // While a load runs due() is not asked, since it would move the seen identity past the one the
    // loader started from, and done() would then mark a change as read that was not.
    if (!loading_ && deny_watch_.due(deny_path_.c_str(), now_ns)) start_loader();
}

bool local_names::local_only(std::string_view name) const noexcept {
    if (domain_.empty() || name.empty()) return false;
    if (name.find('.') == std::string_view::npos) return true;
    if (name.size() == domain_.size()) return ascii_iequal(name, domain_);
    // The dot before the suffix keeps the match on whole labels. With the domain "lan",
    // "printer.lan" has its dot at index 7 and matches; "a.wlan" has a "w" at index 2 and does
    // not.
    return name.size() > domain_.size() && name[name.size() - domain_.size() - 1] == '.' &&
           ascii_iequal(name.substr(name.size() - domain_.size()), domain_);
}

std::string_view local_names::under_domain(std::string_view name) const noexcept {
    // The name must be longer than the domain and its dot, so the label is never empty and the
    // subtraction below cannot wrap.
    if (domain_.empty() || name.size() <= domain_.size() + 1) return {};
    const std::size_t cut = name.size() - domain_.size() - 1;
    if (name[cut] != '.' || !ascii_iequal(name.substr(cut + 1), domain_)) return {};
    const std::string_view label = name.substr(0, cut);
    // The label is a view into name and lives no longer than it. With the domain "lan",
    // "printer.lan" gives "printer", while "a.printer.lan" gives nothing, as "a.printer" still
    // holds a dot.
    return label.find('.') == std::string_view::npos ? label : std::string_view{};
}
