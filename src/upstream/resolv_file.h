// The servers a link hands out, from a file in resolv.conf format (what pppd's usepeerdns,
// dhclient, systemd-networkd or NetworkManager write): every "nameserver <address>" line,
// in file order. Other lines (search, options, domain, sortlist), comments ('#' or ';' in
// the first column) and blank lines are skipped; a keyword is matched as resolv.conf's
// reader matches it, followed by blanks or tabs.
//
// The daemon looks at the file at start-up, at every reload and once a second: a change of
// its identity, size or times makes it read again (without blocking: a regular file only).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/upstream_list.h"

// What a resolv.conf text says: the servers of its nameserver lines that parse, in order,
// and for each one that does not, its line number and text.
struct resolv_servers {
    std::vector<upstream_server> servers;
    std::vector<std::pair<int, std::string>> unusable;  // line number, the address as written
};
resolv_servers resolv_parse(std::string_view text);

// Tells whether the file at a path has changed since the last look.
class resolv_watch {
public:
    // Watches path from now on; the next look counts as a change.
    void watch(std::string_view path);
    const std::string& path() const noexcept { return path_; }
    // True when the file's identity (device, inode), size or change and modification times
    // differ from the last look, or it appeared or went away since.
    bool changed();

private:
    struct signature {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const signature&) const = default;
    };
    std::string path_;
    signature last_;
    bool looked_ = false;
};
