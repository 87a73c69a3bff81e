// The names this machine answers for itself: the LAN's machines as the DHCP server's lease
// file names them, and the names a deny list blocks. Both come from files the daemon
// watches; nothing here touches a socket.
//
// Leases. The lease file of ISC dhcpd (lease blocks), of dnsmasq (one lease per line, IPv4
// and, after its "duid" line, IPv6) or of Kea (the CSV memfile, IPv4 or IPv6), told apart
// by content. A lease counts while it is active (ISC "binding state active", Kea state 0,
// every dnsmasq line) and unexpired, and gives its host name an address (A or AAAA) and
// its address the name (PTR), for the time it has left (at most LOCAL_TTL_MAX seconds).
// Later lines of the same file replace earlier ones for the same address (ISC and Kea
// append renewals); of several leases for one name, the one that lasts longest answers.
//
// Blocked names. A deny file lists names in the formats of the public lists: hosts lines
// ("0.0.0.0 ads.example", "127.0.0.1 a b"), one name per line, "||name^" lines; '#' starts
// a comment anywhere, blank lines and CR LF line ends are fine. A listed name blocks
// itself and every name under it; names compare with A-Z folded.
//
// The list is built for size: the names (folded) lie one after another in one arena, each
// behind its length byte, and an open-addressing table of 8-byte slots (arena offset, 32
// bits of the hash) at most 3/4 full finds them. The hash of a name is taken from its last
// byte towards its first, so one pass over a question's name gives the hash of each of its
// parent names at the label boundaries, and the check costs one probe per label. In front
// of the table a filter of at least 8 bits per name (two bits set per name) answers most
// probes for names not listed from a megabyte that stays in the processor's cache, so that
// the hit path rarely reaches the table.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "cache/cache_store.h"

// The longest TTL of an answer from a lease (its remaining time otherwise).
inline constexpr std::uint32_t LOCAL_TTL_MAX = 300;
// The TTL of a blocked name's answer.
inline constexpr std::uint32_t LOCAL_BLOCKED_TTL = 60;
// Files larger than this are not read (a deny file of 1 M names is about 30 MB).
inline constexpr std::size_t LOCAL_FILE_LIMIT = std::size_t{1} << 30;

// True when name is a host name as DNS carries one (valid_host_name of base/text.h).
inline bool local_valid_name(std::string_view name) noexcept { return valid_host_name(name); }
// name with A-Z folded to a-z.
std::string local_folded(std::string_view name);

// ---------------------------------------------------------------------------------------
// Leases

enum class lease_format : std::uint8_t { none, isc, dnsmasq, kea };
// "ISC dhcpd", "dnsmasq", "Kea CSV", or "no leases".
const char* lease_format_name(lease_format f) noexcept;

struct lease {
    std::string name;     // folded, valid (local_valid_name)
    std::string address;  // canonical text: dotted quad, or RFC 5952 for IPv6
    bool v6 = false;
    std::int64_t expires = 0;  // wall seconds; 0: never
};

// What a lease file gave.
struct lease_read {
    lease_format format = lease_format::none;
    std::vector<lease> leases;        // active, unexpired at now, with a valid name
    std::vector<std::string> invalid;  // the host names that were no valid name, as written
};
// Reads the text of a lease file at the wall time now. A file of no known format gives no
// leases (format none).
lease_read local_read_leases(std::string_view text, std::int64_t now);

// What a lookup found in the lease table.
struct lease_answer {
    bool found = false;       // the name (or address) has an unexpired lease
    std::string text;         // the address (by name, of the family asked; "" when the name
                              // has a lease of the other family only), or the name (by address)
    std::uint32_t ttl = 0;    // time left, at most LOCAL_TTL_MAX
};

