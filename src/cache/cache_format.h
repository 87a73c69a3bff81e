// The line format of the name cache and of the hosts file it imports. A cache file is
// plain text, one record per line:
//
//     <name> SP <address> SP <time> [SP <ttl>] LF   e.g.  alpha.example 192.0.2.7 1700000000 300
//                                                         alpha.example 2001:db8::7 1700000000 300
//     <name> SP <TYPE> SP <time> SP <ttl> SP <RDATA> LF   alpha.example MX 1700000000 300 10 mx.example.
//
// An address field that is IPv6 text (it holds a colon and reads as an IPv6 address) makes
// an IPv6 entry, answered to AAAA queries and found by its canonical text (RFC 5952);
// a type word (a master-file mnemonic other than A and AAAA, or TYPEnnn) makes a typed
// line whose RDATA (the rest of the line, presentation form or \# length hex) answers
// queries of that type; every other field is an IPv4 entry exactly as it always was,
// answered to A queries with its address run. A "-" line stands for every type. The
// adjacent learned lines (with a TTL) of one name, type, time and TTL are one RRset
// (cache_index.h).
//
// Hosts entries carry time 0 and no TTL. The TTL (seconds, decimal) is how long after its
// time the entry counts as fresh; a line without one (older files, hosts entries, lines
// written by hand) is never refreshed. An address of "-" (CACHE_NO_ADDRESS) marks a name
// that the upstream said does not exist: it hides the lines before it. Readers split
// fields at runs of spaces (tabs are ordinary characters) and compare names and addresses
// ignoring the case of A-Z, a name with its final dot as the same name without it; which
// line answers is the store's rule (cache_store.h).
//
// Reading rules shared by every reader (cache_read_line, cache_read_entry):
//   - a line holds at most CACHE_LINE_LIMIT characters, its LF included; a CR directly before the LF
//     is dropped. A longer line is passed over whole: none of its pieces is ever matched,
//     imported or copied.
//   - a last line without LF in the cache file counts only when it has exactly three fields.
//     Appends write their entries with one write, but a kill or a full disk can cut one
//     short, and "name 192.0.2.1 ..." cut to "name 192.0.2" must never be served. With
//     the time field present, name and address are known to be whole. A fourth field
//     without LF may be a TTL cut short ("300" cut to "3"): such a line never counts.
//     (Hand-written files without a final LF still read when their last line is a full
//     three-field entry.)
//
// Writing rules (append, purge, hosts import): every line written is one whole entry of
// at most CACHE_LINE_LIMIT characters with its LF (cache_format_entry); an entry that would
// be longer is not written, as no reader could ever find it again.
//
// Everything here is a pure function of its arguments, but for the reading of one line
// from a stream.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "dns/dns_address.h"

// Longest line of the cache and hosts files, LF included, and the buffer that holds one:
// room for the long RDATA of TXT and HTTPS records (a reply built from the cache holds
// 512 bytes, whose RDATA in hex takes twice as many characters).
inline constexpr int CACHE_LINE_LIMIT = 1022;
inline constexpr int CACHE_LINE_SIZE = 1024;

// One line as read: its characters (LF included when the line had one, a CR before the
// LF already dropped), zero-terminated after length; complete tells whether it ended
// with an LF.
struct cache_line {
    char text[CACHE_LINE_SIZE];
    int length;
    bool complete;
};

// The address field of a line that says the name does not exist.
inline constexpr std::string_view CACHE_NO_ADDRESS = "-";

// A line and its first fields (space-separated; the LF stays on the last field). The
// fields view line.text: a copy of the struct must be split again (cache_split_entry).
struct cache_entry {
    cache_line line;
    std::array<std::string_view, 4> field;
    int fields;
    std::string_view rest;  // the text after the fourth field, without the LF ("" when none)
};

// The fields of an entry as the writers put them out: the time and TTL texts without
// their LF; ttl_text empty for a line without a TTL.
struct cache_fields {
    std::string_view name;
    std::string_view address;
    std::string_view time_text;
    std::string_view ttl_text = {};
    std::string_view rest = {};  // written after the TTL (which it needs), e.g. the type of a NODATA line
};

