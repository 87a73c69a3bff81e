// Records of every type: the type mnemonics of master files, a reader of the records of a
// whole message, and the RDATA of each type as master-file text and back.
//
// Text forms (RFC 1035 section 5, each type's RFC, RFC 3597 for the rest):
// - one line: never a LF, CR, NUL or tab, whatever the bytes; one space between fields and
//   no space inside a field (a space inside a label or a string is written \032);
// - names absolute with the final dot ("." for the root); inside a label the bytes outside
//   '!'..'~' and the bytes space " ; ( ) are written \DDD (three decimal digits), '.' as
//   \. and '\' as \\;
// - character-strings in double quotes with the same escapes (a '"' is \034);
// - every RDATA that a type has no text form for here, or that is not of its type's shape,
//   as "\# <length> <hex>" (RFC 3597), so that every RDATA has a text and reads back to
//   the same bytes.
// The types with a presentation form here: A NS MD MF CNAME SOA MB MG MR PTR HINFO MINFO MX
// TXT RP AFSDB X25 RT SIG KEY PX GPOS AAAA SRV NAPTR KX CERT DNAME DS SSHFP RRSIG NSEC
// DNSKEY DHCID NSEC3 NSEC3PARAM TLSA SMIMEA NINFO CDS CDNSKEY OPENPGPKEY CSYNC ZONEMD SVCB
// HTTPS SPF NID L32 L64 LP EUI48 EUI64 URI CAA AVC RESINFO TA DLV; every other type in "\#".
// The parser takes all of that and what a person writes by hand in a master file: runs of
// spaces or tabs, ( ) around fields, a ';' comment to the end, mnemonics in any letter
// case, names without the final dot (taken as absolute: there is no origin), unquoted
// strings, "\X" for any other character X, hex and base64 split by spaces, "\#" for any
// type.
//
// Nothing here allocates per byte, reads a locale or uses iostreams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_message.h"

inline constexpr std::uint16_t DNS_TYPE_NS = 2;
inline constexpr std::uint16_t DNS_TYPE_MX = 15;
inline constexpr std::uint16_t DNS_TYPE_TXT = 16;
inline constexpr std::uint16_t DNS_TYPE_SRV = 33;
inline constexpr std::uint16_t DNS_TYPE_NAPTR = 35;
inline constexpr std::uint16_t DNS_TYPE_DNAME = 39;
inline constexpr std::uint16_t DNS_TYPE_DS = 43;
inline constexpr std::uint16_t DNS_TYPE_RRSIG = 46;
inline constexpr std::uint16_t DNS_TYPE_NSEC = 47;
inline constexpr std::uint16_t DNS_TYPE_DNSKEY = 48;
inline constexpr std::uint16_t DNS_TYPE_SVCB = 64;
inline constexpr std::uint16_t DNS_TYPE_HTTPS = 65;
inline constexpr std::uint16_t DNS_TYPE_TKEY = 249;
inline constexpr std::uint16_t DNS_TYPE_TSIG = 250;
inline constexpr std::uint16_t DNS_TYPE_IXFR = 251;
inline constexpr std::uint16_t DNS_TYPE_AXFR = 252;
inline constexpr std::uint16_t DNS_TYPE_MAILB = 253;
inline constexpr std::uint16_t DNS_TYPE_MAILA = 254;
inline constexpr std::uint16_t DNS_TYPE_ANY = 255;
inline constexpr std::uint16_t DNS_TYPE_CAA = 257;

// The master-file mnemonic of type ("A", "HTTPS"), "TYPEnnn" (RFC 3597) for a type without one.
std::string dns_type_name(std::uint16_t type);
// The type a mnemonic or "TYPEnnn" (nnn 0..65535, no sign) names, letter case ignored; nullopt for any other text.
std::optional<std::uint16_t> dns_type_from_name(std::string_view name) noexcept;
// False for 0 and the types whose meaning depends on the query (ANY AXFR IXFR OPT TSIG TKEY MAILA MAILB); true otherwise.
bool dns_type_cacheable(std::uint16_t type) noexcept;

// The section of a message a record was read from.
enum class dns_section : std::uint8_t { answer, authority, additional };

