#include "conf/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "base/debug_log.h"
#include "base/resource.h"
#include "base/text.h"

config_record config;

namespace {

// Filled from the rows' default texts before main (see below); read through default_config.
config_record built_in;

constexpr bool is_separator(char c) { return c == ' ' || c == '='; }

conf_line_sink line_sink = nullptr;
void* line_sink_context = nullptr;

}  // namespace

const config_record& default_config = built_in;

constexpr config_kind conf_kind_text = {"text", conf_copy_str, conf_copy_str, conf_print_str};
constexpr config_kind conf_kind_integer = {"integer", conf_copy_int, conf_parse_int, conf_print_int};
constexpr config_kind conf_kind_boolean = {"boolean", conf_copy_int, conf_parse_bool, conf_print_bool};

// Field order in the record is not the table order: the table is the printout order.
constexpr config_option config_options[] = {
    // A public resolver as a placeholder: users set their provider's.
    {"name_server", "# This is the IP of the upstream nameserver that nubrik queries\n", &conf_kind_text,
     "9.9.9.9", config.name_server, built_in.name_server},
    {"ppp_detect",
     "# Do you want to check for a connection?\n# Set this only if you are using a ppp or isdn connection!\n",
     &conf_kind_boolean, "yes", &config.ppp_detect, &built_in.ppp_detect},
    // 48 hours.
    {"purge_time",
     "# This will set the purge time, the time for a cached lookup\n# become invalid (in seconds)\n",
     &conf_kind_integer, "172800", &config.purge_time, &built_in.purge_time},
    {"deny_file", "# Edit this file if you want some sites blocked....\n", &conf_kind_text, "/etc/nubrik.deny",
     config.deny_file, built_in.deny_file},
    {"cache_file", "# Location of the cache file\n", &conf_kind_text, "/var/cache/nubrik.cache",
     config.cache_file, built_in.cache_file},
    {"hosts_file", "# Location of the hosts file.\n", &conf_kind_text, "/etc/hosts", config.hosts_file,
     built_in.hosts_file},
    {"dhcp_lease_file", "# If you use dhcp, set this to tell nubrik where to find\n# the dhcp leases.\n",
     &conf_kind_text, "/var/state/dhcp.leases", config.dhcp_lease_file, built_in.dhcp_lease_file},
    {"ppp_dev", "# nubrik monitors this file to determine when the machine is\n# connected to the net\n",
     &conf_kind_text, "/var/run/ppp0.pid", config.ppp_dev, built_in.ppp_dev},
    {"debug_file", "# Debug info log file\n# If you want nubrik to log debug info specify a file here.\n",
     &conf_kind_text, "/var/log/nubrik.debug.log", config.debug_file, built_in.debug_file},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The built-in defaults, parsed from the rows into built_in during static initialisation
// (config_options is constant-initialised, so it is complete by then).
const bool built_in_ready = [] {
    for (const config_option* row = config_options; row->name; ++row) {
        // built_in is not const; only default_config's view of it is.
        row->kind->parse(row->default_text, const_cast<void*>(row->default_value));
    }
    built_in.daemon = 1;
    // The log follows the current settings from the start: its file and the foreground choice.
    debug_log_follow(config.debug_file, &config.daemon);
    return true;
}();

}  // namespace

void conf_copy_str(const void* src, void* dst) {
    const auto* s = static_cast<const char*>(src);
    auto* d = static_cast<char*>(dst);
    // At most 255 characters, so the 256-byte field always keeps a terminating zero; the
    // rest of the field is zero-filled.
    const std::size_t n = copy_text_cut({d, CONF_TEXT_SIZE}, {s, strnlen(s, CONF_TEXT_SIZE - 1)});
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
    for (const config_option* row = config_options; row->name; ++row) row->kind->copy(row->default_value, row->value);
    config.daemon = 1;
    config.dhcp_lease_file[0] = '\0';
    config.debug_file[0] = '\0';
}

const config_option* conf_find_option(const char* key) {
    for (const config_option* row = config_options; row->name; ++row) {
        if (ascii_iequal(key, row->name)) return row;
    }
    return nullptr;
}

void conf_set_option(const char* key, const char* value) {
    if (!key || !value) return;
    if (const config_option* row = conf_find_option(key)) {
        row->kind->parse(value, row->value);
        return;
    }
    std::fprintf(stderr, "Unkown config option: \"%s\"\n", key);
}

void conf_set_line_sink(conf_line_sink sink, void* context) {
    line_sink = sink;
    line_sink_context = context;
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
    int number = 1;
    bool continued = false;
    while (std::fgets(line, sizeof line, file.get())) {
        std::size_t len = std::strlen(line);
        const bool cut = len == 0 || line[len - 1] != '\n';
        const bool this_continued = continued;
        const int this_number = number;
        continued = cut;
        if (!cut) ++number;
        if (line[0] == '#') continue;
        if (!cut) {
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
        if (!line_sink) {
            conf_set_option(words[0], words[1]);
            continue;
        }
        const config_option* row = words[0] && words[1] ? conf_find_option(words[0]) : nullptr;
        if (row) row->kind->parse(words[1], row->value);
        line_sink({this_number, this_continued, cut && !std::feof(file.get()), words[0], words[1], p, row},
                  line_sink_context);
    }
}

void conf_print() {
    for (const config_option* row = config_options; row->name; ++row) {
        std::printf("# param %s \n", row->name);
        std::fputs(row->comment, stdout);
        std::fputs("#\n# Default : ", stdout);
        row->kind->print(stdout, row->default_value);
        std::printf("\n#\n%s = ", row->name);
        row->kind->print(stdout, row->value);
        std::fputs("\n\n", stdout);
    }
}
