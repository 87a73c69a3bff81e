// RDATA from master-file text: a tokenizer of the fields (quotes, escapes, ( ) and ';'
// comments), then one parser per field kind, driven by the same table as the printer
// (dns_rdata_fields.h); and the "\\#" form for any type.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "dns/dns_rdata.h"
#include "dns/dns_rdata_fields.h"

namespace {

using namespace dns_rdata_fields;

// YYYYMMDDHHmmSS (UTC) within the 32-bit range, or a plain number of seconds.
std::optional<std::uint32_t> parse_time(std::string_view text) noexcept {
    if (text.size() != 14) {
        const auto n = parse_number(text, 0xFFFFFFFFu);
        if (!n) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    }
    const auto field = [&](std::size_t at, std::size_t len) { return parse_number(text.substr(at, len), 9999); };
    const auto y = field(0, 4), mo = field(4, 2), d = field(6, 2), h = field(8, 2), mi = field(10, 2),
               s = field(12, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const std::int64_t days = days_from_civil(static_cast<std::int64_t>(*y), static_cast<unsigned>(*mo),
                                              static_cast<unsigned>(*d));
    // The day must exist (no 31 February).
    const civil back = civil_from_days(days);
    if (back.m != *mo || back.d != *d) return std::nullopt;
    const std::int64_t t = days * 86400 + static_cast<std::int64_t>(*h * 3600 + *mi * 60 + *s);
    if (t < 0 || t > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(t);
}


// One field of the text: raw, escapes and quotes as written.
struct token {
    std::string_view raw;
    bool quoted;  // raw is the inside of "..."
};

class tokenizer {
public:
    explicit tokenizer(std::string_view text) noexcept : text_{text} {}

    // The next field, or false at the end (or after an unbalanced quote: bad() then).
    bool next(token* out) noexcept {
        skip_space();
        if (pos_ >= text_.size()) return false;
        const std::size_t start = pos_;
        if (text_[pos_] == '"') {
            ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
            if (pos_ >= text_.size()) return fail();
            *out = {text_.substr(start + 1, pos_ - start - 1), true};
            ++pos_;
            // A quoted field ends at its quote: what follows must be a separator.
            if (pos_ < text_.size() && !separator(text_[pos_])) return fail();
            return true;
        }
        bool in_quote = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (!in_quote && separator(c)) break;
            if (c == '\\') {
                pos_ += 2;
                continue;
            }
            if (c == '"') in_quote = !in_quote;
            ++pos_;
        }
        if (in_quote || pos_ > text_.size()) return fail();
        *out = {text_.substr(start, pos_ - start), false};
        return true;
    }
    // True when the text held an unbalanced quote or a lone '\' at its end.
    bool bad() const noexcept { return bad_; }
    // True when no field is left (and the text was well formed).
    bool at_end() noexcept {
        skip_space();
        return !bad_ && pos_ >= text_.size();
    }

private:
    static constexpr bool separator(char c) noexcept { return c == ' ' || c == '\t' || c == '(' || c == ')' || c == ';'; }
    void skip_space() noexcept {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ';') {  // a comment to the end
                pos_ = text_.size();
                break;
            }
            if (c != ' ' && c != '\t' && c != '(' && c != ')') break;
            ++pos_;
        }
    }
    bool fail() noexcept {
        bad_ = true;
        pos_ = text_.size();
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool bad_ = false;
};

// Decodes the escapes of raw (\DDD, \X) into out, appending; false on a bad escape, or, when
// dots_split, on an empty label. With dots_split, each unescaped '.' ends a label: the
// label bytes go behind a length byte (at most 63). Quotes inside raw are refused.
bool decode_escapes(std::string_view raw, std::vector<std::uint8_t>& out, std::size_t max) {
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        std::uint8_t byte;
        if (c == '\\') {
            if (i + 1 >= raw.size()) return false;
            c = raw[++i];
            if (c >= '0' && c <= '9') {
                if (i + 2 >= raw.size()) return false;
                const auto n = parse_number(raw.substr(i, 3), 255);
                if (!n) return false;
                byte = static_cast<std::uint8_t>(*n);
                i += 2;
            } else {
                byte = static_cast<std::uint8_t>(c);
            }
        } else if (c == '"') {
            return false;
        } else {
            byte = static_cast<std::uint8_t>(c);
        }
        if (out.size() - start >= max) return false;
        out.push_back(byte);
    }
    return true;
}

