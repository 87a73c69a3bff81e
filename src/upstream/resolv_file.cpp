/*
 * Reads the nameserver lines of a resolv.conf text into a server list, and separately tells by
 * stat whether the file behind a path has changed. The two share no state: a caller asks the watch
 * first and, on a change, reads the file and hands its text to the parser.
 */
#include "upstream/resolv_file.h"

#include <cerrno>

namespace {

constexpr bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

resolv_servers resolv_parse(std::string_view text) {
    resolv_servers out;
    int number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view keyword = "nameserver";
        if (!line.starts_with(keyword) || line.size() == keyword.size() || !blank(line[keyword.size()])) continue;
        line.remove_prefix(keyword.size());
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        std::size_t word = 0;
        while (word < line.size() && !blank(line[word]) && line[word] != '#' && line[word] != ';') ++word;
        const std::string_view address = line.substr(0, word);
        if (address.empty()) continue;
        upstream_server s;
        std::string why;
        if (!upstream_parse_entry(address, &s, &why)) {
            out.unusable.emplace_back(number, std::string{address});
            continue;
        }
        bool repeated = false;
        for (const upstream_server& earlier : out.servers) repeated = repeated || upstream_same(earlier, s);
        // Repeats and servers past the maximum are dropped without an entry in unusable.
        if (!repeated && out.servers.size() < UPSTREAM_MAX_SERVERS) out.servers.push_back(std::move(s));
    }
    return out;
}

void resolv_watch::watch(std::string_view path) {
    path_ = std::string{path};
    looked_ = false;
}

bool resolv_watch::changed() {
    signature now;
    struct stat st {};
    if (!path_.empty() && ::stat(path_.c_str(), &st) == 0) {
        now.exists = true;
        now.dev = st.st_dev;
        now.ino = st.st_ino;
        now.size = st.st_size;
        now.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
        now.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    }
    // A missing file gives the default signature, so two misses in a row are equal; only looked_
    // makes the first look report a change. As last_ is replaced each time, a change is reported
    // once.
    const bool differs = !looked_ || !(now == last_);
    looked_ = true;
    last_ = now;
    return differs;
}
