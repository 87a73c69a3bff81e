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
// the second the value; further words are ignored. A row marked rest_of_line takes the rest
// of the line from the second word on as its value (forward_zones: domain=server items).
// Lines end in LF or CR LF and are read in pieces of at most 255 characters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "upstream/upstream_list.h"

// Width of every text field of the configuration, terminating zero included.
inline constexpr int CONF_TEXT_SIZE = 256;

struct config_record {
    char name_server[CONF_TEXT_SIZE];      // upstream servers in order, comma-separated
                                           // (IPv4, IPv6, link-local IPv6 with %interface),
                                           // @port#name^sha256/pin for one asked over TLS
    std::int32_t daemon;                   // 1: detach; 0: foreground, log echoed on stderr
    std::int32_t ppp_detect;               // boolean: test ppp_dev before forwarding
    std::int32_t purge_time;               // seconds a cache entry lives
    char config_file[CONF_TEXT_SIZE];      // last file conf_load opened; "" until then
    char deny_file[CONF_TEXT_SIZE];        // names answered locally (blocked), never forwarded
    char cache_file[CONF_TEXT_SIZE];       // the name cache
    char hosts_file[CONF_TEXT_SIZE];       // imported at every purge
    char ppp_dev[CONF_TEXT_SIZE];          // with a '/': link counts as up while this file
                                           // opens; without: the interface whose state it is
    char dhcp_lease_file[CONF_TEXT_SIZE];  // the DHCP server's leases: the LAN's names
    char debug_file[CONF_TEXT_SIZE];       // debug log; "" means none
    char interfaces[CONF_TEXT_SIZE];       // names of the interfaces whose subnets are served,
                                           // separated by ','; "" means every interface
    char tls_ca_file[CONF_TEXT_SIZE];      // CA certificates (PEM) for TLS upstreams; "": the
                                           // system's store
    char domain[CONF_TEXT_SIZE];           // the LAN's domain; "" means none
    char resolv_file[CONF_TEXT_SIZE];      // resolv.conf-format file whose nameserver lines,
                                           // while it has any, replace name_server; "": none
    char forward_zones[CONF_TEXT_SIZE];    // domain=server[,server]... for per-domain servers
};

// The current configuration. All zero until conf_defaults runs; every module reads its
// fields afresh at each use, so a reload takes effect at the next use.
extern config_record config;
// The built-in defaults, made from the option table before main; never changes after.
extern const config_record& default_config;

// A text field of the record: 255 characters at most and a terminating zero.
using conf_text = char[CONF_TEXT_SIZE];

// Copies at most 255 characters of src into dst and zero-fills the rest of the field, so the
// field is always terminated. The text kind copies and parses with it.
void conf_copy_str(const char* src, conf_text& dst);

// The kinds of value, each one set of operations on the field type it owns. A row holds its
// field as a member pointer of that type, so a row cannot pair a key with a field of another
// type, and its copy, parse and print always belong together.
struct conf_text_kind {
    using value_type = conf_text;
    static void copy(const value_type& src, value_type& dst) { conf_copy_str(src, dst); }
    static void parse(const char* text, value_type& dst) { conf_copy_str(text, dst); }
    // Writes the text with "%s".
    static void print(std::FILE* out, const value_type& value);
};
struct conf_integer_kind {
    using value_type = std::int32_t;
    static void copy(const value_type& src, value_type& dst) { dst = src; }
    // Optional blanks/tabs, optional sign, decimal digits up to the first other character; no
    // digits gives 0; values beyond the 32-bit range are clamped to it.
    static void parse(const char* text, value_type& dst);
    // Writes the value with "%d".
    static void print(std::FILE* out, const value_type& value);
};
struct conf_boolean_kind {
    using value_type = std::int32_t;
    static void copy(const value_type& src, value_type& dst) { dst = src; }
    // "1", or "yes"/"on" in any case, give 1; everything else 0.
    static void parse(const char* text, value_type& dst);
    // Writes "yes" for non-zero, else "no".
    static void print(std::FILE* out, const value_type& value);
};

