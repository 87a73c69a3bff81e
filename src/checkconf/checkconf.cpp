#include "checkconf/checkconf.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "base/resource.h"
#include "base/text.h"
#include "base/regular_file.h"
#include "conf/conf_problems.h"
#include "conf/config.h"
#include "local/local_names.h"

namespace {

struct check_state {
    const char* path;
    std::FILE* report;
    int problems = 0;
    std::array<int, std::size(config_options)> set_on_line{};  // line that last set each row; 0: none
    std::array<std::string, std::size(config_options)> set_to{};  // the value that line left, as printed
    std::array<bool, std::size(config_options)> line_reported{};  // that line has a problem reported already
};

void vreport(check_state& s, int line, const char* format, va_list args) {
    if (line > 0) {
        std::fprintf(s.report, "%s:%d: ", s.path, line);
    } else {
        std::fprintf(s.report, "%s: ", s.path);
    }
    std::vfprintf(s.report, format, args);
    std::fputc('\n', s.report);
}

// A problem: the daemon reads the line otherwise than it says; the check fails.
__attribute__((format(printf, 3, 4))) void problem(check_state& s, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(s, line, format, args);
    va_end(args);
    ++s.problems;
}

// A warning: worth saying, but the daemon reads the line as written; the check passes.
__attribute__((format(printf, 3, 4))) void warning(check_state& s, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(s, line, format, args);
    va_end(args);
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

// What a boolean text seems to say: 1 or 0, or -1 when it says neither. The words are the
// ones people write for a switch; the daemon takes "1", "yes" and "on" as 1, all else as 0.
int meant_boolean(std::string_view text) {
    for (const char* word : {"yes", "on", "1", "true"})
        if (ascii_iequal(text, word)) return 1;
    for (const char* word : {"no", "off", "0", "false"})
        if (ascii_iequal(text, word)) return 0;
    return -1;
}

bool quoted(std::string_view value) {
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
}

// Checks the value of a line that set a row; true when it reported a problem.
bool check_value(check_state& s, const conf_line& line) {
    const config_option& row = *line.row;
    const std::string_view value = line.value;
    const auto* text = std::get_if<conf_text_field>(&row.field);
    if (quoted(value)) {
        if (text) {
            problem(s, line.number, "%s: the daemon keeps the quotes as part of the value: it uses %s, quotes included",
                    row.name, visible(value).c_str());
        } else {
            problem(s, line.number, "%s: the daemon keeps the quotes as part of the value: it takes %s as %s",
                    row.name, visible(value).c_str(), conf_printed(row, config).c_str());
        }
        return true;
    }
    if (const auto* integer = std::get_if<conf_integer_field>(&row.field)) {
        const std::int32_t taken = config.*integer->member;
        bool in_range = true;
        if (!whole_number(value, &in_range)) {
            problem(s, line.number, "%s: \"%s\" is not a whole number; the daemon takes it as %d", row.name,
                    visible(value).c_str(), taken);
            return true;
        }
        if (!in_range) {
            problem(s, line.number, "%s: %s is beyond the 32-bit range; the daemon takes it as %d", row.name,
                    line.value, taken);
            return true;
        }
    } else if (const auto* boolean = std::get_if<conf_boolean_field>(&row.field)) {
        const std::int32_t taken = config.*boolean->member;
        const int meant = meant_boolean(value);
        if (meant < 0) {
            problem(s, line.number, "%s: \"%s\" is neither yes nor no; the daemon takes it as %s", row.name,
                    visible(value).c_str(), taken ? "yes" : "no");
            return true;
        }
        if (meant != taken) {
            problem(s, line.number, "%s: the daemon takes \"%s\" as %s", row.name, visible(value).c_str(),
                    taken ? "yes" : "no");
            return true;
        }
    } else if (text && text->member == &config_record::name_server) {
        // Worded as the daemon words it at start-up and reload; the placeholder warning is
        // for the value in force only.
        bool reported = false;
        for (const conf_problem& p : conf_value_problems(config)) {
            if (p.row != &row || p.warning) continue;
            problem(s, line.number, "%s", p.text.c_str());
            reported = true;
        }
        return reported;
    } else if (value.find('\t') != std::string_view::npos) {
        problem(s, line.number, "%s: the value \"%s\" holds a tab, which the daemon keeps as part of it", row.name,
                visible(value).c_str());
        return true;
    }
    return false;
}

// The UTF-8 byte-order mark an editor may put before the first line.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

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

// What follows the value: nothing but separators, or a comment, is read as written.
bool only_blanks_or_comment(std::string_view rest) {
    const std::size_t start = rest.find_first_not_of(" =");
    return start == std::string_view::npos || rest[start] == '#';
}

void on_line(const conf_line& line, void* context) {
    check_state& s = *static_cast<check_state*>(context);
    if (line.nul_column > 0) {
        problem(s, line.number, "a NUL byte at column %d: the daemon reads the line only up to it",
                line.nul_column);
    }
    if (line.cut && !line.continued) {
        problem(s, line.number, "line of 255 characters or more: the daemon reads the rest as a line of its own");
    }
    if (!line.key) return;
    if (line.number == 1 && !line.continued && std::string_view{line.key}.starts_with(BYTE_ORDER_MARK)) {
        problem(s, line.number,
                "a byte-order mark (bytes EF BB BF) starts the file: the daemon reads \"%s\" as the first key, "
                "an unknown one, and ignores the line",
                visible(line.key).c_str());
        return;
    }
    if (!line.row) {
        check_unused_line(s, line);
        return;
    }
    const std::size_t index = static_cast<std::size_t>(line.row - config_options);
    const std::string value = conf_printed(*line.row, config);
    if (s.set_on_line[index] > 0 && s.set_to[index] != value) {
        problem(s, line.number, "%s is given twice: line %d sets %s, line %d sets %s; the daemon uses line %d's %s",
                line.row->name, s.set_on_line[index], s.set_to[index].c_str(), line.number, value.c_str(),
                line.number, value.c_str());
    }
    s.set_on_line[index] = line.number;
    s.set_to[index] = value;
    bool reported = line.nul_column > 0;
    if (!only_blanks_or_comment(line.rest)) {
        problem(s, line.number, "%s: the daemon ignores what follows the value: \"%s\"", line.row->name,
                visible(line.rest).c_str());
        reported = true;
    }
    reported = check_value(s, line) || reported;
    s.line_reported[index] = reported;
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

// The directories the unit makes at every start (CacheDirectory=, LogsDirectory= in
// nubrik.service), so missing before the first start of a fresh install.
constexpr const char* UNIT_DIRECTORIES[] = {"/var/cache/nubrik", "/var/log/nubrik"};

bool made_by_the_unit(const std::string& dir) {
    for (const char* made : UNIT_DIRECTORIES)
        if (dir == made) return true;
    return false;
}

// A file the daemon creates, appends to and (for the cache) renames within its directory:
// the directory must exist and be writable, and the file, when it is there, writable.
// True when the line that set field had a problem reported already (a quoted path, say):
// what follows from it is not said again.
bool reported_already(const check_state& s, conf_text config_record::*field) {
    for (std::size_t i = 0; i < s.set_on_line.size(); ++i) {
        const auto* text = std::get_if<conf_text_field>(&config_options[i].field);
        if (text && text->member == field) return s.line_reported[i];
    }
    return false;
}

void check_writable(check_state& s, const char* key, conf_text config_record::*field) {
    const char* file = config.*field;
    // Not a regular file: said by conf_value_problems, and nothing else matters then.
    if (reported_already(s, field) || non_regular_kind(file) != nullptr) return;
    const int line = line_of(s, field);
    const char* origin = line > 0 ? "" : " (the built-in default)";
    const std::string dir = directory_of(file);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT && made_by_the_unit(dir)) return;
        problem(s, line, "%s %s%s: directory %s: %s", key, file, origin, dir.c_str(), std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        problem(s, line, "%s %s%s: directory %s: %s", key, file, origin, dir.c_str(), std::strerror(ENOTDIR));
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        problem(s, line, "%s %s%s: directory %s is not writable: %s", key, file, origin, dir.c_str(),
                std::strerror(errno));
    } else if (non_regular_kind(file) == nullptr && ::access(file, F_OK) == 0 && ::access(file, R_OK | W_OK) != 0) {
        problem(s, line, "%s %s%s: %s", key, file, origin, std::strerror(errno));
    }
}

// A file the daemon only reads: one that cannot be read is a problem, one that is not there
// a warning saying what the daemon does without it (missing null: not even that). True when
// the file can be read.
bool check_readable(check_state& s, const char* key, conf_text config_record::*field, const char* missing) {
    if (reported_already(s, field)) return false;
    const char* file = config.*field;
    if (non_regular_kind(file) != nullptr) return false;  // said by conf_value_problems
    const file_ptr in{std::fopen(file, "r")};
    if (in) return true;
    const int line = line_of(s, field);
    const char* origin = line > 0 ? "" : " (the built-in default)";
    if (errno != ENOENT)
        problem(s, line, "%s %s%s: %s", key, file, origin, std::strerror(errno));
    else if (missing != nullptr)
        warning(s, line, "warning: %s %s%s: %s: %s", key, file, origin, std::strerror(ENOENT), missing);
    return false;
}

// The deny file: lines the daemon skips as invalid.
void check_deny_file(check_state& s) {
    if (config.deny_file[0] == '\0') return;
    const int line = line_of(s, &config_record::deny_file);
    // The built-in default names the file one makes to block names: not there, nothing is,
    // as meant. Any other path was named to be used.
    const bool named = std::string_view{config.deny_file} != default_config.deny_file;
    if (!check_readable(s, "deny_file", &config_record::deny_file, named ? "nothing is blocked" : nullptr)) return;
    std::string text;
    const char* why = "";
    if (!local_read_file(config.deny_file, &text, &why)) {
        problem(s, line, "deny_file %s: %s", config.deny_file, why);
        return;
    }
    const deny_list::load got = deny_list::read(text);
    if (got.invalid_lines > 0)
        warning(s, line, "warning: deny_file %s: %zu lines give no name and are skipped (the first: line %zu)",
                config.deny_file, got.invalid_lines, got.first_invalid);
}

// The lease file: missing is a warning (the DHCP server may not have written it yet), as
// are host names the daemon skips.
void check_lease_file(check_state& s) {
    if (config.dhcp_lease_file[0] == '\0') return;
    const int line = line_of(s, &config_record::dhcp_lease_file);
    if (!check_readable(s, "dhcp_lease_file", &config_record::dhcp_lease_file,
                        "no leases until the DHCP server writes it"))
        return;
    std::string text;
    const char* why = "";
    if (!local_read_file(config.dhcp_lease_file, &text, &why)) {
        problem(s, line, "dhcp_lease_file %s: %s", config.dhcp_lease_file, why);
        return;
    }
    const lease_read got = local_read_leases(text, static_cast<std::int64_t>(std::time(nullptr)));
    for (const std::string& name : got.invalid)
        warning(s, line, "warning: dhcp_lease_file %s: lease host name \"%s\" is no valid DNS name: skipped",
                config.dhcp_lease_file, visible(name).c_str());
    if (got.format == lease_format::none && text.find_first_not_of(" \t\r\n") != std::string::npos)
        warning(s, line, "warning: dhcp_lease_file %s: no leases in a format the daemon reads (ISC dhcpd, dnsmasq, "
                "Kea CSV)", config.dhcp_lease_file);
}

// The link file is only tested: it counts as up while it opens. A directory that does not
// exist makes the link never count as up; a directory, FIFO or device as the file makes it
// count as up for good.
// A ppp_dev without '/' names an interface, whose state the kernel reports: it must be a
// name an interface can have; one that is not there now is a warning (pppd makes ppp0
// when it dials).
void check_link_interface(check_state& s, int line) {
    const std::string_view name = config.ppp_dev;
    const bool valid = !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
                       name.find_first_of(" \t:") == std::string_view::npos;
    if (!valid) {
        problem(s, line,
                "ppp_dev: \"%s\" holds no '/', so it names an interface, but no interface can have that name "
                "(at most %d characters, no blank or ':'): the link never counts as up",
                visible(name).c_str(), IF_NAMESIZE - 1);
    } else if (if_nametoindex(config.ppp_dev) == 0) {
        warning(s, line, "warning: ppp_dev: no interface %s now; the link counts as down until it is there, up and "
                         "has an address",
                visible(name).c_str());
    }
}

void check_link_file(check_state& s) {
    if (!config.ppp_detect || reported_already(s, &config_record::ppp_dev)) return;
    const char* file = config.ppp_dev;
    const int line = line_of(s, &config_record::ppp_dev);
    if (conf_ppp_dev_is_interface(file)) {
        check_link_interface(s, line);
        return;
    }
    const char* origin = line > 0 ? "" : " (the built-in default)";
    const std::string dir = directory_of(file);
    struct stat st {};
    const int error = ::stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0) {
        problem(s, line, "ppp_dev %s%s: directory %s: %s: the link never counts as up", file, origin, dir.c_str(),
                std::strerror(error));
    } else if (const char* kind = non_regular_kind(file)) {
        problem(s, line, "ppp_dev %s%s: %s, not a regular file: the link counts as up whenever it opens", file,
                origin, kind);
    }
}

// The file the link writes its servers to: a missing one is a warning only (the link
// writes it when it comes up), an unreadable one a problem; a file without a usable
// nameserver line leaves name_server in force.
void check_resolv_file(check_state& s) {
    const char* file = config.resolv_file;
    if (file[0] == '\0' || reported_already(s, &config_record::resolv_file) || non_regular_kind(file)) return;
    const int line = line_of(s, &config_record::resolv_file);
    struct stat st {};
    if (::stat(file, &st) != 0 && errno == ENOENT) {
        warning(s, line, "warning: resolv_file %s: not there now; name_server is used until it is", file);
        return;
    }
    std::string text;
    const char* why = nullptr;
    if (!conf_read_whole(file, &text, &why)) problem(s, line, "resolv_file %s: %s", file, why);
}

// Interface names that do not exist now: a warning, as a link's interface comes and goes.
void check_interfaces(check_state& s) {
    const int line = line_of(s, &config_record::interfaces);
    const std::string_view names = config.interfaces;
    if (names.empty()) return;
    for (std::size_t start = 0; start <= names.size();) {
        const std::size_t comma = std::min(names.find(',', start), names.size());
        const std::string name{names.substr(start, comma - start)};
        start = comma + 1;
        if (name.empty()) {
            problem(s, line, "interfaces: an empty name between commas");
        } else if (if_nametoindex(name.c_str()) == 0) {
            warning(s, line, "warning: interfaces: no interface %s now; its subnets are served once it is there",
                    visible(name).c_str());
        }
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
        std::string text;
        const char* why = nullptr;
        if (!conf_read_whole(path, &text, &why)) {
            if (non_regular_kind(path) != nullptr) {
                problem(s, 0, "%s, not a regular file: the daemon cannot read it and runs on the built-in defaults",
                        why);
            } else {
                problem(s, 0, "%s", why);
            }
            return 1;
        }
    }
    conf_set_line_sink(on_line, &s);
    conf_load(path);
    conf_set_line_sink(nullptr, nullptr);

    check_writable(s, "cache_file", &config_record::cache_file);
    if (config.debug_file[0] != '\0') check_writable(s, "debug_file", &config_record::debug_file);
    check_readable(s, "hosts_file", &config_record::hosts_file, "no names from a hosts file");
    check_deny_file(s);
    check_lease_file(s);
    check_link_file(s);
    check_resolv_file(s);
    check_interfaces(s);
    // What the daemon itself says of the values at start-up and at every reload, with the
    // line that set each (none for a built-in default).
    for (const conf_problem& p : conf_value_problems(config)) {
        const std::size_t index = static_cast<std::size_t>(p.row - config_options);
        if (s.line_reported[index]) continue;
        if (p.warning) {
            warning(s, s.set_on_line[index], "%s", p.text.c_str());
        } else {
            problem(s, s.set_on_line[index], "%s", p.text.c_str());
        }
    }
    if (print) {
        std::fflush(report);
        conf_print();
        std::fflush(stdout);
    }
    return s.problems > 0 ? 1 : 0;
}