// One record as dns_record_reader hands it out. The views stay valid until the reader's
// next call to next() (owner_text and an expanded rdata live in the reader).
struct dns_record {
    dns_section section;
    int owner;                  // offset of the owner name in the message
    bool owner_has_text;        // the owner's labels hold no zero byte and no dot
    std::string_view owner_text;  // dotted, no final dot ("" for the root); empty when !owner_has_text
    std::uint16_t type;
    std::uint16_t rclass;
    std::uint32_t ttl;
    int rdata_at;               // offset of the RDATA in the message
    std::uint16_t rdlength;     // RDLENGTH as received
    std::span<const std::uint8_t> rdata;  // the RDATA with its names uncompressed
};

// Walks the records of a whole message (answer, authority, additional, in order) behind its
// question section. The names inside the RDATA of NS MD MF CNAME SOA MB MG MR PTR MINFO MX
// RP AFSDB RT PX SRV NAPTR KX DNAME are expanded (pointers followed, the labels written
// out); every other type's RDATA is the received bytes. Every byte is read through the
// bounds-checked cursors and the one name walker.
class dns_record_reader {
public:
    // Reads message; the header and the question section are checked at the first next().
    // For a walk that compares names on the wire only (the hot path of an answer's address):
    // without owner_texts no record gets its owner's text (owner_has_text false, owner_text
    // empty); without expand every RDATA is the received bytes (names still checked).
    explicit dns_record_reader(std::span<const std::uint8_t> message, bool owner_texts = true,
                               bool expand = true) noexcept
        : message_{message}, owner_texts_{owner_texts}, expand_{expand} {}

    // Puts the next record into *out and returns true; returns false at the end of the
    // records or at the first malformed one (header or question section cut or malformed,
    // an owner or RDATA name malformed or looping, RDATA past the message, an expanded
    // type's RDATA not of its shape), after which failed() tells which and every later
    // call returns false. A malformed record is never handed out in part.
    bool next(dns_record* out) noexcept;
    // True once next() has met a malformed message.
    bool failed() const noexcept { return state_ == state::failed; }
    // The message's RCODE (low four bits of its header), or -1 when it has no header.
    int rcode() const noexcept;

private:
    enum class state : std::uint8_t { start, walking, done, failed };
    bool start() noexcept;
    bool fail() noexcept {
        state_ = state::failed;
        return false;
    }
    // Writes the name at pos of the message uncompressed behind expanded_[used_]; false when malformed.
    bool expand_name(int pos, int limit, int* end) noexcept;

    std::span<const std::uint8_t> message_;
    bool owner_texts_;
    bool expand_;
    state state_ = state::start;
    int at_ = 0;
    unsigned left_[3] = {0, 0, 0};
    int section_ = 0;
    std::size_t used_ = 0;
    // Filled before use: left uninitialised so that a reader costs nothing to make.
    char owner_[DNS_RR_NAME_SIZE];
    // The longest expanded RDATA: at most 6 fixed bytes before,
    // three character-strings, two names of 255 octets, 20 fixed bytes behind.
    std::uint8_t expanded_[6 + 3 * 256 + 2 * 255 + 20];
};

// The master-file text of an uncompressed wire name (absolute, final dot, escapes as above);
// empty when the bytes are no such name (cut, a pointer, over 255 octets, bytes behind it).
std::string dns_name_text(std::span<const std::uint8_t> wire);
// The master-file text of the name at pos of message (pointers followed by the one name
// walker); empty when the walker finds it malformed. For log lines and cache lines of hostile names.
std::string dns_name_text_at(std::span<const std::uint8_t> message, int pos);
// The uncompressed wire form of a name written as text (final dot optional); nullopt when it is none.
std::optional<std::vector<std::uint8_t>> dns_name_parse(std::string_view text);

// True when rdata has the shape its type's text form needs, so that dns_rdata_text prints
// it in that form; false for the types printed only as "\#" and for RDATA of any other shape.
bool dns_rdata_has_presentation(std::uint16_t type, std::span<const std::uint8_t> rdata) noexcept;
// The master-file presentation text of rdata of type (one line, fields as above), or its "\# length hex" form.
std::string dns_rdata_text(std::uint16_t type, std::span<const std::uint8_t> rdata);
// Appends the same text to out (for building many lines in one string).
void dns_rdata_append_text(std::uint16_t type, std::span<const std::uint8_t> rdata, std::string& out);
// The RDATA that text gives for type (anything dns_rdata_text prints, hand-written forms as above); nullopt when refused.
std::optional<std::vector<std::uint8_t>> dns_rdata_parse(std::uint16_t type, std::string_view text);
// The same RDATA appended to out (a buffer used again for many records); false, out as it was, when refused.
bool dns_rdata_parse_into(std::uint16_t type, std::string_view text, std::vector<std::uint8_t>& out);
