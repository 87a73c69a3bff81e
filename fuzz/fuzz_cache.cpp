// Feeds arbitrary bytes to the cache readers as a cache file: both lookups with names and
// addresses taken from the input, an append, and a purge (also the recovery of an
// interrupted one, with an ".old" file taken from the input). Checks that every result is
// terminated within its field, that an appended entry is found again, and that the file
// the purge writes holds only well-formed entries (three fields or four with a TTL, single
// spaces, LF, at most 254 characters), one line per name and family, with no ".old" left behind; a
// replacement is what the next lookup gives, and a "-" replacement ends the entry.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cache/cache_purge.h"
#include "cache/cache_store.h"
#include "conf/config.h"
#include "fuzz_files.h"
#include "dns/dns_message.h"

namespace {

std::string dir;
cache_store store;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_well_formed(const std::string& text) {
    std::set<std::string> names;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        check(lf != std::string::npos);
        const std::string_view line(text.data() + pos, lf - pos);
        check(line.size() + 1 <= static_cast<std::size_t>(CACHE_LINE_LIMIT));
        const std::size_t a = line.find(' ');
        const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        check(a != std::string_view::npos && b != std::string_view::npos);
        check(a > 0 && b > a + 1 && b + 1 < line.size());
        const std::string_view address = line.substr(a + 1, b - a - 1);
        const bool nxdomain = address == CACHE_NXDOMAIN, nodata = address == CACHE_NODATA;
        const std::size_t c = line.find(' ', b + 1);
        // A negative entry has a TTL; a NODATA entry has its type after it, and nothing
        // else has a fifth field.
        check(c != std::string_view::npos || !(nxdomain || nodata));
        std::string_view type;
        if (c != std::string_view::npos) {
            // A fourth field is a TTL: digits, not 0.
            std::string_view ttl = line.substr(c + 1);
            const std::size_t d = ttl.find(' ');
            if (d != std::string_view::npos) {
                type = ttl.substr(d + 1);
                ttl = ttl.substr(0, d);
            }
            check(!ttl.empty() && cache_ttl_value(ttl) > 0 && ttl.find_first_not_of("0123456789") == ttl.npos);
            check(nodata ? (type == "A" || type == "AAAA") : type.empty());
        }
        // One line per name and family (an NXDOMAIN line stands beside them until one
        // family's newer line replaces it for that family alone).
        std::string name(line.substr(0, a));
        for (char& ch : name) ch = ascii_fold(ch);
        char canonical[DNS_IP6_TEXT_SIZE];
        if (nxdomain)
            name += " N";
        else if (nodata)
            name += type == "AAAA" ? " 6" : " 4";
        else
            name += cache_address_family(address, canonical) == cache_family::ipv6 ? " 6" : " 4";
        check(names.insert(name).second);
        pos = lf + 1;
    }
}

// Runs both lookups for text and checks the destinations: terminated within their width
// and nothing written past it.
void check_lookups(const std::string& text) {
    constexpr int guard = 16;
    char ip[DNS_IP_SIZE + guard];
    std::memset(ip, 'Z', sizeof ip);
    ip[0] = '\0';
    if (store.lookup_name(config.cache_file, text.c_str(), ip)) {
        const std::size_t n = strnlen(ip, DNS_IP_SIZE);
        check(n < static_cast<std::size_t>(DNS_IP_SIZE));
        for (std::size_t i = 0; i < n; ++i)
            check(std::isalnum(static_cast<unsigned char>(ip[i])) || ip[i] == '.');
    }
    for (int i = DNS_IP_SIZE; i < DNS_IP_SIZE + guard; ++i) check(ip[i] == 'Z');

    // The IPv6 lookup gives canonical IPv6 text, or nothing.
    char ip6[DNS_IP6_TEXT_SIZE + guard];
    std::memset(ip6, 'Z', sizeof ip6);
    ip6[0] = '\0';
    if (store.lookup_name(config.cache_file, text.c_str(), ip6, nullptr, cache_family::ipv6) && ip6[0] != '\0') {
        check(strnlen(ip6, DNS_IP6_TEXT_SIZE) < static_cast<std::size_t>(DNS_IP6_TEXT_SIZE));
        in6_addr a{};
        check(inet_pton(AF_INET6, ip6, &a) == 1);
        char canonical[INET6_ADDRSTRLEN];
        check(inet_ntop(AF_INET6, &a, canonical, sizeof canonical) != nullptr && std::strcmp(canonical, ip6) == 0);
    }
    for (int i = DNS_IP6_TEXT_SIZE; i < DNS_IP6_TEXT_SIZE + guard; ++i) check(ip6[i] == 'Z');

    char name[DNS_NAME_SIZE + guard];
    std::memset(name, 'Z', sizeof name);
    if (store.lookup_ip(config.cache_file, text.c_str(), name)) {
        const std::size_t n = strnlen(name, DNS_NAME_SIZE);
        check(n > 0 && n < static_cast<std::size_t>(DNS_NAME_SIZE));
        check(std::memchr(name, ' ', n) == nullptr && std::memchr(name, '\n', n) == nullptr);
    }
    for (int i = DNS_NAME_SIZE; i < DNS_NAME_SIZE + guard; ++i) check(name[i] == 'Z');
}