// Appends the wire form of the name written as raw; false when it is none.
bool parse_name_into(std::string_view raw, std::vector<std::uint8_t>& out) {
    if (raw == ".") {
        out.push_back(0);
        return true;
    }
    if (raw.empty()) return false;
    const std::size_t start = out.size();
    std::size_t label_at = out.size();
    out.push_back(0);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        std::uint8_t byte;
        if (c == '.') {
            const std::size_t len = out.size() - label_at - 1;
            if (len == 0) return false;
            out[label_at] = static_cast<std::uint8_t>(len);
            label_at = out.size();
            out.push_back(0);
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= raw.size()) return false;
            c = raw[++i];
            if (c >= '0' && c <= '9') {
                if (i + 2 >= raw.size()) return false;
                const auto n = parse_number(raw.substr(i, 3), 255);
                if (!n) return false;
                byte = static_cast<std::uint8_t>(*n);
                i += 2;
            } else {
                byte = static_cast<std::uint8_t>(c);
            }
        } else if (c == '"') {
            return false;
        } else {
            byte = static_cast<std::uint8_t>(c);
        }
        if (out.size() - label_at - 1 >= 63) return false;
        out.push_back(byte);
        if (out.size() - start > 255) return false;
    }
    const std::size_t len = out.size() - label_at - 1;
    if (len == 0) return out.size() - start <= 255;  // the final dot: the zero is in place already
    out[label_at] = static_cast<std::uint8_t>(len);
    out.push_back(0);
    return out.size() - start <= 255;
}

// The value of a hex digit (either case), -1 for any other character.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of a base64 digit, -1 for any other character (padding included).
int b64_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Hex digits of every field left (an even number of them in all, at least one pair).
bool parse_hex_rest(tokenizer& t, std::vector<std::uint8_t>& out) {
    token tok;
    int half = -1;
    bool any = false;
    while (t.next(&tok)) {
        if (tok.quoted) return false;
        for (const char c : tok.raw) {
            const int v = hex_value(c);
            if (v < 0) return false;
            if (half < 0) {
                half = v;
            } else {
                out.push_back(static_cast<std::uint8_t>(half << 4 | v));
                half = -1;
                any = true;
            }
        }
    }
    return !t.bad() && half < 0 && any;
}

// Base64 of every field left (padding at its end only, at least one byte).
bool parse_base64_rest(tokenizer& t, std::vector<std::uint8_t>& out) {
    token tok;
    std::uint32_t acc = 0;
    int bits = 0, pad = 0, digits = 0;
    while (t.next(&tok)) {
        if (tok.quoted) return false;
        for (const char c : tok.raw) {
            if (c == '=') {
                ++pad;
                ++digits;
                continue;
            }
            const int v = b64_value(c);
            if (v < 0 || pad > 0) return false;
            acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
            bits += 6;
            ++digits;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<std::uint8_t>(acc >> bits));
            }
        }
    }
    if (t.bad() || digits == 0 || digits % 4 != 0 || pad > 2) return false;
    // Padding must stand for the bits left over: one '=' leaves 2 bits, two leave 4.
    // and those bits must be zero (one text per byte string).
    const bool fits = (pad == 0 && bits == 0) || (pad == 1 && bits == 2) || (pad == 2 && bits == 4);
    return fits && (acc & ((1u << bits) - 1)) == 0;
}

