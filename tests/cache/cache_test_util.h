// Shared fixture of the cache tests: a temporary directory per test holding the cache
// file, the hosts file and the debug log, all wired into config, and one store that every
// call goes through with the paths of config, inside the batch the test opened (if any),
// as the request loop calls it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cache/cache_purge.h"
#include "cache/cache_store.h"
#include "conf/config.h"
#include "dns/dns_message.h"
#include "support/test_support.h"

namespace cache_test {

// The shared whole-file helpers under the names these tests use.
inline std::string read_file(const fs::path& p) { return slurp(p); }
inline void write_file(const fs::path& p, const std::string& text) { spit(p, text); }
using ::lines_of;

// What a lookup gave: its result and the text it left in its destination ("unchanged"
// when it wrote nothing).
struct answer {
    int found;
    std::string text;
    bool operator==(const answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const answer& a) { return os << a.found << " '" << a.text << "'"; }

inline std::string now_text(long delta = 0) { return std::to_string(static_cast<long>(std::time(nullptr)) + delta); }

// Runs body in a child process (for limits that must not touch the test process) and
// returns its exit status.
inline int in_child(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.path();
        config = {};
        conf_defaults();
        config.daemon = 1;
        cache_ = dir_ / "cache";
        hosts_ = dir_ / "hosts";
        log_ = dir_ / "debug.log";
        set(config.cache_file, cache_.string());
        set(config.hosts_file, hosts_.string());
        set(config.debug_file, log_.string());
        prefix_ = "[ " + std::to_string(getpid()) + " ]: ";
    }
    void TearDown() override {
        if (batch_ != nullptr) end_batch();
        config = {};
    }

    // The store's calls on config's paths, in the open batch.
    int lookup_name(const char* name, char* ip) { return store_.lookup_name(config.cache_file, name, ip, batch_); }
    int lookup_ip(const char* address, char* name) {
        return store_.lookup_ip(config.cache_file, address, name, batch_);
    }
    void append(const char* name, const char* ip) { store_.append(config.cache_file, name, ip, batch_); }
    void purge(std::int32_t purge_time) {
        cache_purge(store_, config.cache_file, config.hosts_file, purge_time, batch_);
    }
    // Opens a batch (a fresh value, as the loop makes one per wake-up) and ends it.
    void begin_batch() {
        if (!batch_storage_) batch_storage_ = std::make_unique<cache_batch>();
        batch_ = batch_storage_.get();
    }
    void end_batch() {
        store_.end(*batch_);
        batch_ = nullptr;
    }

    answer by_name(const std::string& name) {
        char ip[DNS_IP_SIZE] = "unchanged";
        const int found = lookup_name(name.c_str(), ip);
        return {found, ip};
    }
    answer by_name6(const std::string& name) {
        char ip[DNS_IP6_TEXT_SIZE] = "unchanged";
        const int found = store_.lookup_name(config.cache_file, name.c_str(), ip, batch_, cache_family::ipv6);
        return {found, ip};
    }
    answer by_address(const std::string& address) {
        char name[DNS_NAME_SIZE] = "unchanged";
        const int found = lookup_ip(address.c_str(), name);
        return {found, name};
    }

    static void set(char* field, const std::string& value) { std::snprintf(field, CONF_TEXT_SIZE, "%s", value.c_str()); }
    // The debug log so far, each line without its "[ <pid> ]: " prefix (the pid may be a
    // child's); the log is emptied.
    std::vector<std::string> take_log() {
        std::vector<std::string> out;
        for (std::string line : lines_of(read_file(log_))) {
            const std::size_t end = line.find(" ]: ");
            if (line.rfind("[ ", 0) == 0 && end != std::string::npos) line.erase(0, end + 4);
            out.push_back(line);
        }
        fs::remove(log_);
        return out;
    }
    std::string cache() const { return read_file(cache_); }
    fs::path old_path() const { return fs::path(cache_.string() + ".old"); }

    cache_store store_;
    std::unique_ptr<cache_batch> batch_storage_;
    cache_batch* batch_ = nullptr;  // the open batch, or none
    scratch_dir scratch_{"cache"};
    fs::path dir_, cache_, hosts_, log_;
    std::string prefix_;
};

}  // namespace cache_test