// Words of the input to look up: the first two space-separated words of its first lines.
std::vector<std::string> probes(std::string_view input) {
    std::vector<std::string> out;
    for (int line = 0; line < 4 && !input.empty(); ++line) {
        const std::size_t lf = input.find('\n');
        std::string_view rest = input.substr(0, lf);
        input = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);
        for (int f = 0; f < 2; ++f) {
            const std::string_view word = cache_next_field(&rest, false);
            if (word.empty()) break;
            out.emplace_back(word.substr(0, word.find('\0')));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = fuzz_scratch_config("cache");
    std::ofstream(config.hosts_file) << "192.0.2.7 alpha.example alpha # gateway\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An input of the form \x01 <old> \x02 <cache> stands for an interrupted purge: <old>
    // is left as ".old" next to the partial cache file <cache>.
    std::string input(reinterpret_cast<const char*>(data), size);
    const std::string old_path = std::string(config.cache_file) + ".old";
    std::filesystem::remove(old_path);
    if (!input.empty() && input[0] == '\x01' && input.find('\x02') != std::string::npos) {
        const std::size_t cut = input.find('\x02');
        std::ofstream(old_path, std::ios::binary | std::ios::trunc) << input.substr(1, cut - 1);
        input.erase(0, cut + 1);
    }
    {
        std::ofstream out(config.cache_file, std::ios::binary | std::ios::trunc);
        out << input;
    }

    const std::vector<std::string> words = probes(input);
    for (const std::string& w : words) check_lookups(w);
    check_lookups("");

    // An append of a name not yet found must be found afterwards, with its address, and
    // leave the earlier content in place (at most a torn last line completed or cut).
    if (!words.empty()) {
        const std::string& w = words.front();
        char ip[DNS_IP_SIZE];
        const bool carriable = !w.empty() && w.size() < 200 &&
                               std::all_of(w.begin(), w.end(), [](char c) {
                                   return static_cast<unsigned char>(c) > 0x20 && c != 0x7F;
                               });
        if (carriable && !store.lookup_name(config.cache_file, w.c_str(), ip)) {
            store.append(config.cache_file, w.c_str(), "192.0.2.99");
            check(store.lookup_name(config.cache_file, w.c_str(), ip) == 1);
            check(std::string_view(ip) == "192.0.2.99");
            const std::string after = slurp(config.cache_file);
            check(after.size() > 0 && after.back() == '\n');
            const std::size_t cut = input.rfind('\n') == std::string::npos ? 0 : input.rfind('\n') + 1;
            check(after.compare(0, cut, input, 0, cut) == 0);
        }
        // The same for the name's IPv6 entry: appended when it has none, found afterwards.
        char ip6[DNS_IP6_TEXT_SIZE];
        if (carriable && (!store.lookup_name(config.cache_file, w.c_str(), ip6, nullptr, cache_family::ipv6) ||
                          ip6[0] == '\0')) {
            store.append(config.cache_file, w.c_str(), "fd00::99");
            check(store.lookup_name(config.cache_file, w.c_str(), ip6, nullptr, cache_family::ipv6) == 1);
            check(std::string_view(ip6) == "fd00::99");
            check(store.lookup_name(config.cache_file, w.c_str(), ip) == 1);
        }
        // A replacement answers from then on; a "-" one ends the entry. A hosts name is
        // never replaced.
        if (carriable) {
            const bool hosts = store.hosts_names().contains(w);
            char before[DNS_IP_SIZE] = "";
            const int had = store.lookup_name(config.cache_file, w.c_str(), before);
            store.replace(config.cache_file, w.c_str(), "192.0.2.98", 300);
            check(store.lookup_name(config.cache_file, w.c_str(), ip) == (hosts ? had : 1));
            check(std::string_view(ip) == (hosts ? before : "192.0.2.98"));
            store.replace(config.cache_file, w.c_str(), nullptr, 0);
            check(store.lookup_name(config.cache_file, w.c_str(), ip) == (hosts ? had : 0));
        }
    }

    // Purge with a time taken from the input: keeps, drops and the huge unsigned values.
    std::int32_t purge_time = 3600;
    if (size >= 4) std::memcpy(&purge_time, data, 4);
    cache_purge(store, config.cache_file, config.hosts_file, purge_time);
    check(!std::filesystem::exists(old_path));
    const std::string purged = slurp(config.cache_file);
    check_well_formed(purged);
    check(purged.rfind("alpha.example 192.0.2.7 0\nalpha 192.0.2.7 0\n", 0) == 0);
    check_lookups("alpha.example");
    return 0;
}