// Where a row's value lives: the same field of config and of default_config.
template <class Kind>
struct conf_field {
    using kind = Kind;
    typename Kind::value_type config_record::*member;
};
using conf_text_field = conf_field<conf_text_kind>;
using conf_integer_field = conf_field<conf_integer_kind>;
using conf_boolean_field = conf_field<conf_boolean_kind>;

// One row of the option table: a key, its printout comment, its built-in default as a
// configuration file would write it, and its field with the kind that field is read with.
// The row is the only place the key and its default are written down: default_config is
// made from the default texts before main runs.
struct config_option {
    const char* name;
    const char* comment;
    const char* default_text;
    std::variant<conf_text_field, conf_integer_field, conf_boolean_field> field;
    // The value is the rest of the line from its first word on (blanks and '=' included,
    // blanks at the end dropped), for a value that is a list of name=value items.
    bool rest_of_line = false;

    // The row's field of from into the same field of to.
    void copy(const config_record& from, config_record& to) const {
        std::visit([&](auto f) { decltype(f)::kind::copy(from.*f.member, to.*f.member); }, field);
    }
    // text (zero-terminated) parsed by the row's kind into the row's field of to.
    void parse(const char* text, config_record& to) const {
        std::visit([&](auto f) { decltype(f)::kind::parse(text, to.*f.member); }, field);
    }
    // The row's field of from, written as the printout writes it.
    void print(std::FILE* out, const config_record& from) const {
        std::visit([&](auto f) { decltype(f)::kind::print(out, from.*f.member); }, field);
    }
};

// The rows are made by these, one per kind; the field's type must be the kind's.
constexpr config_option text_option(const char* name, const char* comment, const char* default_text,
                                    conf_text config_record::*member) {
    return {name, comment, default_text, conf_text_field{member}};
}
// A text row whose value is the rest of the line (see rest_of_line).
constexpr config_option text_line_option(const char* name, const char* comment, const char* default_text,
                                         conf_text config_record::*member) {
    return {name, comment, default_text, conf_text_field{member}, true};
}
constexpr config_option integer_option(const char* name, const char* comment, const char* default_text,
                                       std::int32_t config_record::*member) {
    return {name, comment, default_text, conf_integer_field{member}};
}
constexpr config_option boolean_option(const char* name, const char* comment, const char* default_text,
                                       std::int32_t config_record::*member) {
    return {name, comment, default_text, conf_boolean_field{member}};
}