// The SVCB key a name or keyNNNNN gives (any case), nullopt for other text.
std::optional<std::uint16_t> parse_svc_key(std::string_view name) noexcept {
    for (std::size_t i = 0; i < std::size(svc_key_names); ++i)
        if (ascii_iequal(name, svc_key_names[i])) return static_cast<std::uint16_t>(i);
    if (name.size() > 3 && ascii_iequal(name.substr(0, 3), std::string_view{"key"})) {
        const auto n = parse_number(name.substr(3), 0xFFFF);
        if (n) return static_cast<std::uint16_t>(*n);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Parsing the fields.

// Appends v big-endian.
void push16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// Appends v big-endian.
void push32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A character-string from one field: its length byte and bytes.
bool parse_string_into(const token& tok, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.push_back(0);
    if (!decode_escapes(tok.raw, out, 255)) return false;
    out[at] = static_cast<std::uint8_t>(out.size() - at - 1);
    return true;
}

// An address field: text to 4 or 16 bytes.
bool parse_address_into(std::string_view raw, bool v4, std::vector<std::uint8_t>& out) {
    char text[INET6_ADDRSTRLEN + 1];
    if (raw.size() >= sizeof text) return false;
    std::memcpy(text, raw.data(), raw.size());
    text[raw.size()] = '\0';
    std::uint8_t bytes[16];
    if (inet_pton(v4 ? AF_INET : AF_INET6, text, bytes) != 1) return false;
    out.insert(out.end(), bytes, bytes + (v4 ? 4 : 16));
    return true;
}

// Splits raw at each ',' that no '\' escapes, handing each item to on_item; false when one
// is refused or empty.
template <class OnItem>
bool for_each_item(std::string_view raw, OnItem&& on_item) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i < raw.size() && raw[i] == '\\') {
            ++i;
            continue;
        }
        if (i == raw.size() || raw[i] == ',') {
            if (i == start || !on_item(raw.substr(start, i - start))) return false;
            start = i + 1;
        }
    }
    return true;
}

// The wire value of one SVCB parameter written as value (quotes removed).
bool parse_svc_value(std::uint16_t key, std::string_view value, bool has_value, std::vector<std::uint8_t>& out) {
    switch (key) {
    case 0: {
        if (!has_value) return false;
        std::vector<std::uint16_t> keys;
        if (!for_each_item(value, [&](std::string_view item) {
                const auto k = parse_svc_key(item);
                if (!k) return false;
                keys.push_back(*k);
                return true;
            }))
            return false;
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
        for (const std::uint16_t k : keys) push16(out, k);
        return true;
    }
    case 1:
        if (!has_value) return false;
        return for_each_item(value, [&](std::string_view item) {
            const std::size_t at = out.size();
            out.push_back(0);
            if (!decode_escapes(item, out, 255) || out.size() == at + 1) return false;
            out[at] = static_cast<std::uint8_t>(out.size() - at - 1);
            return true;
        });
    case 2:
        return !has_value;
    case 3: {
        const auto n = parse_number(value, 0xFFFF);
        if (!has_value || !n) return false;
        push16(out, static_cast<std::uint16_t>(*n));
        return true;
    }
    case 4:
    case 6:
        if (!has_value) return false;
        return for_each_item(value, [&](std::string_view item) { return parse_address_into(item, key == 4, out); });
    case 5: {
        if (!has_value) return false;
        tokenizer t{value};
        return parse_base64_rest(t, out);
    }
    default:
        return decode_escapes(value, out, 0xFFFF);
    }
}

// SVCB parameters of every field left, in ascending key order on the wire; false on a bad or repeated key.
bool parse_params(tokenizer& t, std::vector<std::uint8_t>& out) {
    struct param {
        std::uint16_t key;
        std::vector<std::uint8_t> value;
    };
    std::vector<param> params;
    token tok;
    while (t.next(&tok)) {
        if (tok.quoted) return false;
        const std::size_t eq = tok.raw.find('=');
        const auto key = parse_svc_key(tok.raw.substr(0, eq));
        if (!key) return false;
        std::string_view value;
        const bool has_value = eq != std::string_view::npos;
        if (has_value) {
            value = tok.raw.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            else if (value.find('"') != std::string_view::npos) return false;
        }
        param p{*key, {}};
        if (!parse_svc_value(*key, value, has_value, p.value) || p.value.size() > 0xFFFF) return false;
        params.push_back(std::move(p));
    }
    if (t.bad()) return false;
    std::sort(params.begin(), params.end(), [](const param& a, const param& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0 && params[i].key == params[i - 1].key) return false;
        push16(out, params[i].key);
        push16(out, static_cast<std::uint16_t>(params[i].value.size()));
        out.insert(out.end(), params[i].value.begin(), params[i].value.end());
    }
    return true;
}