// The leases in force, by name and by address.
class lease_table {
public:
    // Replaces the table by leases. With a domain (folded, no dots at either end), a lease
    // name without a dot is also found as name.domain, and the lookup by address gives that
    // longer name.
    void assign(std::vector<lease> leases, std::string_view domain);
    // The lease for name (any letter case) of family v6, unexpired at now.
    lease_answer find_name(std::string_view name, bool v6, std::int64_t now) const;
    // The lease for the canonical address text, unexpired at now.
    lease_answer find_address(std::string_view address, std::int64_t now) const;
    std::size_t size() const noexcept { return leases_.size(); }

private:
    struct by_name {
        int v4 = -1, v6 = -1;  // indexes into leases_
    };
    // The leases of the folded name (or of its label, for label.domain), null when none.
    const by_name* lookup(std::string_view folded) const;
    std::vector<lease> leases_;
    std::unordered_map<std::string, by_name> names_;
    std::unordered_map<std::string, int> addresses_;
    std::string domain_;
};

// ---------------------------------------------------------------------------------------
// Blocked names

class deny_list {
public:
    deny_list() = default;
    deny_list(const deny_list&) = delete;
    deny_list& operator=(const deny_list&) = delete;
    deny_list(deny_list&&) noexcept = default;
    deny_list& operator=(deny_list&&) noexcept = default;

    // True when name (dotted, no trailing dot, any letter case) or a name it lies under is
    // listed. A name with a byte no listed name holds is looked at all the same (never
    // found through that label).
    bool blocks(std::string_view name) const noexcept;
    // Names listed (each once).
    std::size_t size() const noexcept { return count_; }
    // Bytes the list holds in memory.
    std::size_t memory() const noexcept {
        return arena_.capacity() + slots_.capacity() * sizeof(slot) + filter_.capacity() * sizeof(std::uint64_t);
    }

    // What building a list from a file's text gave.
    struct load;
    // Builds the list from the text of a deny file.
    static load read(std::string_view text);

private:
    struct slot {
        std::uint32_t offset;  // of the name's length byte in arena_; EMPTY: a free slot
        std::uint32_t tag;     // the low 32 bits of its hash
    };
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
    // Adds the folded name at offset of arena_ unless it is there already; true when added.
    bool insert(std::uint32_t offset, std::uint64_t hash);
    // True when name (any letter case), whose hash is hash, is listed.
    bool probe(std::string_view name, std::uint64_t hash) const noexcept;
    // The slot a name of this hash is looked for from.
    std::size_t home(std::uint64_t hash) const noexcept;

    // True unless the filter rules the hash out.
    bool maybe(std::uint64_t hash) const noexcept {
        const std::uint64_t a = hash & filter_mask_, b = (hash >> 32 ^ hash >> 11) & filter_mask_;
        return (filter_[a >> 6] >> (a & 63) & 1) != 0 && (filter_[b >> 6] >> (b & 63) & 1) != 0;
    }

    std::string arena_;
    std::vector<slot> slots_;
    std::vector<std::uint64_t> filter_;  // a power of two of bits, at least 8 per name
    std::uint64_t filter_mask_ = 0;      // its bit count less one
    std::size_t count_ = 0;
};

struct deny_list::load {
    deny_list list;
    std::size_t invalid_lines = 0;  // lines that gave no name and were no comment or blank
    std::size_t first_invalid = 0;  // line number (from 1) of the first of them
};

// ---------------------------------------------------------------------------------------
// The hosts file

