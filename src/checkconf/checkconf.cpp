#include "checkconf/checkconf.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "base/resource.h"
#include "base/text.h"
#include "conf/config.h"
#include "dns/dns_address.h"

namespace {

struct check_state {
    const char* path;
    std::FILE* report;
    int problems = 0;
    std::array<int, std::size(config_options)> set_on_line{};  // line that last set each row; 0: none
};

__attribute__((format(printf, 3, 4))) void problem(check_state& s, int line, const char* format, ...) {
    if (line > 0) {
        std::fprintf(s.report, "%s:%d: ", s.path, line);
    } else {
        std::fprintf(s.report, "%s: ", s.path);
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(s.report, format, args);
    va_end(args);
    std::fputc('\n', s.report);
    ++s.problems;
}

// The text with every tab and other control byte written as \t or \DDD, so that the report
// shows what a key or value really holds.
std::string visible(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03u", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Edit distance (insertions, deletions, substitutions) between two short texts, letters A-Z
// folded as the reader folds them.
std::size_t distance(std::string_view a, std::string_view b) {
    std::size_t row[CONF_TEXT_SIZE + 1];
    if (b.size() > CONF_TEXT_SIZE) return std::numeric_limits<std::size_t>::max();
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ascii_fold(a[i - 1]) == ascii_fold(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The key a misspelt one most likely meant, or null.
const char* nearest_key(std::string_view key) {
    const char* best = nullptr;
    std::size_t best_distance = 3;  // two edits at most
    for (const config_option& row : config_options) {
        const std::size_t d = distance(key, row.name);
        if (d < best_distance) {
            best = row.name;
            best_distance = d;
        }
    }
    return best;
}

// True when text is an optional sign and decimal digits only, and the number fits 32 bits.
bool whole_number(std::string_view text, bool* in_range) {
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) return false;
    std::int64_t magnitude = 0;
    *in_range = true;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > std::int64_t{1} << 32) magnitude = std::int64_t{1} << 32;
    }
    const std::int64_t value = text[0] == '-' ? -magnitude : magnitude;
    *in_range = value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
    return true;
}

// yes or no, letters in any case.
bool yes_or_no(std::string_view text) { return distance(text, "yes") == 0 || distance(text, "no") == 0; }

void check_value(check_state& s, const conf_line& line) {
    const config_option& row = *line.row;
    const std::string_view value = line.value;
    const auto* text = std::get_if<conf_text_field>(&row.field);
    if (const auto* integer = std::get_if<conf_integer_field>(&row.field)) {
        const std::int32_t taken = config.*integer->member;
        bool in_range = true;
        if (!whole_number(value, &in_range)) {
            problem(s, line.number, "%s: \"%s\" is not a whole number; the daemon takes it as %d", row.name,
                    visible(value).c_str(), taken);
        } else if (!in_range) {
            problem(s, line.number, "%s: %s is beyond the 32-bit range; the daemon takes it as %d", row.name,
                    line.value, taken);
        }
    } else if (const auto* boolean = std::get_if<conf_boolean_field>(&row.field)) {
        if (!yes_or_no(value)) {
            const std::int32_t taken = config.*boolean->member;
            problem(s, line.number, "%s: \"%s\" is neither yes nor no; the daemon takes it as %s", row.name,
                    visible(value).c_str(), taken ? "yes" : "no");
        }
    } else if (text && text->member == &config_record::name_server) {
        in_addr addr{};
        dns_ip6 addr6;
        if (inet_pton(AF_INET, line.value, &addr) != 1 && !dns_ip6_parse(value, &addr6)) {
            problem(s, line.number,
                    "name_server: \"%s\" is neither an IPv4 address in dotted-quad form nor an IPv6 address",
                    visible(value).c_str());
        }
    } else if (value.find('\t') != std::string_view::npos) {
        problem(s, line.number, "%s: the value \"%s\" holds a tab, which the daemon keeps as part of it", row.name,
                visible(value).c_str());
    }
}

// A line whose key the daemon matches to no row, or that has no value: what the reader
// does with it instead of what it seems to say.
void check_unused_line(check_state& s, const conf_line& line) {
    const std::string_view key = line.key;
    if (key.find('\t') != std::string_view::npos) {
        problem(s, line.number, "a tab between key and value: the daemon reads \"%s\" as one word%s",
                visible(key).c_str(), line.value ? ", an unknown key" : " and ignores the line");
        return;
    }
    if (key[0] == '#') {
        problem(s, line.number, "'#' starts a comment only in the first column: the daemon reads \"%s\" as a key",
                visible(key).c_str());
        return;
    }
    const config_option* row = conf_find_option(line.key);
    if (!row) {
        if (const char* meant = nearest_key(key)) {
            problem(s, line.number, "unknown key \"%s\" (did you mean %s?)", visible(key).c_str(), meant);
        } else {
            problem(s, line.number, "unknown key \"%s\"", visible(key).c_str());
        }
        return;
    }
    // "key =" with nothing after it: the line is ignored. That is what it says when the
    // value in force is empty anyway (the printout writes debug_file so), not otherwise.
    if (const auto* text = std::get_if<conf_text_field>(&row->field); text && (config.*text->member)[0] == '\0')
        return;
    char* kept = nullptr;
    std::size_t size = 0;
    if (std::FILE* out = open_memstream(&kept, &size)) {
        row->print(out, config);
        std::fclose(out);
    }
    problem(s, line.number, "%s has no value: the daemon ignores the line and keeps %s", row->name,
            kept ? kept : "its value");
    std::free(kept);
}

void on_line(const conf_line& line, void* context) {
    check_state& s = *static_cast<check_state*>(context);
    if (line.cut && !line.continued) {
        problem(s, line.number, "line of 255 characters or more: the daemon reads the rest as a line of its own");
    }
    if (!line.key) return;
    if (!line.row) {
        check_unused_line(s, line);
        return;
    }
    s.set_on_line[line.row - config_options] = line.number;
    if (line.rest[0] != '\0') {
        problem(s, line.number, "%s: the daemon ignores what follows the value: \"%s\"", line.row->name,
                visible(line.rest).c_str());
    }
    check_value(s, line);
}

// The line that last set the text field, or 0 when its value is the built-in default.
int line_of(const check_state& s, conf_text config_record::*field) {
    for (std::size_t i = 0; i < s.set_on_line.size(); ++i) {
        const auto* text = std::get_if<conf_text_field>(&config_options[i].field);
        if (text && text->member == field) return s.set_on_line[i];
    }
    return 0;
}

std::string directory_of(const char* file) {
    const char* slash = std::strrchr(file, '/');
    if (!slash) return ".";
    if (slash == file) return "/";
    return std::string(file, slash);
}

// A file the daemon creates, appends to and (for the cache) renames within its directory:
// the directory must exist and be writable, and the file, when it is there, writable.
void check_writable(check_state& s, const char* key, conf_text config_record::*field) {
    const char* file = config.*field;
    const int line = line_of(s, field);
    const char* origin = line > 0 ? "" : " (the built-in default)";
    const std::string dir = directory_of(file);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        problem(s, line, "%s %s%s: directory %s: %s", key, file, origin, dir.c_str(), std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        problem(s, line, "%s %s%s: directory %s: %s", key, file, origin, dir.c_str(), std::strerror(ENOTDIR));
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        problem(s, line, "%s %s%s: directory %s is not writable: %s", key, file, origin, dir.c_str(),
                std::strerror(errno));
    } else if (::access(file, F_OK) == 0 && ::access(file, R_OK | W_OK) != 0) {
        problem(s, line, "%s %s%s: %s", key, file, origin, std::strerror(errno));
    }
}

void check_readable(check_state& s, const char* key, conf_text config_record::*field) {
    const char* file = config.*field;
    const file_ptr in{std::fopen(file, "r")};
    if (!in) {
        const int line = line_of(s, field);
        problem(s, line, "%s %s%s: %s", key, file, line > 0 ? "" : " (the built-in default)", std::strerror(errno));
    }
}

}  // namespace

int conf_check(const char* path, std::FILE* report, bool print) {
    check_state s{path, report};
    if (std::strlen(path) >= static_cast<std::size_t>(CONF_TEXT_SIZE)) {
        problem(s, 0, "a path of %d characters or more, which the daemon refuses", CONF_TEXT_SIZE);
        return 1;
    }
    {
        const file_ptr in{std::fopen(path, "r")};
        if (!in) {
            problem(s, 0, "%s", std::strerror(errno));
            return 1;
        }
    }
    conf_set_line_sink(on_line, &s);
    conf_load(path);
    conf_set_line_sink(nullptr, nullptr);

    check_writable(s, "cache_file", &config_record::cache_file);
    if (config.debug_file[0] != '\0') check_writable(s, "debug_file", &config_record::debug_file);
    check_readable(s, "hosts_file", &config_record::hosts_file);
    if (print) {
        std::fflush(report);
        conf_print();
        std::fflush(stdout);
    }
    return s.problems > 0 ? 1 : 0;
}
