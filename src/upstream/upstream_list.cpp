#include "upstream/upstream_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/own_address.h"

namespace {

// before, then text in double quotes, then after: built by appending, which GCC 12 does
// not mistake for an overlapping copy as it does a sum of strings.
std::string quoted_why(std::string_view before, std::string_view text, std::string_view after) {
    std::string out;
    out.reserve(before.size() + text.size() + after.size() + 2);
    out.append(before);
    out += '"';
    out.append(text);
    out += '"';
    out.append(after);
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool upstream_split_item(std::string_view item, upstream_item* out, std::string* why) {
    *out = upstream_item{};
    const std::size_t first = item.find_first_of("@#^");
    out->address = item.substr(0, first);
    if (first == std::string_view::npos) return true;
    out->tls = true;
    std::string_view rest = item.substr(first);
    const auto part = [&rest](char mark) {
        std::string_view taken;
        if (!rest.empty() && rest.front() == mark) {
            const std::size_t end = rest.find_first_of("@#^", 1);
            taken = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
            rest.remove_prefix(std::min(rest.size(), 1 + taken.size()));
            return std::pair{true, taken};
        }
        return std::pair{false, taken};
    };
    const auto [has_port, port] = part('@');
    const auto [has_name, name] = part('#');
    const auto [has_pin, pin] = part('^');
    if (!rest.empty()) {
        *why = quoted_why("", rest, " is out of place: write ADDRESS[@PORT][#NAME][^sha256/BASE64]");
        return false;
    }
    if (has_port) {
        int value = 0;
        bool digits = !port.empty() && port.size() <= 5;
        for (const char c : port) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) value = value * 10 + (c - '0');
        }
        if (!digits || value < 1 || value > 65535) {
            *why = quoted_why("the port ", port, " is no number from 1 to 65535");
            return false;
        }
        out->port = value;
    }
    if (has_name) {
        std::string_view n = name;
        if (!n.empty() && n.back() == '.') n.remove_suffix(1);
        bool ok = !n.empty() && n.size() <= 253;
        std::size_t label = 0;
        for (std::size_t i = 0; ok && i < n.size(); ++i) {
            const char c = n[i];
            if (c == '.') {
                ok = label > 0 && n[i - 1] != '-';
                label = 0;
                continue;
            }
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            ok = (letter || (c == '-' && label > 0) || c == '_') && ++label <= 63;
        }
        ok = ok && label > 0 && n.back() != '-';
        if (!ok) {
            *why = quoted_why("the TLS name ", name, " is no host name");
            return false;
        }
        out->name.assign(n);
        for (char& c : out->name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (has_pin) {
        constexpr std::string_view prefix = "sha256/";
        std::string_view b64 = pin;
        bool ok = b64.substr(0, prefix.size()) == prefix;
        if (ok) b64.remove_prefix(prefix.size());
        // 32 bytes: 43 characters of base64 and one '=', which may be left out (the
        // configuration reader takes '=' for a separator).
        if (b64.size() == 44 && b64[43] == '=') b64.remove_suffix(1);
        ok = ok && b64.size() == 43;
        for (std::size_t i = 0; ok && i < 43; ++i) {
            const char c = b64[i];
            ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        }
        if (!ok) {
            *why = quoted_why("the pin ", pin,
                              " is not sha256/ and the base64 of 32 bytes (the SHA-256 of the server's public key)");
            return false;
        }
        out->pin.assign(b64);
        out->pin += '=';
    }
    if (!has_name && !has_pin) {
        *why = "a TLS upstream needs the name its certificate carries (#NAME) or the pin of its key "
               "(^sha256/BASE64)";
        return false;
    }
    return true;
}

bool upstream_same(const upstream_server& a, const upstream_server& b) noexcept {
    if (a.port != b.port || a.transport != b.transport || a.tls_name != b.tls_name || a.tls_pin != b.tls_pin)
        return false;
    if (a.v6.set || b.v6.set) return dns_ip6_equal(a.v6, b.v6);
    return a.v4 == b.v4;
}

bool upstream_parse_entry(std::string_view whole, upstream_server* out, std::string* why) {
    whole = trimmed(whole);
    upstream_server s;
    if (whole.empty()) {
        *why = "an empty item";
        return false;
    }
    upstream_item parts;
    if (!upstream_split_item(whole, &parts, why)) return false;
    const std::string_view item = parts.address;
    if (item.size() >= DNS_IP6_SCOPED_TEXT_SIZE) {
        *why = "neither an IPv4 address in dotted-quad form nor an IPv6 address";
        return false;
    }
    char text[DNS_IP6_SCOPED_TEXT_SIZE];
    std::memcpy(text, item.data(), item.size());
    text[item.size()] = '\0';
    if (item.find(':') != std::string_view::npos) {
        if (!dns_ip6_parse(item, &s.v6)) {
            *why = "neither an IPv4 address in dotted-quad form nor an IPv6 address";
            return false;
        }
        s.text = dns_ip6_log_text(s.v6);
    } else {
        in_addr a{};
        if (inet_pton(AF_INET, text, &a) != 1) {
            *why = "neither an IPv4 address in dotted-quad form nor an IPv6 address";
            return false;
        }
        s.v4 = a.s_addr;
        s.text = text;
    }
    if (parts.tls) {
        s.transport = upstream_transport::tls;
        s.port = static_cast<std::uint16_t>(parts.port);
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
    const bool own = s.v6.set ? is_own_ipv6(s.v6.addr) : is_own_ipv4(s.v4);
    return own ? "an address of this machine" : nullptr;
}

std::string upstream_list_text(const std::vector<upstream_server>& servers) {
    std::string out;
    for (const upstream_server& s : servers) {
        if (!out.empty()) out += ", ";
        out += s.text;
    }
    return out;
}
