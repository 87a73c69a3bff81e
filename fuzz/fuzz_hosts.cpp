// Feeds arbitrary bytes to the hosts import as a hosts file and runs a purge over a small
// cache file. Checks that the new cache file holds only well-formed entries (three
// fields, single spaces, LF, at most 254 characters), that every hosts entry carries the
// time 0 and comes before the kept entries, that the young cache entries survive, and
// that the lookups find every imported name and address again. The hosts file read into
// its table in memory gives each name and address what its imported lines give.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_purge.h"
#include "cache/cache_store.h"
#include "conf/config.h"
#include "fuzz_files.h"
#include "dns/dns_message.h"
#include "local/local_names.h"

namespace {

std::string dir;
cache_store store;
hosts_table table;

void check(bool ok) {
    if (!ok) std::abort();
}

// The text with A-Z folded to a-z, as the cache compares names and addresses.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A character of an address run: ASCII letter, digit or dot.
bool run_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = fuzz_scratch_config("hosts");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(config.hosts_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::string kept = "kept.example 192.0.2.50 " + std::to_string(std::time(nullptr)) + "\n";
    std::ofstream(config.cache_file, std::ios::trunc) << "stale.example 192.0.2.51 0\n" << kept;

    cache_purge(store, config.cache_file, config.hosts_file, 3600);
    check(!std::filesystem::exists(std::string(config.cache_file) + ".old"));
    const std::string text = slurp(config.cache_file);
    // The young entry survives, unless the hosts file names it: then its hosts entry stands
    // for the name, and the cache line goes.
    const bool kept_survives =
        text.size() >= kept.size() && text.compare(text.size() - kept.size(), kept.size(), kept) == 0;

    const std::string_view hosts(text.data(), text.size() - (kept_survives ? kept.size() : 0));
    bool hosts_name_kept = false;
    std::size_t pos = 0;
    while (pos < hosts.size()) {
        const std::size_t lf = hosts.find('\n', pos);
        check(lf != std::string_view::npos);
        const std::string_view line = hosts.substr(pos, lf - pos);
        check(line.size() + 1 <= static_cast<std::size_t>(CACHE_LINE_LIMIT));
        const std::size_t a = line.find(' ');
        check(a != std::string_view::npos && a > 0);
        const std::size_t b = line.find(' ', a + 1);
        check(b != std::string_view::npos && b > a + 1);
        check(line.substr(b) == " 0");
        // Neither field can hold a separator of the hosts file, a control byte (a NUL
        // among them) or start a comment.
        for (std::string_view f : {line.substr(0, a), line.substr(a + 1, b - a - 1)}) {
            check(f.front() != '#');
            for (char c : f) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
        }
        // The address is an IPv4 or IPv6 address, never the no-entry marker or a word.
        const std::string address(line.substr(a + 1, b - a - 1));
        in6_addr scratch{};
        check(inet_pton(AF_INET, address.c_str(), &scratch) == 1 || inet_pton(AF_INET6, address.c_str(), &scratch) == 1);
        if (folded(line.substr(0, a)) == "kept.example") hosts_name_kept = true;
        pos = lf + 1;
    }
    check(kept_survives != hosts_name_kept);

    // The table agrees with the imported lines: a name's first address of each family
    // (IPv6 canonical), an address's first name, and nothing more.
    {
        std::map<std::string, std::pair<std::string, std::string>> by_name;  // folded -> v4, v6
        std::map<std::string, std::string> by_address;
        for (std::string_view rest(hosts); !rest.empty();) {
            const std::size_t lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            rest.remove_prefix(lf + 1);
            const std::string name(cache_next_field(&line, false));
            const std::string address(cache_next_field(&line, false));
            in6_addr a6{};
            char canonical[INET6_ADDRSTRLEN] = "";
            const bool v6 = inet_pton(AF_INET6, address.c_str(), &a6) == 1 &&
                            inet_ntop(AF_INET6, &a6, canonical, sizeof canonical) != nullptr;
            const std::string key = v6 ? std::string(canonical) : address;
            auto& slots = by_name[folded(name)];
            std::string& slot = v6 ? slots.second : slots.first;
            if (slot.empty()) slot = key;
            by_address.emplace(key, name);
        }
        check(table.read(config.hosts_file));
        check(table.size() == by_name.size());
        for (const auto& [name, slots] : by_name) {
            const std::string* v4 = table.address(name, false);
            const std::string* v6 = table.address(name, true);
            check(table.contains(name) && v4 != nullptr && v6 != nullptr && *v4 == slots.first && *v6 == slots.second);
        }
        for (const auto& [address, name] : by_address) {
            const std::string* given = table.name_of(address);
            check(given != nullptr && *given == name);
        }
    }

    // Every imported name is found again by the lookup by name, with the address run of
    // the first IPv4 entry for it (A-Z folded) whose run fits into ip; an entry with a wider
    // run is passed over; a name with IPv6 entries only is found without address, and a
    // name that has neither is not found. The IPv6 lookup gives the canonical text of the
    // first IPv6 entry. Likewise every address (IPv6 by its canonical text) gives the name
    // of its first entry. Texts with a zero byte cannot be asked for.
    std::map<std::string, std::string> first_run;   // folded name -> run
    std::map<std::string, std::string> first_v6;    // folded name -> canonical IPv6 text
    std::map<std::string, std::string> first_name;  // folded address key -> name
    std::vector<std::string> names, addresses;
    for (std::string_view rest(text); !rest.empty();) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        const std::string name(cache_next_field(&line, false));
        const std::string address(cache_next_field(&line, false));
        in6_addr a6{};
        char canonical[INET6_ADDRSTRLEN] = "";
        const bool v6 = address.find(':') != std::string::npos && address.size() < INET6_ADDRSTRLEN &&
                        inet_pton(AF_INET6, address.c_str(), &a6) == 1 &&
                        inet_ntop(AF_INET6, &a6, canonical, sizeof canonical) != nullptr;
        std::size_t run = 0;
        while (run < address.size() && run_char(address[run])) ++run;
        if (v6)
            first_v6.emplace(folded(name), canonical);
        else if (run < static_cast<std::size_t>(DNS_IP_SIZE))
            first_run.emplace(folded(name), address.substr(0, run));
        const std::string key = v6 ? std::string(canonical) : address;
        if (name.find('\0') == std::string::npos) first_name.emplace(folded(key), name);
        names.push_back(name);
        addresses.push_back(key);
    }
    for (const std::string& name : names) {
        if (name.find('\0') != std::string::npos) continue;
        char ip[DNS_IP_SIZE];
        const auto expected = first_run.find(folded(name));
        const bool has_v6 = first_v6.count(folded(name)) != 0;
        const int found = store.lookup_name(config.cache_file, name.c_str(), ip);
        check(strnlen(ip, DNS_IP_SIZE) < DNS_IP_SIZE);
        if (expected == first_run.end()) {
            check(found == (has_v6 ? 1 : 0) && ip[0] == '\0');
        } else {
            check(found == 1 && expected->second == ip);
        }
        char ip6[DNS_IP6_TEXT_SIZE];
        const int found6 = store.lookup_name(config.cache_file, name.c_str(), ip6, nullptr, cache_family::ipv6);
        if (has_v6)
            check(found6 == 1 && first_v6.at(folded(name)) == ip6);
        else
            check(found6 == (expected != first_run.end() ? 1 : 0) && ip6[0] == '\0');
    }
    for (const std::string& address : addresses) {
        if (address.find('\0') != std::string::npos) continue;
        char name[DNS_NAME_SIZE];
        const auto expected = first_name.find(folded(address));
        const int found = store.lookup_ip(config.cache_file, address.c_str(), name);
        if (expected == first_name.end()) {
            check(found == 0);
        } else {
            check(found == 1 && expected->second == name);
        }
    }
    return 0;
}
