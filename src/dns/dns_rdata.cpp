// Type mnemonics, the record reader and the RDATA text forms. Every RDATA text is built by
// one printer per field kind, driven by a constexpr table of each type's fields; the
// parser walks the same table. A printer that meets bytes not of its field's shape makes
// the whole RDATA fall back to the "\#" form, which every RDATA has.
#include "dns/dns_rdata.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "dns/dns_name.h"
#include "dns/wire.h"

namespace {

struct type_entry {
    std::uint16_t type;
    std::string_view name;
};

// Sorted by number.
constexpr type_entry type_table[] = {
    {1, "A"},          {2, "NS"},          {3, "MD"},          {4, "MF"},         {5, "CNAME"},
    {6, "SOA"},        {7, "MB"},          {8, "MG"},          {9, "MR"},         {10, "NULL"},
    {11, "WKS"},       {12, "PTR"},        {13, "HINFO"},      {14, "MINFO"},     {15, "MX"},
    {16, "TXT"},       {17, "RP"},         {18, "AFSDB"},      {19, "X25"},       {20, "ISDN"},
    {21, "RT"},        {22, "NSAP"},       {23, "NSAP-PTR"},   {24, "SIG"},       {25, "KEY"},
    {26, "PX"},        {27, "GPOS"},       {28, "AAAA"},       {29, "LOC"},       {30, "NXT"},
    {31, "EID"},       {32, "NIMLOC"},     {33, "SRV"},        {34, "ATMA"},      {35, "NAPTR"},
    {36, "KX"},        {37, "CERT"},       {38, "A6"},         {39, "DNAME"},     {40, "SINK"},
    {41, "OPT"},       {42, "APL"},        {43, "DS"},         {44, "SSHFP"},     {45, "IPSECKEY"},
    {46, "RRSIG"},     {47, "NSEC"},       {48, "DNSKEY"},     {49, "DHCID"},     {50, "NSEC3"},
    {51, "NSEC3PARAM"}, {52, "TLSA"},      {53, "SMIMEA"},     {55, "HIP"},       {56, "NINFO"},
    {57, "RKEY"},      {58, "TALINK"},     {59, "CDS"},        {60, "CDNSKEY"},   {61, "OPENPGPKEY"},
    {62, "CSYNC"},     {63, "ZONEMD"},     {64, "SVCB"},       {65, "HTTPS"},     {99, "SPF"},
    {100, "UINFO"},    {101, "UID"},       {102, "GID"},       {103, "UNSPEC"},   {104, "NID"},
    {105, "L32"},      {106, "L64"},       {107, "LP"},        {108, "EUI48"},    {109, "EUI64"},
    {249, "TKEY"},     {250, "TSIG"},      {251, "IXFR"},      {252, "AXFR"},     {253, "MAILB"},
    {254, "MAILA"},    {255, "ANY"},       {256, "URI"},       {257, "CAA"},      {258, "AVC"},
    {259, "DOA"},      {260, "AMTRELAY"},  {261, "RESINFO"},   {32768, "TA"},     {32769, "DLV"},
};

constexpr bool type_table_sorted() {
    for (std::size_t i = 1; i < std::size(type_table); ++i)
        if (type_table[i - 1].type >= type_table[i].type) return false;
    return true;
}
static_assert(type_table_sorted());

// Every mnemonic is upper case: the table by name, for a binary search with A-Z folded.
constexpr bool folded_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char x = ascii_fold(a[i]), y = ascii_fold(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

constexpr auto types_by_name = [] {
    std::array<type_entry, std::size(type_table)> sorted{};
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = type_table[i];
    std::sort(sorted.begin(), sorted.end(),
              [](const type_entry& a, const type_entry& b) { return folded_less(a.name, b.name); });
    return sorted;
}();

std::string_view mnemonic(std::uint16_t type) noexcept {
    const auto* it = std::lower_bound(std::begin(type_table), std::end(type_table), type,
                                      [](const type_entry& e, std::uint16_t t) { return e.type < t; });
    return it != std::end(type_table) && it->type == type ? it->name : std::string_view{};
}

void append_number(std::string& out, std::uint64_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
}

// A decimal number of 1 to 19 digits (no 64-bit overflow), no sign, at most max; nullopt otherwise.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) noexcept {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

}  // namespace

std::string dns_type_name(std::uint16_t type) {
    const std::string_view name = mnemonic(type);
    if (!name.empty()) return std::string{name};
    std::string out = "TYPE";
    append_number(out, type);
    return out;
}

std::optional<std::uint16_t> dns_type_from_name(std::string_view name) noexcept {
    if (name.size() > 4 && ascii_iequal(name.substr(0, 4), std::string_view{"TYPE"})) {
        const auto n = parse_number(name.substr(4), 0xFFFF);
        if (n) return static_cast<std::uint16_t>(*n);
    }
    const auto* it = std::lower_bound(types_by_name.begin(), types_by_name.end(), name,
                                      [](const type_entry& e, std::string_view n) { return folded_less(e.name, n); });
    if (it != types_by_name.end() && ascii_iequal(it->name, name)) return it->type;
    return std::nullopt;
}

bool dns_type_cacheable(std::uint16_t type) noexcept {
    switch (type) {
    case 0:
    case DNS_TYPE_OPT:
    case DNS_TYPE_TKEY:
    case DNS_TYPE_TSIG:
    case DNS_TYPE_IXFR:
    case DNS_TYPE_AXFR:
    case DNS_TYPE_MAILB:
    case DNS_TYPE_MAILA:
    case DNS_TYPE_ANY:
        return false;
    default:
        return true;
    }
}

// ---------------------------------------------------------------------------------------
// The record reader.

namespace {

// How the RDATA of a type whose names are expanded is laid out: fixed bytes before the
// names, character-strings before the names (NAPTR), the names, fixed bytes behind them.
struct expanded_shape {
    std::uint16_t type;
    std::uint8_t head;     // fixed bytes before
    std::uint8_t strings;  // character-strings after the head
    std::uint8_t names;
    std::uint8_t tail;     // fixed bytes behind the names
};

constexpr expanded_shape expanded_shapes[] = {
    {2, 0, 0, 1, 0},   // NS
    {3, 0, 0, 1, 0},   // MD
    {4, 0, 0, 1, 0},   // MF
    {5, 0, 0, 1, 0},   // CNAME
    {6, 0, 0, 2, 20},  // SOA
    {7, 0, 0, 1, 0},   // MB
    {8, 0, 0, 1, 0},   // MG
    {9, 0, 0, 1, 0},   // MR
    {12, 0, 0, 1, 0},  // PTR
    {14, 0, 0, 2, 0},  // MINFO
    {15, 2, 0, 1, 0},  // MX
    {17, 0, 0, 2, 0},  // RP
    {18, 2, 0, 1, 0},  // AFSDB
    {21, 2, 0, 1, 0},  // RT
    {26, 2, 0, 2, 0},  // PX
    {33, 6, 0, 1, 0},  // SRV
    {35, 4, 3, 1, 0},  // NAPTR
    {36, 2, 0, 1, 0},  // KX
    {39, 0, 0, 1, 0},  // DNAME
};

// For each type up to DNAME (39): 1 + its index in expanded_shapes, or 0.
constexpr std::array<std::uint8_t, 40> expanded_index = [] {
    std::array<std::uint8_t, 40> index{};
    for (std::size_t i = 0; i < std::size(expanded_shapes); ++i)
        index[expanded_shapes[i].type] = static_cast<std::uint8_t>(i + 1);
    return index;
}();

const expanded_shape* expanded_shape_of(std::uint16_t type) noexcept {
    if (type >= expanded_index.size() || expanded_index[type] == 0) return nullptr;
    return &expanded_shapes[expanded_index[type] - 1];
}

}  // namespace

int dns_record_reader::rcode() const noexcept {
    wire_reader in{message_, 3};
    const std::uint8_t low = in.u8();
    return in.ok() ? (low & 0x0F) : -1;
}

bool dns_record_reader::start() noexcept {
    wire_reader in{message_, 4};
    const std::uint16_t qd = in.u16();
    left_[0] = in.u16();
    left_[1] = in.u16();
    left_[2] = in.u16();
    if (!in.ok()) return fail();
    int at = DNS_HEADER_SIZE;
    for (unsigned i = 0; i < qd; ++i) {
        const int after = dns_name_end(message_, at);
        if (after < 0) return fail();
        wire_reader q{message_, static_cast<std::size_t>(after)};
        q.skip(4);
        if (!q.ok()) return fail();
        at = static_cast<int>(q.position());
    }
    at_ = at;
    state_ = state::walking;
    return true;
}

bool dns_record_reader::expand_name(int pos, int limit, int* end) noexcept {
    if (!expand_) {
        *end = dns_name_end(message_, pos);
        return *end >= 0 && *end <= limit;
    }
    dns_name_walker walker{message_, pos};
    std::span<const std::uint8_t> label;
    while (walker.next(&label)) {
        expanded_[used_++] = static_cast<std::uint8_t>(label.size());
        std::memcpy(expanded_ + used_, label.data(), label.size());
        used_ += label.size();
    }
    if (walker.end() < 0 || walker.end() > limit) return false;
    expanded_[used_++] = 0;
    *end = walker.end();
    return true;
}

bool dns_record_reader::next(dns_record* out) noexcept {
    if (state_ == state::start && !start()) return false;
    if (state_ != state::walking) return false;
    while (section_ < 3 && left_[section_] == 0) ++section_;
    if (section_ == 3) {
        state_ = state::done;
        return false;
    }
    --left_[section_];

    dns_record r{};
    r.section = static_cast<dns_section>(section_);
    r.owner = at_;
    // The owner's dotted text, built while the walker checks the name.
    std::size_t text_len = 0;
    bool has_text = owner_texts_;
    const int after_owner = !owner_texts_ ? dns_name_end(message_, at_)
                                          : dns_walk_name(message_, at_, [&](std::span<const std::uint8_t> label) {
        if (!has_text) return true;
        if (!dns_label_has_text_form(label)) {
            has_text = false;
            return true;
        }
        // At most 255 octets of wire: the text (dots instead of length bytes) fits in 255.
        if (text_len > 0) owner_[text_len++] = '.';
        std::memcpy(owner_ + text_len, label.data(), label.size());
        text_len += label.size();
        return true;
    });
    if (after_owner < 0) return fail();
    owner_[text_len] = '\0';
    r.owner_has_text = has_text;
    r.owner_text = has_text ? std::string_view{owner_, text_len} : std::string_view{};

    wire_reader in{message_, static_cast<std::size_t>(after_owner)};
    r.type = in.u16();
    r.rclass = in.u16();
    r.ttl = in.u32();
    r.rdlength = in.u16();
    r.rdata_at = static_cast<int>(in.position());
    r.rdata = in.take_bytes(r.rdlength);
    if (!in.ok()) return fail();
    at_ = static_cast<int>(in.position());

    if (const expanded_shape* shape = expanded_shape_of(r.type)) {
        const int limit = r.rdata_at + r.rdlength;
        wire_reader rd{message_.first(static_cast<std::size_t>(limit)), static_cast<std::size_t>(r.rdata_at)};
        used_ = 0;
        // The fixed bytes and strings as they are (copied only when expanding).
        const auto keep = [this](std::span<const std::uint8_t> bytes) {
            if (!expand_ || bytes.empty()) return;
            std::memcpy(expanded_ + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
        };
        keep(rd.take_bytes(shape->head));
        if (!rd.ok()) return fail();
        for (int i = 0; i < shape->strings; ++i) {
            const std::size_t at = rd.position();
            rd.skip(rd.u8());
            if (!rd.ok()) return fail();
            keep(message_.subspan(at, rd.position() - at));
        }
        int pos = static_cast<int>(rd.position());
        for (int i = 0; i < shape->names; ++i) {
            if (pos >= limit) return fail();
            if (!expand_name(pos, limit, &pos)) return fail();
        }
        rd.seek(static_cast<std::size_t>(pos));
        keep(rd.take_bytes(shape->tail));
        if (!rd.ok() || rd.remaining() != 0) return fail();
        if (expand_) r.rdata = std::span<const std::uint8_t>{expanded_, used_};
    }
    *out = r;
    return true;
}

// ---------------------------------------------------------------------------------------
// Text: names, strings, numbers.

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// True for a byte that stands for itself in a label or a string.
constexpr bool plain_byte(std::uint8_t c) noexcept {
    return c > 0x20 && c < 0x7F && c != '"' && c != ';' && c != '(' && c != ')' && c != '\\';
}

void append_escaped_byte(std::string& out, std::uint8_t c) {
    const char buf[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                         static_cast<char>('0' + c % 10)};
    out.append(buf, 4);
}

// A label's or a string's bytes with the escapes; dot_escaped: '.' as "\." (labels).
void append_escaped(std::string& out, std::span<const std::uint8_t> bytes, bool dot_escaped) {
    for (const std::uint8_t c : bytes) {
        if (c == '.' && dot_escaped) {
            out += "\\.";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (plain_byte(c)) {
            out += static_cast<char>(c);
        } else {
            append_escaped_byte(out, c);
        }
    }
}

// Appends the name at the front of in (uncompressed) as text; false when there is none.
bool append_name(std::string& out, wire_reader& in) {
    std::size_t octets = 0;
    bool any = false;
    for (;;) {
        const std::uint8_t len = in.u8();
        if (!in.ok() || len >= 64) return false;
        octets += 1 + std::size_t{len};
        if (octets > 255) return false;
        if (len == 0) break;
        const auto label = in.take_bytes(len);
        if (!in.ok()) return false;
        append_escaped(out, label, true);
        out += '.';
        any = true;
    }
    if (!any) out += '.';
    return true;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t c : bytes) {
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0x0F];
    }
}

constexpr char b64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += b64_digits[v >> 18];
        out += b64_digits[v >> 12 & 63];
        out += b64_digits[v >> 6 & 63];
        out += b64_digits[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
    out += b64_digits[v >> 18];
    out += b64_digits[v >> 12 & 63];
    out += rest == 2 ? b64_digits[v >> 6 & 63] : '=';
    out += '=';
}

constexpr char b32_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

void append_base32(std::string& out, std::span<const std::uint8_t> bytes) {
    std::uint32_t acc = 0;
    int bits = 0;
    for (const std::uint8_t c : bytes) {
        acc = (acc << 8 | c) & 0xFFFF;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += b32_digits[acc >> bits & 31];
        }
    }
    if (bits > 0) out += b32_digits[acc << (5 - bits) & 31];
}

