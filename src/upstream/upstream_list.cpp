/*
 * Turns the operator's comma-separated text into server entries, and entries back into text. The
 * list parser cuts the text at commas and hands each piece to the entry parser, which fills its
 * output only on success and otherwise gives a reason; that reason is noted and the next piece
 * follows. Repeats are tested before the size limit, so a repeated server in a full list is
 * reported as repeated. Parsing does not apply the refusal of this machine's own addresses: a
 * caller has to ask for it.
 */
#include "upstream/upstream_list.h"

#include <algorithm>
#include <cstring>

#include "base/own_address.h"

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace


bool upstream_same(const upstream_server& a, const upstream_server& b) noexcept {
    return a.address == b.address && a.transport == b.transport && a.tls_name == b.tls_name && a.tls_pin == b.tls_pin;
}

bool upstream_parse_entry(std::string_view whole, upstream_server* out, std::string* why) {
    whole = trimmed(whole);
    upstream_server s;
    if (whole.empty()) {
        *why = "an empty item";
        return false;
    }
    upstream_item parts;
    if (!parse_upstream_item(whole, &parts, why)) return false;
    // The item parser reports port 853 for a plain item as well, so its port counts only when the
    // TLS form was written.
    if (!net_address::parse(parts.address, &s.address, parts.tls ? parts.port : UPSTREAM_PORT)) {
        *why = "neither an IPv4 address in dotted-quad form nor an IPv6 address";
        return false;
    }
    // A dotted quad as written (the parser takes only the canonical form); IPv6 in the
    // form of RFC 5952 with its interface's name.
    s.text = s.address.is_ipv6() ? std::string{s.address.log_text().c_str()} : std::string{parts.address};
    if (parts.tls) {
        s.transport = upstream_transport::tls;
        s.tls_name = parts.name;
        s.tls_pin = parts.pin;
        s.text = std::string{whole};  // as written: the TLS part is read as it stands
    }
    *out = std::move(s);
    return true;
}

std::vector<upstream_server> upstream_parse_list(std::string_view text, std::vector<upstream_parse_problem>* problems) {
    std::vector<upstream_server> out;
    const auto note = [&](std::string_view item, std::string why) {
        if (problems) problems->push_back({std::string{trimmed(item)}, std::move(why)});
    };
    if (trimmed(text).empty()) return out;
    // The <= lets a final comma yield one more, empty item: for "a," start becomes 2, the size of
    // the text, and the empty piece is reported.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        start = comma + 1;
        upstream_server s;
        std::string why;
        if (!upstream_parse_entry(item, &s, &why)) {
            note(item, std::move(why));
            continue;
        }
        bool repeated = false;
        for (const upstream_server& earlier : out) repeated = repeated || upstream_same(earlier, s);
        if (repeated) {
            note(item, "given twice: asked at its first place only");
        } else if (out.size() == UPSTREAM_MAX_SERVERS) {
            note(item, "more than " + std::to_string(UPSTREAM_MAX_SERVERS) + " servers: left out");
        } else {
            out.push_back(std::move(s));
        }
    }
    return out;
}

const char* upstream_refusal(const upstream_server& s) {
    return is_own_address(s.address) ? "an address of this machine" : nullptr;
}

std::string upstream_list_text(const std::vector<upstream_server>& servers) {
    std::string out;
    for (const upstream_server& s : servers) {
        if (!out.empty()) out += ", ";
        out += s.text;
    }
    return out;
}
