#include "upstream/upstream_list.h"

#include <arpa/inet.h>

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
    if (!parse_upstream_item(whole, &parts, why)) return false;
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