// Groups of hex digits: bytes as pairs joined by '-' (EUI), or 16-bit groups joined by ':'.
void append_grouped_hex(std::string& out, std::span<const std::uint8_t> bytes, std::size_t group, char joiner) {
    constexpr char lower[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % group == 0) out += joiner;
        out += lower[bytes[i] >> 4];
        out += lower[bytes[i] & 0x0F];
    }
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

void append_time(std::string& out, std::uint32_t t) {
    const civil c = civil_from_days(t / 86400);
    const std::uint32_t s = t % 86400;
    const unsigned parts[] = {c.m, c.d, s / 3600, s / 60 % 60, s % 60};
    append_number(out, static_cast<std::uint64_t>(c.y));
    for (const unsigned p : parts) {
        out += static_cast<char>('0' + p / 10);
        out += static_cast<char>('0' + p % 10);
    }
}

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

}  // namespace

std::string dns_name_text_at(std::span<const std::uint8_t> message, int pos) {
    std::string out;
    const int end = dns_walk_name(message, pos, [&](std::span<const std::uint8_t> label) {
        append_escaped(out, label, true);
        out += '.';
        return true;
    });
    if (end < 0) return {};
    if (out.empty()) out += '.';
    return out;
}

std::string dns_name_text(std::span<const std::uint8_t> wire) {
    std::string out;
    wire_reader in{wire};
    if (!append_name(out, in) || in.remaining() != 0) return {};
    return out;
}

