#include "conf/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "base/debug_log.h"
#include "base/regular_file.h"
#include "base/system_log.h"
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

namespace {

// The built-in defaults, parsed from the rows into built_in during static initialisation
// (config_options is constant-initialised, so it is complete by then).
const bool built_in_ready = [] {
    for (const config_option& row : config_options) row.parse(row.default_text, built_in);
    built_in.daemon = 1;
    // The log follows the current settings from the start: its file and the foreground choice.
    debug_log_follow(config.debug_file, &config.daemon);
    return true;
}();

}  // namespace

void conf_copy_str(const char* src, conf_text& dst) {
    // At most 255 characters, so the field always keeps a terminating zero; the rest of the
    // field is zero-filled.
    const std::size_t n = copy_text_cut(dst, {src, strnlen(src, CONF_TEXT_SIZE - 1)});
    std::memset(dst + n, 0, CONF_TEXT_SIZE - n);
}

void conf_integer_kind::parse(const char* text, value_type& dst) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Accumulate with saturation: a number beyond the 32-bit range is clamped to it.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) magnitude = std::min<std::int64_t>(magnitude * 10 + (*p - '0'), limit);
    const std::int64_t value = negative ? -magnitude : magnitude;
    dst = static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

void conf_boolean_kind::parse(const char* text, value_type& dst) {
    const std::string_view t{text};
    dst = (t == "1" || ascii_iequal(t, "yes") || ascii_iequal(t, "on")) ? 1 : 0;
}

void conf_text_kind::print(std::FILE* out, const value_type& value) { std::fprintf(out, "%s", value); }

void conf_integer_kind::print(std::FILE* out, const value_type& value) { std::fprintf(out, "%d", value); }

void conf_boolean_kind::print(std::FILE* out, const value_type& value) {
    std::fprintf(out, "%s", value ? "yes" : "no");
}

void conf_defaults() {
    for (const config_option& row : config_options) row.copy(default_config, config);
    config.daemon = 1;
    config.dhcp_lease_file[0] = '\0';
    config.debug_file[0] = '\0';
}

const config_option* conf_find_option(const char* key) {
    for (const config_option& row : config_options) {
        if (ascii_iequal(key, row.name)) return &row;
    }
    return nullptr;
}

void conf_set_option(const char* key, const char* value) {
    if (!key || !value) return;
    if (const config_option* row = conf_find_option(key)) {
        row->parse(value, config);
        return;
    }
    std::fprintf(stderr, "Unkown config option: \"%s\"\n", key);
}

void conf_set_line_sink(conf_line_sink sink, void* context) {
    line_sink = sink;
    line_sink_context = context;
}

namespace {

// Applies text as a configuration file: pieces as fgets with a 256-byte buffer would cut
// them (a line, or 255 bytes of a longer one), each read up to its first NUL byte.
void apply_text(std::string_view text) {
    char line[CONF_TEXT_SIZE];
    int number = 1;
    bool continued = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t take = std::min<std::size_t>(text.size() - at, CONF_TEXT_SIZE - 1);
        if (const void* lf = std::memchr(text.data() + at, '\n', take))
            take = static_cast<std::size_t>(static_cast<const char*>(lf) - (text.data() + at)) + 1;
        std::memcpy(line, text.data() + at, take);
        line[take] = '\0';
        at += take;
        const bool cut = line[take - 1] != '\n';
        const bool this_continued = continued;
        const int this_number = number;
        continued = cut;
        if (!cut) ++number;
        const void* nul = std::memchr(line, '\0', take);
        const int nul_column = nul ? static_cast<int>(static_cast<const char*>(nul) - line) + 1 : 0;
        if (line[0] == '#') continue;
        std::size_t len = std::strlen(line);
        if (!cut && nul == nullptr) {
            line[--len] = '\0';
            if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        }
        char whole[CONF_TEXT_SIZE];
        std::memcpy(whole, line, len + 1);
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
        if (words[1]) {
            if (const config_option* r = conf_find_option(words[0]); r && r->rest_of_line) {
                // The value runs to the end of the line; blanks at its end are dropped.
                char* value = whole + (words[1] - line);
                std::size_t n = std::strlen(value);
                while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) value[--n] = '\0';
                words[1] = value;
                p = whole + len;
            }
        }
        if (!line_sink) {
            if (words[0] && !conf_find_option(words[0]))
                system_log(LOG_WARNING, "%s:%d: unknown key \"%s\"", config.config_file, this_number,
                           escaped_name(words[0]).c_str());
            conf_set_option(words[0], words[1]);
            continue;
        }
        const config_option* row = words[0] && words[1] ? conf_find_option(words[0]) : nullptr;
        if (row) row->parse(words[1], config);
        line_sink({this_number, this_continued, cut && at < text.size(), words[0], words[1], p, row, nul_column},
                  line_sink_context);
    }
}

}  // namespace

bool conf_read_whole(const char* path, std::string* text, const char** why) {
    text->clear();
    const unique_fd fd = open_regular(path, O_RDONLY, 0, why);
    if (fd.get() < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            *why = std::strerror(errno);
            return false;
        }
        text->append(buf, static_cast<std::size_t>(n));
    }
}

void conf_load(const char* path) {
    conf_defaults();

    std::string text;
    const char* why = nullptr;
    bool read = false;
    if (std::strlen(path) >= static_cast<std::size_t>(CONF_TEXT_SIZE)) {
        // config_file could not remember such a path, so a hang-up could not read the
        // same file again: refuse it rather than load what a reload would lose.
        std::fprintf(stderr, "config file path too long (at most %d characters): %s\n", CONF_TEXT_SIZE - 1, path);
        why = std::strerror(ENAMETOOLONG);
    } else {
        read = conf_read_whole(path, &text, &why);
        if (read && path != config.config_file) conf_copy_str(path, config.config_file);
    }
    if (!read) {
        const char* fallback_why = nullptr;
        read = config.config_file[0] != '\0' && conf_read_whole(config.config_file, &text, &fallback_why);
        if (!read) {
            // Report the failure of the path we were asked for, not of the fallback.
            std::fprintf(stderr, "no config file: %s\n", config.config_file[0] && fallback_why ? fallback_why : why);
            return;
        }
    }
    apply_text(text);
}

bool conf_reload(const char** why) {
    std::string text;
    if (!conf_read_whole(config.config_file, &text, why)) return false;
    if (text.empty()) {
        *why = "empty";
        return false;
    }
    conf_defaults();  // config_file is kept
    apply_text(text);
    return true;
}

void conf_print() {
    for (const config_option& row : config_options) {
        std::printf("# param %s \n", row.name);
        std::fputs(row.comment, stdout);
        std::fputs("#\n# Default : ", stdout);
        row.print(stdout, default_config);
        std::printf("\n#\n%s = ", row.name);
        row.print(stdout, config);
        std::fputs("\n\n", stdout);
    }
}