// The option table in printout order. Field order in the record is not the table order.
inline constexpr config_option config_options[] = {
    // A public resolver as a placeholder: users set their provider's.
    text_option("name_server",
                "# This is the IP of the upstream nameserver that nubrik queries\n"
                "# Several, separated by commas, are asked in that order: the first that\n"
                "# answers; one that fails is passed over for 30 seconds.\n",
                "9.9.9.9", &config_record::name_server),
    boolean_option("ppp_detect",
                   "# yes (the default): a miss is forwarded only while the file ppp_dev can be\n"
                   "# opened (the dial-up link is up); while it cannot, misses get a server failure\n"
                   "# and nothing dials. Right for a ppp or isdn link; set no on a permanent link.\n",
                   "yes", &config_record::ppp_detect),
    // 48 hours.
    integer_option("purge_time",
                   "# This will set the purge time, the time for a cached lookup\n# become invalid (in seconds)\n",
                   "172800", &config_record::purge_time),
    text_option("deny_file",
                "# Names blocked: every name in this file, and every name under it, is answered\n"
                "# here and never forwarded: A 0.0.0.0, AAAA ::, other types no records.\n"
                "# Hosts-format lines (0.0.0.0 ads.example) or one name per line, # comments.\n"
                "# Read at start-up, at reload and when it changes; a missing file blocks nothing.\n",
                "/etc/nubrik.deny", &config_record::deny_file),
    text_option("cache_file", "# Location of the cache file\n", "/var/cache/nubrik.cache",
                &config_record::cache_file),
    text_option("hosts_file", "# Location of the hosts file.\n", "/etc/hosts", &config_record::hosts_file),
    text_option("dhcp_lease_file",
                "# The DHCP server's lease file (ISC dhcpd, dnsmasq or Kea CSV): the host name of\n"
                "# every active lease answers with its address, and the address with the name.\n"
                "# Read at start-up, at reload and when it changes. Unset unless given here (the\n"
                "# default below is the usual place of ISC dhcpd's file).\n",
                "/var/state/dhcp.leases", &config_record::dhcp_lease_file),
    text_option("ppp_dev",
                "# nubrik monitors this file to determine when the machine is\n# connected to the net\n"
                "# A value without '/' names a network interface instead (ppp0, wwan0):\n"
                "# the link is up while it is up and has an address.\n",
                "/var/run/ppp0.pid", &config_record::ppp_dev),
    text_option("debug_file", "# Debug info log file\n# If you want nubrik to log debug info specify a file here.\n",
                "/var/log/nubrik.debug.log", &config_record::debug_file),
    // Empty: every interface, so a gateway that names none is served as before.
    text_option("interfaces",
                "# The interfaces whose subnets are local and served, separated by commas\n"
                "# (eth0,wlan0). Empty: every interface. Name only the LAN side on a gateway\n"
                "# whose uplink is an Ethernet segment, so that its neighbours are not served.\n",
                "", &config_record::interfaces),
    // Empty: the system's CA store (ca-certificates), which public DNS-over-TLS servers need.
    text_option("tls_ca_file",
                "# The CA certificates (PEM) a TLS upstream's certificate is checked against\n"
                "# (name_server = 192.0.2.53#dns.example). Empty: the system's store.\n",
                "", &config_record::tls_ca_file),
    // Empty: no local domain, and every name that nothing here gives is forwarded.
    text_option("domain",
                "# The LAN's domain (lan): lease and hosts names without a dot also answer as\n"
                "# name.domain, and names under it and names without a dot are never forwarded\n"
                "# (one that nothing here gives is answered NXDOMAIN at once). Empty: none.\n",
                "", &config_record::domain),
    // Empty: the servers of name_server only.
    text_option("resolv_file",
                "# A file in resolv.conf format that the link writes its name servers to\n"
                "# (/etc/ppp/resolv.conf with pppd's usepeerdns). While it holds nameserver\n"
                "# lines, they are the upstream servers; name_server is the fall-back.\n",
                "", &config_record::resolv_file),
    text_line_option("forward_zones",
                "# Domains with servers of their own, as domain=server,server,domain=server\n"
                "# (corp.example=10.1.1.1,fritz.box=192.168.178.1). A server on a local\n"
                "# subnet is asked whether or not the link is up.\n",
                "", &config_record::forward_zones),
};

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
    int nul_column;            // column (from 1) of a NUL byte in the piece, where the reader
                               // stops; 0 when it holds none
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
// The file is read whole before anything of it is applied, and only a regular file is
// read (a FIFO, device or directory counts as a file that does not open).
void conf_load(const char* path);
// Reads the regular file at path whole into *text without blocking. False, with *why set
// (strerror of the failure, or "a directory", "a FIFO", "a device"), when it did not open,
// is not a regular file or could not be read to its end.
bool conf_read_whole(const char* path, std::string* text, const char** why);
// The reload: reads config_file whole first; only when that succeeded and the file is not
// empty does the configuration go back to the defaults (conf_defaults) and the file
// apply. Otherwise nothing changes and *why says what was wrong ("empty" for an
// empty file). True when the file was applied.
bool conf_reload(const char** why);
// Stores value into the row whose name equals key (case-insensitive over A-Z); null key or
// value does nothing; an unknown key is reported on stderr.
void conf_set_option(const char* key, const char* value);
// Writes the annotated configuration (every row: comment, default, current value) to stdout.
void conf_print();
