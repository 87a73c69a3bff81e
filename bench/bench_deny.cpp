// The deny list at scale: writes a deny file of N names (hosts format, names of 3 labels,
// about 22 characters on average, as in the public lists), then reads it as the daemon
// does and reports the load time, the list's bytes per name, the process's RSS before
// and after, and the cost of a check for a listed name's subdomain and for a name that is
// not listed (the question of every query pays one of these).
//
//     nubrik_bench_deny [N]                 N names (default 1000000), in a temporary file
//     nubrik_bench_deny --write FILE [N]    only writes the file (for bench/run.sh)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "local/local_names.h"

namespace {

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::string name_of(std::mt19937_64& rng) {
    static const char* const tlds[] = {"com", "net", "org", "io", "co.uk", "de", "info", "xyz"};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const auto label = [&](int lo, int hi) {
        std::string out;
        const int n = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
        for (int i = 0; i < n; ++i) out += alphabet[rng() % 36];
        return out;
    };
    return label(2, 10) + "." + label(4, 12) + "." + tlds[rng() % 8];
}

void write_list(const char* path, std::size_t n) {
    std::mt19937_64 rng{42};
    std::FILE* out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        std::exit(1);
    }
    std::fputs("# generated blocklist\n", out);
    for (std::size_t i = 0; i < n; ++i) std::fprintf(out, "0.0.0.0 %s\n", name_of(rng).c_str());
    std::fclose(out);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) {
        write_list(argv[2], argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 1000000);
        return 0;
    }
    const std::size_t n = argc >= 2 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    char path[] = "/tmp/nubrik-bench-deny-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    ::close(fd);
    write_list(path, n);

    const long rss_before = rss_kb();
    const auto t0 = std::chrono::steady_clock::now();
    std::string text;
    const char* why = "";
    if (!local_read_file(path, &text, &why)) {
        std::fprintf(stderr, "%s: %s\n", path, why);
        return 1;
    }
    const double read_s = seconds_since(t0);
    deny_list::load got = deny_list::read(text);
    const double load_s = seconds_since(t0);
    text.clear();
    text.shrink_to_fit();
    const long rss_after = rss_kb();
    ::unlink(path);
    const deny_list& list = got.list;

    // Questions: subdomains of listed names (blocked) and names that are not listed.
    std::mt19937_64 rng{42};
    std::vector<std::string> hits, misses;
    for (std::size_t i = 0; i < 200000 && i < n; ++i) hits.push_back("www." + name_of(rng));
    std::mt19937_64 other{7};
    for (std::size_t i = 0; i < 200000; ++i) misses.push_back("host" + std::to_string(i) + "." + name_of(other));
    std::size_t blocked = 0;
    auto t = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round)
        for (const std::string& q : hits) blocked += list.blocks(q);
    const double hit_ns = seconds_since(t) * 1e9 / (5.0 * static_cast<double>(hits.size()));
    t = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round)
        for (const std::string& q : misses) blocked += list.blocks(q);
    const double miss_ns = seconds_since(t) * 1e9 / (5.0 * static_cast<double>(misses.size()));

    std::printf("deny list: %zu names (%zu lines invalid), read %.0f ms, read and built %.0f ms\n", list.size(),
                got.invalid_lines, read_s * 1e3, load_s * 1e3);
    std::printf("memory: list %.1f bytes/name (%zu bytes); RSS %ld kB before, %ld kB after: %.1f bytes/name\n",
                static_cast<double>(list.memory()) / static_cast<double>(list.size()), list.memory(), rss_before,
                rss_after, 1024.0 * static_cast<double>(rss_after - rss_before) / static_cast<double>(list.size()));
    std::printf("check: %.0f ns for a listed name's subdomain, %.0f ns for a name not listed (%zu blocked of %zu)\n",
                hit_ns, miss_ns, blocked, 5 * (hits.size() + misses.size()));
    return 0;
}
