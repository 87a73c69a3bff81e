// What the fuzz targets that work on files share: a scratch directory of the process's
// own (under TMPDIR), removed at exit, and a configuration whose cache and hosts files
// live in it, with no debug log.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "conf/config.h"

// Makes the scratch directory nubrik-fuzz-<tag>-<pid>, points cache_file and hosts_file
// into it and returns its path.
inline const std::string& fuzz_scratch_config(const char* tag) {
    static std::string dir;
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/nubrik-fuzz-" + tag + "-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    conf_defaults();
    config.daemon = 1;
    config.debug_file[0] = '\0';
    std::snprintf(config.cache_file, sizeof config.cache_file, "%s/cache", dir.c_str());
    std::snprintf(config.hosts_file, sizeof config.hosts_file, "%s/hosts", dir.c_str());
    return dir;
}