// The second field of a negative entry: the upstream said the name does not exist
// (NXDOMAIN), or that it has no records of the type named after the TTL (NODATA).
inline constexpr std::string_view CACHE_NXDOMAIN = "NXDOMAIN";
inline constexpr std::string_view CACHE_NODATA = "NODATA";

// True for the characters of an address run: ASCII letters, digits and the dot.
constexpr bool cache_in_address_run(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// The two families of entries, by their address field.
enum class cache_family : std::uint8_t { ipv4, ipv6 };

// The family of an address field (without its LF); for IPv6 its canonical text (RFC 5952)
// goes into canonical, which is left alone for IPv4.
cache_family cache_address_family(std::string_view address, std::span<char, DNS_IP6_TEXT_SIZE> canonical) noexcept;

// name without the final dots that may end it: "printer.lan." and "printer.lan" are the
// same absolute name (and "printer.lan..", no name a question carries, reads as it too, so
// that whatever is written under a name is found under it again). The root "." stays.
constexpr std::string_view cache_absolute_name(std::string_view name) {
    while (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return name;
}

// The field without the LF that may end it.
constexpr std::string_view cache_without_lf(std::string_view field) {
    if (!field.empty() && field.back() == '\n') field.remove_suffix(1);
    return field;
}

// Reads the next line of in under the reading rules into *line, passing over lines
// longer than CACHE_LINE_LIMIT whole. Returns false at the end of the file (or on a read
// error), *line then unspecified.
bool cache_read_line(std::FILE* in, cache_line* line);
// Returns the next field of *rest (a run of characters other than the separators; with
// tabs false only the space separates) and advances *rest past it; empty when none is
// left. The field views the text *rest viewed.
std::string_view cache_next_field(std::string_view* rest, bool tabs);
// Splits e->line into its first fields (at most four) into e->field and e->fields, and
// what follows the fourth into e->rest. An LF standing alone after the last space is no field.
void cache_split_entry(cache_entry* e);
// Reads the next line that a reader may use into *e, split: a last line without LF
// counts only with exactly three fields (anything else may be an append cut short).
// Returns false at the end of the file.
bool cache_read_entry(std::FILE* in, cache_entry* e);
// The fields of e, the time and TTL texts without their LF, into *out (ttl_text empty
// without a fourth field, rest as e.rest). False (with *out unchanged) when e has fewer than three
// fields. The views point into e.
bool cache_entry_fields(const cache_entry& e, cache_fields* out);
// True when text can stand as a field of an entry: not empty, no byte below 0x21, no DEL.
bool cache_text_carriable(std::string_view text);
// Formats the entry "name address time_text\n" (with " ttl_text" before the LF when that
// is not empty, and then " rest" when that is not empty either) into out and returns its length (LF included, no terminating zero); 0
// with out unspecified when it would be longer than CACHE_LINE_LIMIT. The fields are taken as they are (see cache_text_carriable).
int cache_format_entry(std::span<char, CACHE_LINE_SIZE> out, const cache_fields& entry);
// The type a type word names: a master-file mnemonic ("MX", "HTTPS") or "TYPEnnn", any
// letter case, of a type the cache keeps (not ANY, AXFR, IXFR, OPT, TSIG); 0 for
// anything else.
std::uint16_t cache_type_of(std::string_view word);
// The type word the cache file names type by (as master files do).
std::string cache_type_word(std::uint16_t type);
// True when text reads as the RDATA of type in presentation form (or \# length hex).
bool cache_rdata_valid(std::uint16_t type, std::string_view text);
// Splits the SOA kept with a negative entry, "SOA owner rdata", into its owner name and
// RDATA text (either pointer may be null). False when text is no such SOA.
bool cache_negative_soa(std::string_view text, std::string_view* owner, std::string_view* rdata);
// The value of a time field: blanks and tabs skipped, an optional sign, then digits up
// to the first other character, taken modulo 2^32 (the age arithmetic is 32-bit).
std::uint32_t cache_time_value(std::string_view text);
// The value of a TTL field: its decimal digits (all of it must be digits), at most
// 2^31 - 1; 0 (no TTL) for an empty field or anything else.
std::uint32_t cache_ttl_value(std::string_view text);
