/*
 * Turns a stream of cache text into split entries and fields back into lines, and reads the types,
 * times and TTLs that fields spell. Reading goes from cache_read_line through cache_split_entry to
 * cache_read_entry, which drops a cut-off last line. The fields are views into the entry's own
 * line buffer, so reading another line into the same entry overwrites the text behind them.
 * Between calls nothing is kept but the stream's position.
 */
#include "cache/cache_format.h"

#include <cstring>
#include <optional>

#include "base/text.h"
#include "dns/dns_message.h"
#include "dns/dns_rdata.h"

bool cache_read_line(std::FILE* in, cache_line* line) {
    for (;;) {
        int length = 0;
        int c = 0;
        bool any = false;
        while ((c = getc_unlocked(in)) != EOF) {
            any = true;
            if (c == '\r') {
                const int next = getc_unlocked(in);
                if (next == '\n')
                    c = '\n';
                else if (next != EOF)
                    ungetc(next, in);
            }
            // Checked before the store, so the character that does not fit stays in c, and the
            // test after the loop can tell a longer line from a last one that ended at exactly
            // 1022 characters. If that character is an LF, the line is over-long too and the skip
            // has nothing left to consume.
            if (length == CACHE_LINE_LIMIT) break;  // one character more than a line holds
            line->text[length++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        if (!any) return false;
        if (length == CACHE_LINE_LIMIT && c != EOF && line->text[length - 1] != '\n') {
            // Over-long: consume the rest of it and pass it over.
            while (c != '\n' && c != EOF) c = getc_unlocked(in);
            if (c == EOF) return false;
            continue;
        }
        line->length = length;
        line->complete = length > 0 && line->text[length - 1] == '\n';
        line->text[length] = '\0';
        return true;
    }
}

std::string_view cache_next_field(std::string_view* rest, bool tabs) {
    auto separator = [tabs](char c) { return c == ' ' || (tabs && c == '\t'); };
    std::size_t begin = 0;
    while (begin < rest->size() && separator((*rest)[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest->size() && !separator((*rest)[end])) ++end;
    const std::string_view field = rest->substr(begin, end - begin);
    // The separator after the field stays at the front of rest; a caller that wants the remaining
    // text whole skips the spaces itself.
    rest->remove_prefix(end);
    return field;
}

void cache_split_entry(cache_entry* e) {
    std::string_view rest(e->line.text, static_cast<std::size_t>(e->line.length));
    e->fields = 0;
    for (std::string_view& f : e->field) {
        f = cache_next_field(&rest, false);
        // Fields after the first empty one are not reset and may still view an earlier line, so
        // only the first e->fields of them count.
        if (f.empty()) break;
        ++e->fields;
    }
    // A line whose last field is the LF alone ("a b \n") has no such field: the LF
    // is not a field of its own for any reader.
    if (e->fields > 0 && e->field[e->fields - 1] == "\n") --e->fields;
    // A name written with its final dot (by hand, or a hosts line's) is the same name.
    if (e->fields > 1) e->field[0] = cache_absolute_name(e->field[0]);
    e->rest = {};
    // For "alpha.example MX 1700000000 300 10 mx.example." the fourth field is 300 and rest
    // becomes "10 mx.example.".
    if (e->fields == 4) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        e->rest = cache_without_lf(rest);
        while (!e->rest.empty() && e->rest.back() == ' ') e->rest.remove_suffix(1);
    }
}

bool cache_read_entry(std::FILE* in, cache_entry* e) {
    while (cache_read_line(in, &e->line)) {
        cache_split_entry(e);
        if (!e->line.complete && e->fields != 3) continue;
        return true;
    }
    return false;
}

bool cache_entry_fields(const cache_entry& e, cache_fields* out) {
    if (e.fields < 3) return false;
    *out = {e.field[0], e.field[1], cache_without_lf(e.field[2]),
            e.fields >= 4 ? cache_without_lf(e.field[3]) : std::string_view{}, e.rest};
    return true;
}

bool cache_text_carriable(std::string_view text) {
    if (text.empty()) return false;
    // The cast keeps bytes from 0x80 up from comparing as negative, and so being refused, where
    // char is signed.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return false;
    return true;
}

int cache_format_entry(std::span<char, CACHE_LINE_SIZE> out, const cache_fields& entry) {
    const bool with_ttl = !entry.ttl_text.empty();
    const bool with_rest = with_ttl && !entry.rest.empty();
    const std::size_t length = entry.name.size() + 1 + entry.address.size() + 1 + entry.time_text.size() + 1 +
                               (with_ttl ? entry.ttl_text.size() + 1 : 0) + (with_rest ? entry.rest.size() + 1 : 0);
    if (length > static_cast<std::size_t>(CACHE_LINE_LIMIT)) return 0;
    char* p = out.data();
    const std::string_view parts[] = {entry.name, entry.address, entry.time_text, entry.ttl_text, entry.rest};
    for (std::size_t i = 0; i < (with_rest ? 5u : with_ttl ? 4u : 3u); ++i) {
        if (!parts[i].empty()) std::memcpy(p, parts[i].data(), parts[i].size());
        p += parts[i].size();
        *p++ = ' ';
    }
    p[-1] = '\n';
    return static_cast<int>(length);
}

cache_family cache_address_family(std::string_view address, std::span<char, DNS_IP6_TEXT_SIZE> canonical) noexcept {
    if (address.find(':') == std::string_view::npos) return cache_family::ipv4;
    return dns_ip6_canonical(address, canonical) ? cache_family::ipv6 : cache_family::ipv4;
}

std::uint32_t cache_time_value(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    // "-1" gives 4294967295, 4294967297 has wrapped to 1, and text without digits gives 0.
    return negative ? 0u - value : value;
}

std::uint32_t cache_ttl_value(std::string_view text) {
    // Ten digits are enough for 2147483647 and keep the sum well within 64 bits, so one range test
    // at the end will do; 2147483648 gives 0.
    if (text.empty() || text.size() > 10) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10u + static_cast<std::uint64_t>(c - '0');
    }
    return value > 0x7FFFFFFFu ? 0u : static_cast<std::uint32_t>(value);
}

std::uint16_t cache_type_of(std::string_view word) {
    const std::optional<std::uint16_t> type = dns_type_from_name(word);
    return type && dns_type_cacheable(*type) ? *type : 0;
}

std::string cache_type_word(std::uint16_t type) { return dns_type_name(type); }

bool cache_rdata_valid(std::uint16_t type, std::string_view text) { return dns_rdata_parse(type, text).has_value(); }

bool cache_negative_soa(std::string_view text, std::string_view* owner, std::string_view* rdata) {
    const std::string_view word = cache_next_field(&text, false);
    const std::string_view name = cache_next_field(&text, false);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // The results are written only after these checks pass, so on false the caller's views keep
    // their values.
    if (!ascii_iequal(word, "SOA") || name.empty() || !cache_rdata_valid(DNS_TYPE_SOA, text)) return false;
    if (owner != nullptr) *owner = name;
    if (rdata != nullptr) *rdata = text;
    return true;
}