// ---------------------------------------------------------------------------------------
// The tokenizer of presentation text.

namespace {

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

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// ---------------------------------------------------------------------------------------
// The fields of each type.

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
constexpr layout layouts[] = {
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

constexpr bool layouts_sorted() {
    for (std::size_t i = 1; i < std::size(layouts); ++i)
        if (layouts[i - 1].type >= layouts[i].type) return false;
    return true;
}
static_assert(layouts_sorted());

const layout* layout_of(std::uint16_t type) noexcept {
    const auto* it = std::lower_bound(std::begin(layouts), std::end(layouts), type,
                                      [](const layout& l, std::uint16_t t) { return l.type < t; });
    return it != std::end(layouts) && it->type == type ? it : nullptr;
}

// The SVCB parameter keys with names (RFC 9460).
constexpr std::string_view svc_key_names[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                              "ipv4hint",  "ech",  "ipv6hint"};

void append_svc_key(std::string& out, std::uint16_t key) {
    if (key < std::size(svc_key_names)) {
        out += svc_key_names[key];
    } else {
        out += "key";
        append_number(out, key);
    }
}

std::optional<std::uint16_t> parse_svc_key(std::string_view name) noexcept {
    for (std::size_t i = 0; i < std::size(svc_key_names); ++i)
        if (ascii_iequal(name, svc_key_names[i])) return static_cast<std::uint16_t>(i);
    if (name.size() > 3 && ascii_iequal(name.substr(0, 3), std::string_view{"key"})) {
        const auto n = parse_number(name.substr(3), 0xFFFF);
        if (n) return static_cast<std::uint16_t>(*n);
    }
    return std::nullopt;
}

// A byte of an alpn id that needs no escape inside a comma-separated list.
constexpr bool alpn_plain(std::uint8_t c) noexcept { return plain_byte(c) && c != ','; }

// Appends one SVCB parameter's value (after "key="); false when it is not of the key's shape.
bool append_svc_value(std::string& out, std::uint16_t key, std::span<const std::uint8_t> value) {
    wire_reader in{value};
    switch (key) {
    case 0:  // mandatory: keys, ascending
    {
        if (value.empty() || value.size() % 2 != 0) return false;
        int last = -1;
        while (in.remaining() > 0) {
            const std::uint16_t k = in.u16();
            if (static_cast<int>(k) <= last) return false;
            if (last >= 0) out += ',';
            append_svc_key(out, k);
            last = k;
        }
        return true;
    }
    case 1:  // alpn: character-strings
        if (value.empty()) return false;
        while (in.remaining() > 0) {
            const std::uint8_t len = in.u8();
            const auto id = in.take_bytes(len);
            if (!in.ok() || len == 0) return false;
            if (!std::all_of(id.begin(), id.end(), alpn_plain)) return false;
            if (in.position() > static_cast<std::size_t>(len) + 1) out += ',';
            out.append(reinterpret_cast<const char*>(id.data()), id.size());
        }
        return true;
    case 3:  // port
        if (value.size() != 2) return false;
        append_number(out, in.u16());
        return true;
    case 4:  // ipv4hint
    case 6:  // ipv6hint
    {
        const std::size_t size = key == 4 ? 4 : 16;
        if (value.empty() || value.size() % size != 0) return false;
        for (std::size_t at = 0; at < value.size(); at += size) {
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(key == 4 ? AF_INET : AF_INET6, value.data() + at, text, sizeof text) == nullptr)
                return false;
            if (at > 0) out += ',';
            out += text;
        }
        return true;
    }
    case 5:  // ech
        if (value.empty()) return false;
        append_base64(out, value);
        return true;
    default:
        out += '"';
        append_escaped(out, value, false);
        out += '"';
        return true;
    }
}

// Appends the fields of rdata as laid out; false when rdata is not of that shape.
bool append_fields(std::string& out, const layout& l, std::span<const std::uint8_t> rdata) {
    wire_reader in{rdata};
    for (std::uint8_t i = 0; i < l.count; ++i) {
        if (i > 0) out += ' ';
        switch (l.fields[i]) {
        case F::u8:
            append_number(out, in.u8());
            break;
        case F::u16:
            append_number(out, in.u16());
            break;
        case F::u32:
        case F::seconds:
            append_number(out, in.u32());
            break;
        case F::type: {
            const std::uint16_t t = in.u16();
            if (!in.ok()) return false;
            out += dns_type_name(t);
            break;
        }
        case F::time: {
            const std::uint32_t t = in.u32();
            if (!in.ok()) return false;
            append_time(out, t);
            break;
        }
        case F::name:
            if (!append_name(out, in)) return false;
            break;
        case F::string:
        case F::strings: {
            bool first = true;
            do {
                const std::uint8_t len = in.u8();
                const auto s = in.take_bytes(len);
                if (!in.ok()) return false;
                if (!first) out += ' ';
                first = false;
                out += '"';
                append_escaped(out, s, false);
                out += '"';
            } while (l.fields[i] == F::strings && in.remaining() > 0);
            break;
        }
        case F::tag: {
            const std::uint8_t len = in.u8();
            const auto s = in.take_bytes(len);
            if (!in.ok() || len == 0) return false;
            for (const std::uint8_t c : s)
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
            out.append(reinterpret_cast<const char*>(s.data()), s.size());
            break;
        }
        case F::rest:
            out += '"';
            append_escaped(out, in.take_bytes(in.remaining()), false);
            out += '"';
            break;
        case F::a4:
        case F::a6: {
            const bool v4 = l.fields[i] == F::a4;
            const auto a = in.take_bytes(v4 ? 4 : 16);
            if (!in.ok()) return false;
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(v4 ? AF_INET : AF_INET6, a.data(), text, sizeof text) == nullptr) return false;
            out += text;
            break;
        }
        case F::hex:
            if (in.remaining() == 0) return false;
            append_hex(out, in.take_bytes(in.remaining()));
            break;
        case F::base64:
            if (in.remaining() == 0) return false;
            append_base64(out, in.take_bytes(in.remaining()));
            break;
        case F::bitmap: {
            int last_window = -1;
            bool first = true;
            while (in.remaining() > 0) {
                const std::uint8_t window = in.u8();
                const std::uint8_t len = in.u8();
                const auto bits = in.take_bytes(len);
                if (!in.ok() || static_cast<int>(window) <= last_window || len == 0 || len > 32 || bits[len - 1] == 0)
                    return false;
                last_window = window;
                for (std::size_t b = 0; b < bits.size(); ++b)
                    for (int bit = 0; bit < 8; ++bit) {
                        if (!(bits[b] & (0x80 >> bit))) continue;
                        if (!first) out += ' ';
                        first = false;
                        out += dns_type_name(static_cast<std::uint16_t>(window << 8 | (b * 8 + static_cast<std::size_t>(bit))));
                    }
            }
            // An empty bitmap prints nothing: drop the separator before it.
            if (first && !out.empty() && out.back() == ' ') out.pop_back();
            break;
        }
        case F::salt: {
            const std::uint8_t len = in.u8();
            const auto salt = in.take_bytes(len);
            if (!in.ok()) return false;
            if (len == 0) out += '-';
            append_hex(out, salt);
            break;
        }
        case F::hash32: {
            const std::uint8_t len = in.u8();
            const auto hash = in.take_bytes(len);
            if (!in.ok() || len == 0) return false;
            append_base32(out, hash);
            break;
        }
        case F::eui48:
        case F::eui64:
        case F::ilnp64: {
            const auto bytes = in.take_bytes(l.fields[i] == F::eui48 ? 6 : 8);
            if (!in.ok()) return false;
            if (l.fields[i] == F::ilnp64) append_grouped_hex(out, bytes, 2, ':');
            else append_grouped_hex(out, bytes, 1, '-');
            break;
        }
        case F::params: {
            int last = -1;
            bool first = true;
            while (in.remaining() > 0) {
                const std::uint16_t key = in.u16();
                const std::uint16_t len = in.u16();
                const auto value = in.take_bytes(len);
                if (!in.ok() || static_cast<int>(key) <= last) return false;
                last = key;
                if (!first) out += ' ';
                first = false;
                append_svc_key(out, key);
                if (key == 2) {  // no-default-alpn: no value
                    if (len != 0) return false;
                    continue;
                }
                if (len == 0 && key >= std::size(svc_key_names)) continue;
                out += '=';
                if (!append_svc_value(out, key, value)) return false;
            }
            if (first && !out.empty() && out.back() == ' ') out.pop_back();
            break;
        }
        }
        if (!in.ok()) return false;
    }
    return in.remaining() == 0;
}

void append_generic(std::string& out, std::span<const std::uint8_t> rdata) {
    out += "\\# ";
    append_number(out, rdata.size());
    if (rdata.empty()) return;
    out += ' ';
    append_hex(out, rdata);
}

// ---------------------------------------------------------------------------------------
// Parsing the fields.

void push16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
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

bool dns_rdata_has_presentation(std::uint16_t type, std::span<const std::uint8_t> rdata) noexcept {
    const layout* l = layout_of(type);
    if (l == nullptr) return false;
    try {
        std::string scratch;
        return append_fields(scratch, *l, rdata);
    } catch (...) {
        return false;
    }
}

void dns_rdata_append_text(std::uint16_t type, std::span<const std::uint8_t> rdata, std::string& out) {
    const std::size_t start = out.size();
    if (const layout* l = layout_of(type)) {
        if (append_fields(out, *l, rdata)) return;
        out.resize(start);
    }
    append_generic(out, rdata);
}

std::string dns_rdata_text(std::uint16_t type, std::span<const std::uint8_t> rdata) {
    std::string out;
    out.reserve(16 + rdata.size() * 2);
    dns_rdata_append_text(type, rdata, out);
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
