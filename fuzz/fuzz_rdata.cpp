// Feeds arbitrary bytes to the RDATA text forms and the record reader, and checks what the
// cache relies on when it writes records as text and reads them back:
//
// - bytes as (type, RDATA): the text is one line without LF, CR, NUL or tab, with single
//   spaces between fields, and it parses back to the same bytes;
// - the same bytes as text for that type: when they parse, the text of the result parses
//   to the same bytes again;
// - the bytes as a whole message: every record the reader hands out lies inside the
//   message, and its RDATA's text reads back to that RDATA.
//
// The first byte picks the type: one of the types with a text form (so that the fuzzer
// reaches their fields), or, from the table's end on, the type in the next two bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_rdata.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::uint16_t presented[] = {1,  2,  5,  6,  12, 13, 14, 15,  16,  17,  18,  21,  26,    28,   33,
                                       35, 36, 39, 43, 44, 46, 47, 48, 49,  52,  53,  59,  60,  61,    64,   65,
                                       99, 256, 257, 10, 29, 19, 24, 25, 27, 37, 50, 51, 56, 62, 63, 104, 105,
                                       106, 107, 108, 109, 258, 261, 32768, 32769};

void check_line(std::string_view text) {
    for (const char c : text) check(c != '\n' && c != '\r' && c != '\0' && c != '\t');
    check(text.find("  ") == std::string_view::npos);
    check(!text.empty() && text.front() != ' ' && text.back() != ' ');
}

// The text of rdata is one line and reads back as rdata.
void check_round_trip(std::uint16_t type, std::span<const std::uint8_t> rdata) {
    const std::string text = dns_rdata_text(type, rdata);
    check_line(text);
    const auto back = dns_rdata_parse(type, text);
    check(back.has_value());
    check(back->size() == rdata.size() && std::equal(back->begin(), back->end(), rdata.begin()));
    // The generic form reads back as well, for any type.
    check(dns_rdata_has_presentation(type, rdata) == (text.rfind("\\# ", 0) != 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Copied so that a read past the input is caught by the sanitizers at its end.
    const std::vector<std::uint8_t> whole(data, data + size);
    std::uint16_t type;
    std::size_t skip = 1;
    if (whole[0] < std::size(presented)) {
        type = presented[whole[0]];
    } else if (size >= 3) {
        type = static_cast<std::uint16_t>(whole[1] << 8 | whole[2]);
        skip = 3;
    } else {
        type = whole[0];
    }
    const std::vector<std::uint8_t> rdata(whole.begin() + static_cast<long>(skip), whole.end());
    if (rdata.size() <= 0xFFFF) check_round_trip(type, rdata);

    // The same bytes as hand-written text.
    const std::string_view text{reinterpret_cast<const char*>(rdata.data()), rdata.size()};
    if (const auto parsed = dns_rdata_parse(type, text)) {
        check(parsed->size() <= 0xFFFF);
        check_round_trip(type, *parsed);
    }

    // The whole input as a message.
    dns_record_reader reader{whole};
    dns_record r{};
    int records = 0;
    while (reader.next(&r)) {
        ++records;
        check(r.owner >= 12 && static_cast<std::size_t>(r.owner) < size);
        check(r.rdata_at >= 0 && static_cast<std::size_t>(r.rdata_at) + r.rdlength <= size);
        check(r.owner_has_text || r.owner_text.empty());
        check(r.rdata.size() <= 0xFFFF);
        check_round_trip(r.type, r.rdata);
    }
    check(!reader.next(&r));
    // A record count beyond what the bytes can hold means the walk failed on the way.
    if (records > 0) check(static_cast<std::size_t>(records) * 11 <= size);
    return 0;
}
