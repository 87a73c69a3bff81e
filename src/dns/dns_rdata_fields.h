// The fields of the RDATA of every type with a text form, shared by the printer
// (dns_rdata_print.cpp) and the parser (dns_rdata_parse.cpp) so that both walk the one
// table; and the number and date helpers both need. Internal to the dns module.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace dns_rdata_fields {

// Appends v in decimal.
inline void append_number(std::string& out, std::uint64_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
}

// A decimal number of 1 to 19 digits (no 64-bit overflow), no sign, at most max; nullopt otherwise.
inline std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) noexcept {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}


// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct civil {
    std::int64_t y;
    unsigned m, d;
};

// The civil date of day z counted from 1970-01-01.
constexpr civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}
static_assert(days_from_civil(2000, 3, 1) == 11017 && civil_from_days(11017).d == 1);


enum class field : std::uint8_t {
    u8,
    u16,
    u32,
    name,     // uncompressed
    string,   // one character-string
    strings,  // one or more character-strings to the end
    a4,
    a6,
    hex,      // the rest, at least one byte, hex
    base64,   // the rest, at least one byte, base64
    type,     // a type mnemonic (u16)
    time,     // u32 as YYYYMMDDHHmmSS
    bitmap,   // NSEC type bitmap to the end
    tag,      // CAA tag: a character-string of letters and digits
    rest,     // the rest as one quoted string (no length byte)
    params,   // SVCB parameters to the end
    salt,     // a length byte and that many bytes, hex ("-" when none)
    hash32,   // a length byte and 1 to 255 bytes, base32hex (RFC 4648) without padding
    eui48,    // 6 bytes, hex pairs joined by '-'
    eui64,    // 8 bytes, the same
    ilnp64,   // 8 bytes as four groups of 16 bits, hex, joined by ':'
    seconds,  // u32, printed as a number; hand-written also with units (1h30m, 2W)
};

struct layout {
    std::uint16_t type;
    std::array<field, 9> fields;
    std::uint8_t count;
};

using F = field;
inline constexpr layout layouts[] = {
    {1, {F::a4}, 1},
    {2, {F::name}, 1},
    {3, {F::name}, 1},
    {4, {F::name}, 1},
    {5, {F::name}, 1},
    {6, {F::name, F::name, F::u32, F::seconds, F::seconds, F::seconds, F::seconds}, 7},
    {7, {F::name}, 1},
    {8, {F::name}, 1},
    {9, {F::name}, 1},
    {12, {F::name}, 1},
    {13, {F::string, F::string}, 2},
    {14, {F::name, F::name}, 2},
    {15, {F::u16, F::name}, 2},
    {16, {F::strings}, 1},
    {17, {F::name, F::name}, 2},
    {18, {F::u16, F::name}, 2},
    {19, {F::string}, 1},
    {21, {F::u16, F::name}, 2},
    {24, {F::type, F::u8, F::u8, F::u32, F::time, F::time, F::u16, F::name, F::base64}, 9},
    {25, {F::u16, F::u8, F::u8, F::base64}, 4},
    {26, {F::u16, F::name, F::name}, 3},
    {27, {F::string, F::string, F::string}, 3},
    {28, {F::a6}, 1},
    {33, {F::u16, F::u16, F::u16, F::name}, 4},
    {35, {F::u16, F::u16, F::string, F::string, F::string, F::name}, 6},
    {36, {F::u16, F::name}, 2},
    {37, {F::u16, F::u16, F::u8, F::base64}, 4},
    {39, {F::name}, 1},
    {43, {F::u16, F::u8, F::u8, F::hex}, 4},
    {44, {F::u8, F::u8, F::hex}, 3},
    {46, {F::type, F::u8, F::u8, F::u32, F::time, F::time, F::u16, F::name, F::base64}, 9},
    {47, {F::name, F::bitmap}, 2},
    {48, {F::u16, F::u8, F::u8, F::base64}, 4},
    {49, {F::base64}, 1},
    {50, {F::u8, F::u8, F::u16, F::salt, F::hash32, F::bitmap}, 6},
    {51, {F::u8, F::u8, F::u16, F::salt}, 4},
    {52, {F::u8, F::u8, F::u8, F::hex}, 4},
    {53, {F::u8, F::u8, F::u8, F::hex}, 4},
    {56, {F::strings}, 1},
    {59, {F::u16, F::u8, F::u8, F::hex}, 4},
    {60, {F::u16, F::u8, F::u8, F::base64}, 4},
    {61, {F::base64}, 1},
    {62, {F::u32, F::u16, F::bitmap}, 3},
    {63, {F::u32, F::u8, F::u8, F::hex}, 4},
    {64, {F::u16, F::name, F::params}, 3},
    {65, {F::u16, F::name, F::params}, 3},
    {99, {F::strings}, 1},
    {104, {F::u16, F::ilnp64}, 2},
    {105, {F::u16, F::a4}, 2},
    {106, {F::u16, F::ilnp64}, 2},
    {107, {F::u16, F::name}, 2},
    {108, {F::eui48}, 1},
    {109, {F::eui64}, 1},
    {256, {F::u16, F::u16, F::rest}, 3},
    {257, {F::u8, F::tag, F::rest}, 3},
    {258, {F::strings}, 1},
    {261, {F::strings}, 1},
    {32768, {F::u16, F::u8, F::u8, F::hex}, 4},
    {32769, {F::u16, F::u8, F::u8, F::hex}, 4},
};

// True when the layouts are in ascending order of type, each type once.
constexpr bool layouts_sorted() {
    for (std::size_t i = 1; i < std::size(layouts); ++i)
        if (layouts[i - 1].type >= layouts[i].type) return false;
    return true;
}
static_assert(layouts_sorted());

// The fields of type when it has a text form, else null.
inline const layout* layout_of(std::uint16_t type) noexcept {
    const auto* it = std::lower_bound(std::begin(layouts), std::end(layouts), type,
                                      [](const layout& l, std::uint16_t t) { return l.type < t; });
    return it != std::end(layouts) && it->type == type ? it : nullptr;
}

// The SVCB parameter keys with names (RFC 9460).
inline constexpr std::string_view svc_key_names[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                              "ipv4hint",  "ech",  "ipv6hint"};

}  // namespace dns_rdata_fields
