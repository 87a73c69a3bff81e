// The printout golden pairs of tests/conf/golden: NAME.ok is the exact -P printout after
// reading NAME.conf, or, when there is no NAME.conf, the printout of the built-in defaults
// (no configuration file read at all). Every .ok is itself a configuration file that reads
// back to the same printout.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace golden {

struct pair {
    std::string name;
    std::filesystem::path conf;  // empty: no file is read
    std::filesystem::path ok;
};

inline std::filesystem::path directory() { return std::filesystem::path(NUBRIK_SOURCE_DIR) / "tests/conf/golden"; }

// Every pair of the directory, by name.
inline std::vector<pair> pairs() {
    std::vector<pair> out;
    for (const auto& entry : std::filesystem::directory_iterator(directory())) {
        const auto& p = entry.path();
        if (p.extension() != ".ok") continue;
        auto conf = p;
        conf.replace_extension(".conf");
        out.push_back({p.stem().string(), std::filesystem::exists(conf) ? conf : std::filesystem::path{}, p});
    }
    std::sort(out.begin(), out.end(), [](const pair& a, const pair& b) { return a.name < b.name; });
    return out;
}

}  // namespace golden