// The hosts file in memory, read by the rules of its import into the cache file
// (cache_purge.h): a line whose first field is an address gives it to every name after it
// up to a '#'; a first field that is no address, and a name or address with a control
// byte, give nothing; a name's final dot is dropped ("printer.lan." is printer.lan). A name
// (A-Z folded) keeps every address of each family the file gives it, each once, in file
// order, up to CACHE_SET_MAX of a family (as an RRset the cache keeps); an address keeps
// the first name given it.
// Names the file gives are the network's own: a family it does not give them has no
// records, and nothing about them is asked of an upstream.
class hosts_table {
public:
    // Replaces the table by the entries of the hosts file at path; false (errno set, the
    // table emptied) when the file cannot be opened.
    bool read(const char* path);
    // True when the hosts file gives name (any letter case).
    bool contains(std::string_view name) const { return names_.contains(name); }
    // The hosts names, as the cache's lookups and the local names take them.
    const cache_name_set& names() const noexcept { return names_; }
    // name's first address of family v6 (canonical text for IPv6, as written for IPv4), ""
    // when the file gives name none of that family; null when it does not give name at all.
    const std::string* address(std::string_view name, bool v6) const;
    // name's addresses of family v6 in file order (the same texts), empty when the file
    // gives name none of that family; null when it does not give name at all.
    const std::vector<std::string>* addresses_of(std::string_view name, bool v6) const;
    // The name the file gives address (the cache's key text: an IPv4 address as written, an
    // IPv6 one canonical), null when it gives none.
    const std::string* name_of(std::string_view address) const;
    // Names the file gives.
    std::size_t size() const noexcept { return by_name_.size(); }

private:
    struct addresses {
        std::vector<std::string> v4, v6;
    };
    // Takes one line of the file (without its LF).
    void add_line(std::string_view line);
    void clear();
    cache_name_set names_;
    std::unordered_map<std::string, addresses> by_name_;     // folded name
    std::unordered_map<std::string, std::string> by_address_;  // key text -> name as written
};

// ---------------------------------------------------------------------------------------
// The watched files

// What stat says of a file, enough to see that it changed: device, inode, size and the
// modification and change times in nanoseconds.
struct file_identity {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const file_identity&) const = default;
};
// The system's wall clock in nanoseconds, as file times are kept.
std::int64_t local_wall_ns() noexcept;
// The identity of the regular file at path (present false when there is none).
file_identity local_identity(const char* path) noexcept;

// When a watched file is read again: never more than once per check, and only once it is
// whole. A file that changed is read when a check finds it as the previous check did (it
// stayed the same for a check's interval), or when its last change is at least a second
// older than now (nobody is writing it).
class file_watch {
public:
    // Forgets what was read: the next check reads the file whatever its identity.
    void reset() noexcept { read_ = {}, seen_ = {}, fresh_ = true; }
    // True when the file at path is to be read now (wall time now_ns).
    bool due(const char* path, std::int64_t now_ns);
    // The file was read as it was when due() said so.
    void done() noexcept {
        read_ = seen_;
        fresh_ = false;
    }

private:
    file_identity read_, seen_;
    bool fresh_ = true;
};

// Reads the regular file at path whole, without blocking. False with *why set (the
// system's error text, "a directory" and so on, "larger than 1 GiB", "changed while read")
// when it cannot. *identity receives the identity it had when read.
bool local_read_file(const char* path, std::string* text, const char** why, file_identity* identity = nullptr);

// ---------------------------------------------------------------------------------------
// Answers from here

class cache_name_set;
struct dns_question;

// What the local names make of a question, in place of the cache or of the upstream.
struct local_answer {
    enum class kind : std::uint8_t {
        none,      // nothing local: the cache, then the upstream, as always
        blocked,   // a blocked name: A 0.0.0.0, AAAA ::, other types no records
        address,   // a lease's address (text; "" when the lease is of the other family)
        alias,     // a hosts name the domain adds to: the cache answers for text instead
        nodata,    // a local name without records of the type asked
        nxdomain,  // a local-only name that nothing here gives
    };
    kind what = kind::none;
    std::string text;
    std::uint32_t ttl = 0;
};

// True when an answer to a question of another name leads through a blocked name: a CNAME
// record of its answer section names one as its target. A malformed answer gives false.
bool local_cname_blocked(std::span<const std::uint8_t> answer, const class local_names& names);

// ---------------------------------------------------------------------------------------
// The daemon's local names: the lease table and the deny list in force, kept up to date
// with their files. The deny list is built on a thread of its own when it is read again
// while the daemon serves (a reload, a change of the file): the old list answers until the
// new one is whole, then the new one takes its place at the next check.
class local_names {
public:
    local_names() = default;
    ~local_names();
    local_names(const local_names&) = delete;
    local_names& operator=(const local_names&) = delete;

