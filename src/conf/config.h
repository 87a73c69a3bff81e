// The daemon's settings: one fixed-layout record of current values (`config`), one of
// built-in defaults (`default_config`), and the option table (`config_options`) that
// describes every key a configuration file may set.
//
// Configuration file grammar, one setting per line:
//
//     # comment (only when '#' is in the very first column)
//     key = value        key value        key=value        key  =  value
//
// Blanks and '=' separate words; the first word is the key (case-insensitive over A-Z),
// the second the value; further words are ignored. Lines end in LF or CR LF and are read
// in pieces of at most 255 characters.
#pragma once

#include <cstdint>
#include <cstdio>

// Width of every text field of the configuration, terminating zero included.
inline constexpr int CONF_TEXT_SIZE = 256;

struct config_record {
    char name_server[CONF_TEXT_SIZE];      // upstream server, dotted-quad IPv4 text
    std::int32_t daemon;                   // 1: detach; 0: foreground, log echoed on stderr
    std::int32_t ppp_detect;               // boolean: test ppp_dev before forwarding
    std::int32_t purge_time;               // seconds a cache entry lives
    char config_file[CONF_TEXT_SIZE];      // last file conf_load opened; "" until then
    char deny_file[CONF_TEXT_SIZE];        // stored and printed only
    char cache_file[CONF_TEXT_SIZE];       // the name cache
    char hosts_file[CONF_TEXT_SIZE];       // imported at every purge
    char ppp_dev[CONF_TEXT_SIZE];          // link counts as up while this file opens
    char dhcp_lease_file[CONF_TEXT_SIZE];  // stored and printed only
    char debug_file[CONF_TEXT_SIZE];       // debug log; "" means none
};

// The current configuration. All zero until conf_defaults runs; every module reads its
// fields afresh at each use, so a reload takes effect at the next use.
extern config_record config;
// The built-in defaults, made from the option table before main; never changes after.
extern const config_record& default_config;

// One kind of value: the three operations every row of that kind uses. A row names its
// kind once, so its copy, parse and print always belong together.
struct config_kind {
    const char* name;                            // "text", "integer" or "boolean"
    void (*copy)(const void* src, void* dst);
    void (*parse)(const void* text, void* dst);  // text: the zero-terminated value
    void (*print)(std::FILE* out, const void* src);
};

// Text: conf_copy_str copies and parses, conf_print_str prints.
extern const config_kind conf_kind_text;
// Integer: conf_copy_int, conf_parse_int, conf_print_int.
extern const config_kind conf_kind_integer;
// Boolean: conf_copy_int, conf_parse_bool, conf_print_bool.
extern const config_kind conf_kind_boolean;

// One row of the option table: a key, its printout comment, its kind, its built-in default
// as a configuration file would write it, and where its current and default values live.
// The row is the only place the key and its default are written down: default_config is
// made from the default texts before main runs.
struct config_option {
    const char* name;
    const char* comment;
    const config_kind* kind;
    const char* default_text;
    void* value;                // the key's field in config
    const void* default_value;  // the key's field in default_config
};

// The option table in printout order, ended by a row whose name is null.
extern const config_option config_options[];

// Text kind: copies at most 255 characters of src into the 256-byte dst, zero-fills the
// rest (so the field is always terminated).
void conf_copy_str(const void* src, void* dst);
// Integer and boolean kinds: copies the 32-bit value.
void conf_copy_int(const void* src, void* dst);
// Integer kind: optional blanks/tabs, optional sign, decimal digits up to the first other
// character; no digits gives 0; values beyond the 32-bit range are clamped to it.
void conf_parse_int(const void* text, void* dst);
// Boolean kind: "1", or "yes"/"on" in any case, give 1; everything else 0.
void conf_parse_bool(const void* text, void* dst);
// Text kind: writes the text with "%s".
void conf_print_str(std::FILE* out, const void* src);
// Integer kind: writes the value with "%d".
void conf_print_int(std::FILE* out, const void* src);
// Boolean kind: writes "yes" for non-zero, else "no".
void conf_print_bool(std::FILE* out, const void* src);

// The row whose name equals key (case-insensitive over A-Z), or null.
const config_option* conf_find_option(const char* key);

// What conf_load made of one piece of a file: a line, or one 255-character piece of a
// longer line. For a checker that wants line numbers; the daemon installs no sink.
struct conf_line {
    int number;                // line number in the file, from 1; a line's pieces share it
    bool continued;            // this piece goes on with a line that a previous piece began
    bool cut;                  // the line goes on past this piece
    const char* key;           // the first word, or null
    const char* value;         // the second word, or null
    const char* rest;          // what follows the value (further words), "" when nothing
    const config_option* row;  // the row the value was stored through; null when none was
};
// Called for every piece that is not a comment, after its value was applied.
using conf_line_sink = void (*)(const conf_line& line, void* context);
// Installs the sink (null removes it). While one is installed, conf_load hands a line with an
// unknown key to the sink instead of reporting it on stderr.
void conf_set_line_sink(conf_line_sink sink, void* context);

// Resets config to the built-in defaults, daemon to 1, and empties dhcp_lease_file and
// debug_file; config_file is kept.
void conf_defaults();
// Resets to the defaults, then reads the file at path (or, if it does not open, the one
// named by config_file) and applies every key. Failures are reported on stderr only.
// A path of 256 characters or more cannot be remembered in config_file: it is refused
// with a message, and the fallback to config_file applies as for a file that does not open.
void conf_load(const char* path);
// Stores value into the row whose name equals key (case-insensitive over A-Z); null key or
// value does nothing; an unknown key is reported on stderr.
void conf_set_option(const char* key, const char* value);
// Writes the annotated configuration (every row: comment, default, current value) to stdout.
void conf_print();
