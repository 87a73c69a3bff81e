// Feeds arbitrary bytes to the cache readers as a cache file: both lookups with names and
// addresses taken from the input, an append, and a purge (also the recovery of an
// interrupted one, with an ".old" file taken from the input). Checks that every result is
// terminated within its field, that an appended entry is found again, and that the file
// the purge writes holds only well-formed entries (address lines of three fields or four with
// a TTL, typed lines with a TTL and RDATA of their type, negative lines; single spaces between the fields before the RDATA, LF,
// at most CACHE_LINE_LIMIT characters), one run per name and type, with no ".old" left
// behind; the index answers every type as a scan does; a stored set and a replacement are
// what the next lookup gives, and a "-" replacement ends the entry.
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
#include "dns/dns_rdata.h"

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
    // Each key (name and family, name and type, or a name's NXDOMAIN) has one run: the
    // adjacent lines with the same name, key, time and TTL (a TTL present).
    std::set<std::string> keys;
    std::string previous;  // the run key of the line before ("" when it starts none)
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        check(lf != std::string::npos);
        const std::string_view line(text.data() + pos, lf - pos);
        check(line.size() + 1 <= static_cast<std::size_t>(CACHE_LINE_LIMIT));
        std::string_view rest = line;
        const std::string_view name = cache_next_field(&rest, false);
        const std::string_view second = cache_next_field(&rest, false);
        const std::string_view time = cache_next_field(&rest, false);
        const std::string_view ttl = cache_next_field(&rest, false);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // The fields the store writes are joined by single spaces; the RDATA of a typed or
        // negative line is carried as it was written (a person's "a  b" inside a TXT string
        // stays), checked below by reading it as its type.
        const std::string_view head = line.substr(0, line.size() - rest.size());
        check(head.find("  ") == std::string_view::npos && (rest.empty() ? line.back() != ' ' : head.back() == ' '));
        check(!name.empty() && !second.empty() && !time.empty());
        // A fourth field is a TTL: digits, not 0.
        if (!ttl.empty())
            check(cache_ttl_value(ttl) > 0 && ttl.find_first_not_of("0123456789") == ttl.npos);
        // Negative lines are known by their word in any letter case, as every reader knows them.
        const bool nxdomain = ascii_iequal(second, CACHE_NXDOMAIN), nodata = ascii_iequal(second, CACHE_NODATA);
        const std::uint16_t type = cache_type_of(second);
        const bool typed = !nxdomain && !nodata && type != 0 && type != DNS_TYPE_A && type != DNS_TYPE_AAAA;
        std::string key(name);
        for (char& ch : key) ch = ascii_fold(ch);
        char canonical[DNS_IP6_TEXT_SIZE];
        if (nxdomain || nodata) {
            // A TTL, for NODATA the type, then nothing but an SOA.
            check(!ttl.empty());
            std::string_view after = rest;
            const std::string_view word = nodata ? cache_next_field(&after, false) : std::string_view{};
            check(!nodata || cache_type_of(word) != 0);
            while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
            check(after.empty() || cache_negative_soa(after, nullptr, nullptr));
            key += nxdomain ? " N" : " T" + std::to_string(cache_type_of(word));
        } else if (typed) {
            // A TTL and RDATA that reads as the type's (an RRSIG's key: the type it covers).
            check(!ttl.empty() && !rest.empty() && cache_rdata_valid(type, rest));
            std::string_view covered = rest;
            key += " T" + std::to_string(type == DNS_TYPE_RRSIG ? cache_type_of(cache_next_field(&covered, false)) : type);
        } else {
            // An address line: three fields, or four with the TTL.
            check(rest.empty());
            key += cache_address_family(second, canonical) == cache_family::ipv6 ? " 6" : " 4";
        }
        const std::string run = ttl.empty() || nxdomain || nodata ? std::string() : key + " " + std::string(time) + " " + std::string(ttl);
        if (run.empty() || run != previous) check(keys.insert(key).second);
        previous = run;
        pos = lf + 1;
    }
}

// The answers for name of the types a cache keeps most, as one text, from store.
std::string answers_of(cache_store& from, const std::string& name) {
    std::string out;
    for (const std::uint16_t type : {DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_PTR, std::uint16_t{15}, std::uint16_t{16}}) {
        cache_set set;
        const int found = from.lookup_set(config.cache_file, name.c_str(), type, &set);
        out += std::to_string(found) + "/" + std::to_string(static_cast<int>(set.hit.negative)) + "/" +
               std::to_string(set.hit.ttl) + ":";
        for (int i = 0; i < set.count; ++i) {
            check(set.record(i).size() <= static_cast<std::size_t>(CACHE_LINE_LIMIT));
            out += std::string(set.record(i)) + (set.items[i].signature ? "*|" : "|");
        }
        out += std::string(set.soa_text()) + ";";
    }
    return out;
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
    // The index answers exactly as a scan of the file does.
    {
        cache_store unindexed(0);
        unindexed.set_hosts_names({});
        cache_store indexed;
        for (const std::string& w : words) check(answers_of(indexed, w) == answers_of(unindexed, w));
    }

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
        // A stored set is what the next lookup of its type gives, whole and in order.
        if (carriable && !store.hosts_names().contains(w)) {
            const std::vector<std::string_view> mx = {"10 mx1.example.", "20 mx2.example."};
            store.store_set(config.cache_file, w.c_str(), 15, mx, {}, 300);
            cache_set set;
            check(store.lookup_set(config.cache_file, w.c_str(), 15, &set) == 1);
            check(set.count == 2 && set.record(0) == mx[0] && set.record(1) == mx[1]);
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