// The type bitmap (RFC 4034 4.1.2, minimal windows) of the mnemonics in every field left.
bool parse_bitmap(tokenizer& t, std::vector<std::uint8_t>& out) {
    std::array<std::uint8_t, 8192> bits{};
    token tok;
    bool any = false;
    while (t.next(&tok)) {
        if (tok.quoted) return false;
        const auto type = dns_type_from_name(tok.raw);
        if (!type) return false;
        bits[*type >> 3] |= static_cast<std::uint8_t>(0x80 >> (*type & 7));
        any = true;
    }
    if (t.bad()) return false;
    if (!any) return true;
    for (std::size_t window = 0; window < 256; ++window) {
        std::size_t len = 32;
        while (len > 0 && bits[window * 32 + len - 1] == 0) --len;
        if (len == 0) continue;
        out.push_back(static_cast<std::uint8_t>(window));
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), bits.begin() + static_cast<long>(window * 32), bits.begin() + static_cast<long>(window * 32 + len));
    }
    return true;
}

// A number of seconds, or a run of numbers each with a unit (w d h m s, any case): "1h30m".
std::optional<std::uint32_t> parse_seconds(std::string_view text) noexcept {
    if (const auto n = parse_number(text, 0xFFFFFFFFu)) return static_cast<std::uint32_t>(*n);
    std::uint64_t total = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') continue;
        std::uint64_t unit;
        switch (ascii_fold(c)) {
        case 'w': unit = 604800; break;
        case 'd': unit = 86400; break;
        case 'h': unit = 3600; break;
        case 'm': unit = 60; break;
        case 's': unit = 1; break;
        default: return std::nullopt;
        }
        const auto n = parse_number(text.substr(start, i - start), 0xFFFFFFFFu);
        if (!n) return std::nullopt;
        total += *n * unit;
        if (total > 0xFFFFFFFFu) return std::nullopt;
        start = i + 1;
    }
    if (start != text.size() || text.empty()) return std::nullopt;  // digits without a unit at the end
    return static_cast<std::uint32_t>(total);
}

// The value of a base32hex digit (either case), -1 for any other character.
int b32_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'V') return c - 'A' + 10;
    if (c >= 'a' && c <= 'v') return c - 'a' + 10;
    return -1;
}

// A length byte, then the bytes of base32hex text (no padding, unused bits zero, 1 to 255 bytes).
bool parse_hash32_into(std::string_view raw, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.push_back(0);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : raw) {
        const int v = b32_value(c);
        if (v < 0) return false;
        acc = (acc << 5 | static_cast<std::uint32_t>(v)) & 0xFFFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    const std::size_t len = out.size() - at - 1;
    if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0 || len == 0 || len > 255) return false;
    out[at] = static_cast<std::uint8_t>(len);
    return true;
}

