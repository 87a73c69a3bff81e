// The hosts file in memory: its names' addresses and its addresses' names.
#include <algorithm>
#include <cerrno>
#include <span>

#include "base/debug_log.h"
#include "base/net_address.h"
#include "base/regular_file.h"
#include "cache/cache_format.h"
#include "local/local_names.h"

// Loads a hosts file into lookups in both directions: folded name to its IPv4 and IPv6 addresses,
// and address text to a name. read empties the table before opening the file, so a failed open
// leaves it empty; it then passes each line to add_line and builds names_ from the finished map's
// keys. Name lookups fold their argument just as add_line folds its keys, so letter case does not
// matter.
bool hosts_table::read(const char* path) {
    clear();
    file_ptr file{fopen_regular(path, "r")};
    if (!file) return false;
    cache_line line;
    while (cache_read_line(file.get(), &line))
        add_line(cache_without_lf(std::string_view(line.text, static_cast<std::size_t>(line.length))));
    std::vector<std::string> all;
    all.reserve(by_name_.size());
    for (const auto& entry : by_name_) all.push_back(entry.first);
    names_.assign(std::move(all));
    return true;
}

void hosts_table::clear() {
    by_name_.clear();
    by_address_.clear();
    names_.assign({});
}

void hosts_table::add_line(std::string_view rest) {
    const std::string_view address = cache_next_field(&rest, true);
    if (address.empty() || address.front() == '#') return;
    if (!cache_text_carriable(address) || !ip_address_text(address)) return;
    char canonical[DNS_IP6_TEXT_SIZE];
    const bool v6 = cache_address_family(address, std::span<char, DNS_IP6_TEXT_SIZE>(canonical)) == cache_family::ipv6;
    // One IPv6 address has many spellings, so its canonical text is the key; an IPv4 address is
    // kept as the file writes it.
    const std::string key = v6 ? std::string(canonical) : std::string(address);
    for (std::string_view field = cache_next_field(&rest, true); !field.empty() && field.front() != '#';
         field = cache_next_field(&rest, true)) {
        const std::string_view host = cache_absolute_name(field);
        // A name longer than a question carries is not imported either.
        if (!cache_text_carriable(host) || host.size() >= static_cast<std::size_t>(DNS_NAME_SIZE)) continue;
        // Only what the import can write as a line of the cache file.
        char entry[CACHE_LINE_SIZE];
        if (cache_format_entry(entry, {host, address, "0"}) <= 0) continue;
        addresses& a = by_name_[local_folded(host)];
        std::vector<std::string>& set = v6 ? a.v6 : a.v4;
        if (set.size() < static_cast<std::size_t>(CACHE_SET_MAX) && std::find(set.begin(), set.end(), key) == set.end())
            set.push_back(key);
        by_address_.try_emplace(key, host);
    }
}

const std::string* hosts_table::address(std::string_view name, bool v6) const {
    static const std::string none;
    const std::vector<std::string>* const all = addresses_of(name, v6);
    if (all == nullptr) return nullptr;
    // Null means the name is unknown; an empty string means it is known, but only with addresses
    // of the other family.
    return all->empty() ? &none : &all->front();
}

const std::vector<std::string>* hosts_table::addresses_of(std::string_view name, bool v6) const {
    const auto found = by_name_.find(local_folded(name));
    if (found == by_name_.end()) return nullptr;
    return v6 ? &found->second.v6 : &found->second.v4;
}

// Compares text exactly, so an IPv6 address must come in the canonical form add_line stored.
const std::string* hosts_table::name_of(std::string_view address) const {
    const auto found = by_address_.find(std::string(address));
    return found == by_address_.end() ? nullptr : &found->second;
}
