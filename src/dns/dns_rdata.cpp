// Type mnemonics and the record reader.
#include "dns/dns_rdata.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"
#include "dns/dns_name.h"
#include "dns/dns_rdata_fields.h"
#include "dns/wire.h"

namespace {

using dns_rdata_fields::append_number;
using dns_rdata_fields::parse_number;

// Row of both type tables. The names view string literals, so a view taken from a row stays valid
// for the whole run of the program.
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

// True when the table is in ascending order of type, each type once.
constexpr bool type_table_sorted() {
    for (std::size_t i = 1; i < std::size(type_table); ++i)
        if (type_table[i - 1].type >= type_table[i].type) return false;
    return true;
}
// The binary search in mnemonic() needs this order. A row added out of place or a number listed
// twice stops the build here instead of making lookups miss.
static_assert(type_table_sorted());

// Every mnemonic is upper case: the table by name, for a binary search with A-Z folded.
constexpr bool folded_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Both sides are folded, so a name typed in any letter case falls in the same place as its
        // table entry.
        const char x = ascii_fold(a[i]), y = ascii_fold(b[i]);
        if (x != y) return x < y;
    }
    // With one name a prefix of the other, the shorter comes first: "NSEC" sorts before "NSEC3".
    return a.size() < b.size();
}

// Sorted at compile time by the same folded_less that dns_type_from_name() searches with; the
// search would miss entries if the two orders ever differed.
constexpr auto types_by_name = [] {
    std::array<type_entry, std::size(type_table)> sorted{};
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = type_table[i];
    std::sort(sorted.begin(), sorted.end(),
              [](const type_entry& a, const type_entry& b) { return folded_less(a.name, b.name); });
    return sorted;
}();

// The mnemonic of type, empty when it has none.
std::string_view mnemonic(std::uint16_t type) noexcept {
    // The search gives the first entry not below type, which need not be type itself: 54 lands on
    // 55 (HIP), so the equality test below turns it into an empty result.
    const auto* it = std::lower_bound(std::begin(type_table), std::end(type_table), type,
                                      [](const type_entry& e, std::uint16_t t) { return e.type < t; });
    return it != std::end(type_table) && it->type == type ? it->name : std::string_view{};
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
    // Only text longer than "TYPE" itself is tried as a number, so "type28" gives 28. When the
    // rest is no number up to 65535, the text still goes through the name table, where no mnemonic
    // starts with TYPE, and ends as nullopt.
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
    // Types are listed only to be refused, so a type unknown to the tables counts as cacheable. 0
    // is also what dns_question holds as its type when a message has no question.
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

// The largest value in each column (6, 3, 2, 20) sets the size of dns_record_reader::expanded_,
// which is written without further bounds checks; a row with a larger value needs that buffer
// enlarged. A type above 39 also needs a longer expanded_index.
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
    // Zero means "not expanded", hence the shift by one: SOA is row 4 of expanded_shapes and is
    // stored as 5.
    std::array<std::uint8_t, 40> index{};
    for (std::size_t i = 0; i < std::size(expanded_shapes); ++i)
        index[expanded_shapes[i].type] = static_cast<std::uint8_t>(i + 1);
    return index;
}();

// The layout of type when the reader expands its names, else null.
const expanded_shape* expanded_shape_of(std::uint16_t type) noexcept {
    // The size test must come first, as type can be up to 65535 and the index has 40 places.
    if (type >= expanded_index.size() || expanded_index[type] == 0) return nullptr;
    return &expanded_shapes[expanded_index[type] - 1];
}

}  // namespace

int dns_record_reader::rcode() const noexcept {
    // Byte 3 is the low half of the flags word. It is read straight from the message, so the
    // result does not depend on how far next() has come.
    wire_reader in{message_, 3};
    const std::uint8_t low = in.u8();
    return in.ok() ? (low & 0x0F) : -1;
}

// Reads the header counts and walks the question section; false (failed) when either is malformed.
bool dns_record_reader::start() noexcept {
    // Skips ID and flags. The three counts behind QDCOUNT go into left_, which next() indexes by
    // section and counts down.
    wire_reader in{message_, 4};
    const std::uint16_t qd = in.u16();
    left_[0] = in.u16();
    left_[1] = in.u16();
    left_[2] = in.u16();
    if (!in.ok()) return fail();
    int at = DNS_HEADER_SIZE;
    // A huge QDCOUNT cannot make this run long: each question takes at least five bytes (a name's
    // zero byte, type and class), so the walk fails once the message is used up.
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
        // The walker sees the whole message because pointers lead out of the RDATA; only the
        // name's own extent has to end by limit.
        return *end >= 0 && *end <= limit;
    }
    dns_name_walker walker{message_, pos};
    std::span<const std::uint8_t> label;
    while (walker.next(&label)) {
        // Appends a length byte and the label. The walker's cap of 255 octets per name keeps this
        // inside expanded_. Bytes written before a name proves malformed do no harm, as next()
        // then fails and hands nothing out.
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
        // The header counts alone decide the end; bytes behind the last counted record are not
        // looked at.
        state_ = state::done;
        return false;
    }
    --left_[section_];

    // Filled locally and copied to *out only at the very end, so a failure on the way leaves the
    // caller's record untouched.
    dns_record r{};
    r.section = static_cast<dns_section>(section_);
    r.owner = at_;
    // The owner's dotted text, built while the walker checks the name.
    std::size_t text_len = 0;
    bool has_text = owner_texts_;
    const int after_owner = !owner_texts_ ? dns_name_end(message_, at_)
                                          : dns_walk_name(message_, at_, [&](std::span<const std::uint8_t> label) {
        // Returning true keeps the walk going for a name without text form: its end is still
        // needed to find the record's fields, and false would make the whole message count as
        // malformed.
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
    // The next record starts where RDLENGTH says, whatever the expansion below finds.
    at_ = static_cast<int>(in.position());

    if (const expanded_shape* shape = expanded_shape_of(r.type)) {
        const int limit = r.rdata_at + r.rdlength;
        // Cut at the end of the RDATA so that no fixed byte or string is read from the following
        // record, while positions remain offsets into the message. Example: an MX RDATA 00 0A C0
        // 0C at offset 40 has limit 44; the two head bytes are kept, the pointer at 42 ends at 44,
        // and if it leads to example.com (13 octets) the expanded RDATA is 15 bytes while rdlength
        // stays 4.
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
            // Taken before the length byte, so the kept copy includes it: a string of three
            // characters is kept as four bytes.
            const std::size_t at = rd.position();
            rd.skip(rd.u8());
            if (!rd.ok()) return fail();
            keep(message_.subspan(at, rd.position() - at));
        }
        int pos = static_cast<int>(rd.position());
        for (int i = 0; i < shape->names; ++i) {
            // A name must start inside the RDATA; an NS record with RDLENGTH 0 fails here.
            if (pos >= limit) return fail();
            if (!expand_name(pos, limit, &pos)) return fail();
        }
        // The names were read by the walker, not by rd, so rd has to be moved behind them before
        // the tail.
        rd.seek(static_cast<std::size_t>(pos));
        keep(rd.take_bytes(shape->tail));
        // The shape must fill the RDATA exactly; an SOA with 21 bytes behind its two names is
        // refused.
        if (!rd.ok() || rd.remaining() != 0) return fail();
        if (expand_) r.rdata = std::span<const std::uint8_t>{expanded_, used_};
    }
    *out = r;
    return true;
}