    // Uses these files and domain from now on (null or "" for none): a change reads them
    // again at the next check. Reads both files at once, deny list included (at start-up).
    // A deny file that is not there is said in the system log unless deny_named is false
    // (the built-in path, which one makes only to block names).
    void start(const char* lease_path, const char* deny_path, const char* domain, std::int64_t now_ns,
               bool deny_named = true);
    // The same for a reload: the lease file at once, the deny list on the loader thread.
    void reload(const char* lease_path, const char* deny_path, const char* domain, std::int64_t now_ns,
                bool deny_named = true);
    // At most once a second: takes a deny list the loader finished, and reads a file that
    // changed (the lease file at once, the deny list on the loader).
    void check(std::int64_t now_ns);
    // Waits for the loader and takes what it made (tests).
    void wait_loaded();

    bool blocks(std::string_view name) const noexcept { return deny_ && deny_->blocks(name); }
    const lease_table& leases() const noexcept { return leases_; }
    // Reads the hosts file at path into the table (at start, at every purge and every
    // reload); a file that cannot be opened leaves the table empty and, with log_failure,
    // is logged (a purge's import logs it already).
    void read_hosts(const char* path, bool log_failure);
    const hosts_table& hosts() const noexcept { return hosts_; }
    std::size_t blocked_names() const noexcept { return deny_ ? deny_->size() : 0; }
    std::size_t deny_memory() const noexcept { return deny_ ? deny_->memory() : 0; }
    // The domain in force (folded, no dots at either end), "" when none.
    const std::string& domain() const noexcept { return domain_; }
    // True when name (dotted, no trailing dot) is one that only the LAN gives: a single
    // label, or a name under the domain (the domain itself included); always false without
    // a domain.
    bool local_only(std::string_view name) const noexcept;
    // The label of a name the domain adds to (name is "label.domain", the label has no
    // dot), or "" when name is no such name.
    std::string_view under_domain(std::string_view name) const noexcept;

    // Before the cache: a blocked name (unless the hosts file gives that very name) is
    // blocked; an A or AAAA question (class IN) for a hosts name is the cache's, for
    // label.domain of a hosts label an alias, for a lease name the lease's address.
    local_answer before_cache(const dns_question& q, const cache_name_set& hosts, std::int64_t now) const;
    // A PTR question's address (the cache's key text): the lease's name when one has it.
    local_answer lease_for_address(std::string_view address, std::int64_t now) const;
    // Instead of forwarding: a local-only name is answered here, no records when a lease or
    // the hosts file gives the name (in another type), NXDOMAIN otherwise.
    local_answer instead_of_forward(const dns_question& q, const cache_name_set& hosts, std::int64_t now) const;

private:
    void set_paths(const char* lease_path, const char* deny_path, const char* domain, bool deny_named);
    void read_leases(std::int64_t now_ns);
    void read_deny_now();
    void start_loader();
    // Takes a finished load; true when one was taken.
    bool collect();
    void take(std::unique_ptr<deny_list::load> load, bool failed, const std::string& why);

    std::string lease_path_, deny_path_, domain_;
    lease_table leases_;
    hosts_table hosts_;
    std::unique_ptr<deny_list> deny_;
    file_watch lease_watch_, deny_watch_;
    std::unordered_set<std::string> logged_invalid_;  // lease names logged as invalid
    std::int64_t last_check_ns_ = 0;
    bool lease_missing_logged_ = false;
    bool deny_named_ = true;

    // The loader: one at a time; what it made waits in done_ until the next check.
    std::thread loader_;
    std::mutex lock_;
    std::unique_ptr<deny_list::load> done_;
    std::string done_why_;  // why the file could not be read ("" when it was)
    std::atomic<bool> finished_{false};
    bool loading_ = false;
    bool again_ = false;  // the file changed while the loader ran: load once more
};
