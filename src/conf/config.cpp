#include "conf/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "base/resource.h"

config_record config;

const config_record default_config = {
    .name_server = "9.9.9.9",  // a public resolver; users set their provider's
    .daemon = 1,
    .ppp_detect = 1,
    .purge_time = 172800,      // 48 hours
    .config_file = "",
    .deny_file = "/etc/nubrik.deny",
    .cache_file = "/var/cache/nubrik.cache",
    .hosts_file = "/etc/hosts",
    .ppp_dev = "/var/run/ppp0.pid",
    .dhcp_lease_file = "/var/state/dhcp.leases",
    .debug_file = "/var/log/nubrik.debug.log",
};

namespace {

constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return fold(x) == fold(y); });
}

constexpr bool is_separator(char c) { return c == ' ' || c == '='; }

}  // namespace

// Field order in the record is not the table order: the table is the printout order.
constexpr config_option config_options[] = {
    {"name_server", "# This is the IP of the upstream nameserver that nubrik queries\n",
     config.name_server, default_config.name_server, conf_copy_str, conf_copy_str, conf_print_str},
    {"ppp_detect",
     "# Do you want to check for a connection?\n# Set this only if you are using a ppp or isdn connection!\n",
     &config.ppp_detect, &default_config.ppp_detect, conf_copy_int, conf_parse_bool, conf_print_bool},
    {"purge_time",
     "# This will set the purge time, the time for a cached lookup\n# become invalid (in seconds)\n",
     &config.purge_time, &default_config.purge_time, conf_copy_int, conf_parse_int, conf_print_int},
    {"deny_file", "# Edit this file if you want some sites blocked....\n",
     config.deny_file, default_config.deny_file, conf_copy_str, conf_copy_str, conf_print_str},
    {"cache_file", "# Location of the cache file\n",
     config.cache_file, default_config.cache_file, conf_copy_str, conf_copy_str, conf_print_str},
    {"hosts_file", "# Location of the hosts file.\n",
     config.hosts_file, default_config.hosts_file, conf_copy_str, conf_copy_str, conf_print_str},
    {"dhcp_lease_file", "# If you use dhcp, set this to tell nubrik where to find\n# the dhcp leases.\n",
     config.dhcp_lease_file, default_config.dhcp_lease_file, conf_copy_str, conf_copy_str, conf_print_str},
    {"ppp_dev", "# nubrik monitors this file to determine when the machine is\n# connected to the net\n",
     config.ppp_dev, default_config.ppp_dev, conf_copy_str, conf_copy_str, conf_print_str},
    {"debug_file", "# Debug info log file\n# If you want nubrik to log debug info specify a file here.\n",
     config.debug_file, default_config.debug_file, conf_copy_str, conf_copy_str, conf_print_str},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

void conf_copy_str(const void* src, void* dst) {
    const auto* s = static_cast<const char*>(src);
    auto* d = static_cast<char*>(dst);
    // At most 255 characters, so the 256-byte field always keeps a terminating zero.
    const std::size_t n = strnlen(s, CONF_TEXT_SIZE - 1);
    if (d != s) std::memmove(d, s, n);
    std::memset(d + n, 0, CONF_TEXT_SIZE - n);
}

void conf_copy_int(const void* src, void* dst) {
    std::memcpy(dst, src, sizeof(std::int32_t));
}

void conf_parse_int(const void* text, void* dst) {
    const char* p = static_cast<const char*>(text);
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Accumulate with saturation: a number beyond the 32-bit range is clamped to it.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) magnitude = std::min<std::int64_t>(magnitude * 10 + (*p - '0'), limit);
    std::int64_t value = negative ? -magnitude : magnitude;
    value = std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    const auto v32 = static_cast<std::int32_t>(value);
    std::memcpy(dst, &v32, sizeof v32);
}

void conf_parse_bool(const void* text, void* dst) {
    const std::string_view t{static_cast<const char*>(text)};
    const std::int32_t v = (t == "1" || ascii_iequal(t, "yes") || ascii_iequal(t, "on")) ? 1 : 0;
    std::memcpy(dst, &v, sizeof v);
}

void conf_print_str(std::FILE* out, const void* src) {
    std::fprintf(out, "%s", static_cast<const char*>(src));
}

void conf_print_int(std::FILE* out, const void* src) {
    std::int32_t v;
    std::memcpy(&v, src, sizeof v);
    std::fprintf(out, "%d", v);
}

void conf_print_bool(std::FILE* out, const void* src) {
    std::int32_t v;
    std::memcpy(&v, src, sizeof v);
    std::fprintf(out, "%s", v ? "yes" : "no");
}

void conf_defaults() {
    for (const config_option* row = config_options; row->name; ++row) row->copy(row->default_value, row->value);
    config.daemon = 1;
    config.dhcp_lease_file[0] = '\0';
    config.debug_file[0] = '\0';
}

void conf_set_option(const char* key, const char* value) {
    if (!key || !value) return;
    for (const config_option* row = config_options; row->name; ++row) {
        if (ascii_iequal(key, row->name)) {
            row->parse(value, row->value);
            return;
        }
    }
    std::fprintf(stderr, "Unkown config option: \"%s\"\n", key);
}

void conf_load(const char* path) {
    conf_defaults();

    file_ptr file;
    if (std::strlen(path) >= static_cast<std::size_t>(CONF_TEXT_SIZE)) {
        // config_file could not remember such a path, so a hang-up could not read the
        // same file again: refuse it rather than load what a reload would lose.
        std::fprintf(stderr, "config file path too long (at most %d characters): %s\n", CONF_TEXT_SIZE - 1, path);
        errno = ENAMETOOLONG;
    } else {
        file.reset(std::fopen(path, "r"));
        if (file && path != config.config_file) conf_copy_str(path, config.config_file);
    }
    if (!file) {
        const int open_errno = errno;
        file.reset(std::fopen(config.config_file, "r"));
        if (!file) {
            // Report the failure of the path we were asked for, not of the fallback.
            std::fprintf(stderr, "no config file: %s\n", std::strerror(config.config_file[0] ? errno : open_errno));
            return;
        }
    }

    char line[CONF_TEXT_SIZE];
    while (std::fgets(line, sizeof line, file.get())) {
        if (line[0] == '#') continue;
        std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
            if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        }
        // Split into the first two words; separators are runs of blanks and '='.
        const char* words[2] = {nullptr, nullptr};
        int count = 0;
        char* p = line;
        while (count < 2) {
            while (*p && is_separator(*p)) ++p;
            if (!*p) break;
            words[count++] = p;
            while (*p && !is_separator(*p)) ++p;
            if (*p) *p++ = '\0';
        }
        conf_set_option(words[0], words[1]);
    }
}

void conf_print() {
    for (const config_option* row = config_options; row->name; ++row) {
        std::printf("# param %s \n", row->name);
        std::fputs(row->comment, stdout);
        std::fputs("#\n# Default : ", stdout);
        row->print(stdout, row->default_value);
        std::printf("\n#\n%s = ", row->name);
        row->print(stdout, row->value);
        std::fputs("\n\n", stdout);
    }
}
