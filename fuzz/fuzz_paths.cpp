// Feeds arbitrary bytes as the configuration's paths (ppp_dev and every file key) over a
// scratch directory that holds one of each kind of file (regular, empty, directory, FIFO, a
// device by a link, links to each, a dangling link), through the checks the daemon and the
// checker make of them. Checks that hold whatever the paths:
//   - non_regular_kind says what stat says, and open_regular, fopen_regular("r") and
//     local_read_file open exactly the regular files, never blocking (a FIFO without a
//     writer among them), and name the kind of what they refuse;
//   - a line of the debug log reaches debug_file when that is a regular file (made when
//     missing), and nothing blocks on anything else;
//   - the link test counts the link as up exactly when ppp_dev names a path that opens (a
//     name without '/' is an interface: never by a file), and once made it is kept;
//   - the daemon's value problems name each file key whose path is there but no regular
//     file, with the documented text, and no other;
//   - every line of the checker's report begins with "FILE:", it says 1 exactly when one
//     of them is a problem (not a warning), and what it says of ppp_dev agrees with the
//     link test.
// Every path lies inside the scratch directory (or names an interface): the input picks
// entries and names, never a '/' of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_log.h"
#include "base/regular_file.h"
#include "checkconf/checkconf.h"
#include "conf/conf_problems.h"
#include "conf/config.h"
#include "daemon/resolution.h"
#include "fuzz_files.h"
#include "local/local_names.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string dir;

// The entries of the scratch directory an input picks from.
constexpr const char* ENTRIES[] = {"file",     "empty",    "dir",  "fifo",        "link-file", "link-dir",
                                   "dangling", "null",     "missing", "dir/inner", "link-fifo", "dir/../file"};

// The file keys in the order the input gives their paths; ppp_dev first.
constexpr const char* KEYS[] = {"ppp_dev",         "cache_file", "hosts_file",  "deny_file",
                                "dhcp_lease_file", "debug_file", "resolv_file", "tls_ca_file"};

const char* field_of(const char* key) {
    for (const config_option& row : config_options)
        if (std::strcmp(row.name, key) == 0)
            if (const auto* text = std::get_if<conf_text_field>(&row.field)) return config.*text->member;
    std::abort();
}

// What stat says path is when it is there and no regular file, as non_regular_kind words it.
const char* kind_by_stat(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    return "not a regular file";
}