// A length byte, then the bytes of hex text, "-" for none.
bool parse_salt_into(std::string_view raw, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.push_back(0);
    if (raw == "-") return true;
    if (raw.size() % 2 != 0 || raw.size() > 510) return false;
    for (std::size_t i = 0; i < raw.size(); i += 2) {
        const int hi = hex_value(raw[i]), lo = hex_value(raw[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    out[at] = static_cast<std::uint8_t>(raw.size() / 2);
    return true;
}

// Hex groups joined by joiner: count groups of exactly 2 digits (EUI), or of 1 to 4 digits
// for 16 bits each (ILNP).
bool parse_grouped_hex_into(std::string_view raw, std::size_t groups, bool sixteen, char joiner,
                            std::vector<std::uint8_t>& out) {
    std::size_t seen = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i < raw.size() && raw[i] != joiner) continue;
        const std::string_view group = raw.substr(start, i - start);
        start = i + 1;
        if (++seen > groups) return false;
        if (group.empty() || group.size() > (sixteen ? 4u : 2u) || (!sixteen && group.size() != 2)) return false;
        unsigned v = 0;
        for (const char c : group) {
            const int d = hex_value(c);
            if (d < 0) return false;
            v = v << 4 | static_cast<unsigned>(d);
        }
        if (sixteen) out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return seen == groups;
}

// Appends the wire form of the fields of layout l read from t; false unless every field reads and nothing is left.
bool parse_fields(const layout& l, tokenizer& t, std::vector<std::uint8_t>& out) {
    token tok;
    for (std::uint8_t i = 0; i < l.count; ++i) {
        const field f = l.fields[i];
        switch (f) {
        case F::hex:
            if (!parse_hex_rest(t, out)) return false;
            continue;
        case F::base64:
            if (!parse_base64_rest(t, out)) return false;
            continue;
        case F::bitmap:
            if (!parse_bitmap(t, out)) return false;
            continue;
        case F::params:
            if (!parse_params(t, out)) return false;
            continue;
        case F::strings: {
            bool any = false;
            while (t.next(&tok)) {
                if (!parse_string_into(tok, out)) return false;
                any = true;
            }
            if (!any || t.bad()) return false;
            continue;
        }
        default:
            break;
        }
        if (!t.next(&tok)) return false;
        if (tok.quoted && f != F::string && f != F::rest) return false;
        switch (f) {
        case F::u8:
        case F::u16:
        case F::u32: {
            const std::uint64_t max = f == F::u8 ? 0xFF : f == F::u16 ? 0xFFFF : 0xFFFFFFFFu;
            const auto n = parse_number(tok.raw, max);
            if (!n) return false;
            if (f == F::u8) out.push_back(static_cast<std::uint8_t>(*n));
            else if (f == F::u16) push16(out, static_cast<std::uint16_t>(*n));
            else push32(out, static_cast<std::uint32_t>(*n));
            break;
        }
        case F::type: {
            const auto type = dns_type_from_name(tok.raw);
            if (!type) return false;
            push16(out, *type);
            break;
        }
        case F::seconds: {
            const auto v = parse_seconds(tok.raw);
            if (!v) return false;
            push32(out, *v);
            break;
        }
        case F::time: {
            const auto v = parse_time(tok.raw);
            if (!v) return false;
            push32(out, *v);
            break;
        }
        case F::name:
            if (!parse_name_into(tok.raw, out)) return false;
            break;
        case F::string:
            if (!parse_string_into(tok, out)) return false;
            break;
        case F::tag: {
            const std::size_t at = out.size();
            if (!parse_string_into(tok, out) || out.size() == at + 1) return false;
            for (std::size_t k = at + 1; k < out.size(); ++k) {
                const std::uint8_t c = out[k];
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
            }
            break;
        }
        case F::rest:
            if (!decode_escapes(tok.raw, out, 0xFFFF)) return false;
            // The rest is one string: nothing may follow it.
            if (!t.at_end()) return false;
            break;
        case F::a4:
        case F::a6:
            if (!parse_address_into(tok.raw, f == F::a4, out)) return false;
            break;
        case F::salt:
            if (!parse_salt_into(tok.raw, out)) return false;
            break;
        case F::hash32:
            if (!parse_hash32_into(tok.raw, out)) return false;
            break;
        case F::eui48:
        case F::eui64:
            if (!parse_grouped_hex_into(tok.raw, f == F::eui48 ? 6 : 8, false, '-', out)) return false;
            break;
        case F::ilnp64:
            if (!parse_grouped_hex_into(tok.raw, 4, true, ':', out)) return false;
            break;
        default:
            return false;
        }
    }
    return t.at_end();
}

// "\# length hex" behind the "\#" field already read, appended to out.
bool parse_generic(tokenizer& t, std::vector<std::uint8_t>& out) {
    token tok;
    if (!t.next(&tok) || tok.quoted) return false;
    const auto len = parse_number(tok.raw, 0xFFFF);
    if (!len) return false;
    if (*len == 0) return t.at_end();
    const std::size_t start = out.size();
    return parse_hex_rest(t, out) && out.size() - start == *len;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> dns_name_parse(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!parse_name_into(text, out)) return std::nullopt;
    return out;
}

bool dns_rdata_parse_into(std::uint16_t type, std::string_view text, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    const auto refuse = [&] {
        out.resize(start);
        return false;
    };
    // Bytes no line may hold are never part of the text.
    for (const char c : text)
        if (c == '\n' || c == '\r' || c == '\0') return false;
    tokenizer t{text};
    {
        tokenizer peek{text};
        token first;
        if (peek.next(&first) && !first.quoted && first.raw == "\\#") {
            t.next(&first);
            if (!parse_generic(t, out)) return refuse();
            return true;
        }
    }
    const layout* l = layout_of(type);
    if (l == nullptr) return false;
    if (!parse_fields(*l, t, out) || out.size() - start > 0xFFFF) return refuse();
    return true;
}

std::optional<std::vector<std::uint8_t>> dns_rdata_parse(std::uint16_t type, std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(64);
    if (!dns_rdata_parse_into(type, text, out)) return std::nullopt;
    return out;
}