bool regular_by_stat(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

off_t size_by_stat(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_size : -1;
}

bool there_by_stat(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// A path from the input: an entry of the scratch directory, a name of the input's own in it
// (no '/', never "." or ".."), a path through a file or a missing directory, an interface
// name (no '/'), or nothing.
std::string path_of(const std::uint8_t*& data, const std::uint8_t* end) {
    const auto u8 = [&]() -> std::uint8_t { return data < end ? *data++ : 0; };
    const std::uint8_t pick = u8();
    const std::string base = dir + ((pick & 0x10) ? "//" : "/");
    std::string path;
    switch (pick & 0x0F) {
        case 12: path = base + "file/below"; break;
        case 13: path = base + "missing-dir/below"; break;
        case 14:
        case 15: {
            std::string name;
            for (std::uint8_t n = u8() % 48; n > 0 && data < end; --n) {
                const char c = static_cast<char>(u8());
                if (c != '/' && c != '\n' && c != '\r' && c != '\0' && c != '#') name += c;
            }
            // An interface name, or a name inside the scratch directory.
            if ((pick & 0x0F) == 14) return name;
            if (name == "." || name == ".." || name.empty()) name = "missing";
            path = base + name;
            break;
        }
        default: path = base + ENTRIES[(pick & 0x0F) % std::size(ENTRIES)]; break;
    }
    if (pick & 0x20) path += "/";
    if (pick & 0x40) path += std::string(300, 'x');  // longer than a setting holds: cut
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = fuzz_scratch_config("paths");
    namespace fs = std::filesystem;
    std::ofstream(dir + "/file") << "10.0.0.1 host.lan\n";
    std::ofstream(dir + "/empty");
    fs::create_directory(dir + "/dir");
    std::ofstream(dir + "/dir/inner") << "x\n";
    check(::mkfifo((dir + "/fifo").c_str(), 0600) == 0);
    fs::create_symlink(dir + "/file", dir + "/link-file");
    fs::create_symlink(dir + "/dir", dir + "/link-dir");
    fs::create_symlink(dir + "/fifo", dir + "/link-fifo");
    fs::create_symlink(dir + "/gone", dir + "/dangling");
    fs::create_symlink("/dev/null", dir + "/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* const end = data + size;
    const bool detect = size == 0 || (data[0] & 1) == 0;
    if (size > 0) ++data;
    std::string text = "name_server = 198.18.0.53\nppp_detect = " + std::string(detect ? "yes" : "no") + "\n";
    for (const char* key : KEYS) text += std::string(key) + " = " + path_of(data, end) + "\n";
    const std::string conf = dir + "/nubrik.conf";
    std::ofstream(conf, std::ios::trunc) << text;

    config = {};
    conf_load(conf.c_str());
    check(config.ppp_detect == (detect ? 1 : 0));

    for (const char* key : KEYS) {
        const char* path = field_of(key);
        if (path[0] == '\0') continue;
        const char* kind = kind_by_stat(path);
        const char* said = non_regular_kind(path);
        check((kind == nullptr) == (said == nullptr) && (kind == nullptr || std::strcmp(kind, said) == 0));
        // Opened only when regular; what is refused is named by its kind.
        const char* why = nullptr;
        const unique_fd fd = open_regular(path, O_RDONLY, 0, &why);
        check((fd.get() >= 0) == regular_by_stat(path));
        if (fd.get() < 0 && kind != nullptr) check(why != nullptr && std::strcmp(why, kind) == 0);
        why = nullptr;
        const file_ptr stream = fopen_regular(path, "r", &why);
        check(static_cast<bool>(stream) == regular_by_stat(path));
        std::string whole;
        const char* whole_why = nullptr;
        check(local_read_file(path, &whole, &whole_why) == regular_by_stat(path));
    }

    // The debug log opens its file for each line: a regular one gets the line, one that is
    // missing is made; afterwards the scratch directory is put back as it was.
    if (config.debug_file[0] != '\0') {
        const std::string debug(config.debug_file);
        const bool existed = there_by_stat(debug.c_str());
        const bool regular = regular_by_stat(debug.c_str());
        const off_t before = size_by_stat(debug.c_str());
        debug_log("probe of the paths\n");
        if (regular) {
            check(size_by_stat(debug.c_str()) > before);
            check(::truncate(debug.c_str(), before) == 0);
        } else if (!existed && regular_by_stat(debug.c_str())) {
            check(size_by_stat(debug.c_str()) > 0);
            check(::unlink(debug.c_str()) == 0);
        } else {
            check(size_by_stat(debug.c_str()) == before);
        }
    }

    // The link test: a file counts as up while it opens (a directory, FIFO or device too);
    // a name without '/' is an interface, whose state is its watch's, not this test's.
    const std::string link(config.ppp_dev);
    const bool interface = conf_ppp_dev_is_interface(config.ppp_dev);
    check(interface == (link.find('/') == std::string::npos));
    int state = -1;
    const int up = dns_link_up(&state);
    check(up == (!detect ? 1 : interface ? 0 : there_by_stat(config.ppp_dev) ? 1 : 0));
    if (detect) {
        check(state == up);
        check(dns_link_up(&state) == up);
    }

    // The value problems: each file key whose path is there and no regular file, worded
    // as documented; none for the others.
    const std::vector<conf_problem> problems = conf_value_problems(config);
    for (const char* key : KEYS) {
        if (std::strcmp(key, "ppp_dev") == 0) continue;
        const char* path = field_of(key);
        const char* kind = path[0] != '\0' ? kind_by_stat(path) : nullptr;
        const std::string expected =
            std::string(key) + " " + path + ": " + (kind ? kind : "") + ", not a regular file: the daemon cannot use it";
        std::size_t found = 0;
        for (const conf_problem& p : problems) {
            if (std::strcmp(p.row->name, key) != 0) continue;
            if (p.text.find("not a regular file: the daemon cannot use it") != std::string::npos) {
                check(kind != nullptr && p.text == expected);
                ++found;
            }
        }
        check(found == (kind != nullptr ? 1u : 0u));
    }

    // The checker: its lines all name the file; 1 exactly when it said anything; what it
    // says of ppp_dev agrees with the link test.
    char* report = nullptr;
    std::size_t report_size = 0;
    std::FILE* out = ::open_memstream(&report, &report_size);
    check(out != nullptr);
    const int said = conf_check(conf.c_str(), out, false);
    std::fclose(out);
    const std::string lines(report, report_size);
    std::free(report);
    bool problem = false;
    for (std::string_view rest(lines); !rest.empty();) {
        const std::size_t lf = rest.find('\n');
        check(lf != std::string_view::npos);
        const std::string_view line = rest.substr(0, lf);
        check(line.substr(0, conf.size() + 1) == conf + ":");
        // "FILE: warning: ..." or "FILE:LINE: warning: ...": a warning, which does not fail.
        std::string_view after = line.substr(conf.size() + 1);
        if (!after.empty() && after.front() >= '0' && after.front() <= '9') after.remove_prefix(after.find(':') + 1);
        if (after.substr(0, 10) != " warning: ") problem = true;
        rest.remove_prefix(lf + 1);
    }
    check(said == (problem ? 1 : 0));
    if (detect) {
        if (lines.find(": the link never counts as up\n") != std::string::npos) check(up == 0);
        if (lines.find(": the link counts as up whenever it opens\n") != std::string::npos) check(up == 1);
    }
    return 0;
}
