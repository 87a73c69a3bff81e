/*
 * Cuts an upstream item into its parts from left to right, then checks port, name and pin in turn.
 * Each part is stored as soon as it passes, so after a false return *out may be partly filled. The
 * address stays a view into the caller's text, which must outlive it, while name and pin are
 * copies.
 */
#include "base/upstream_item.h"

#include <algorithm>
#include <utility>

namespace {

// text in double quotes.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
}

}  // namespace

bool parse_upstream_item(std::string_view item, upstream_item* out, std::string* why) {
    *out = upstream_item{};
    const std::size_t first = item.find_first_of("@#^");
    out->address = item.substr(0, first);
    if (first == std::string_view::npos) return true;
    // Any of the three marks sets this, even a lone port; the last check then refuses an item with
    // neither name nor pin.
    out->tls = true;
    std::string_view rest = item.substr(first);
    // Takes one part off the front of rest if it starts with mark. With "@853#dns.example" and '@'
    // it returns "853" and leaves "#dns.example". The flag tells a mark with nothing behind it
    // from a mark that is absent.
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
    // These three calls must stay in this order, as each consumes the front of rest. A repeated or
    // misplaced mark is left over: "#a@853" leaves "@853", which is reported below.
    const auto [has_port, port] = part('@');
    const auto [has_name, name] = part('#');
    const auto [has_pin, pin] = part('^');
    if (!rest.empty()) {
        *why = quoted(rest) + " is out of place: write ADDRESS[@PORT][#NAME][^sha256/BASE64]";
        return false;
    }
    if (has_port) {
        int value = 0;
        // Five digits at most keep value at 99999 or less, so it cannot overflow before the range
        // test. Leading zeros count: "00853" passes, "000853" does not.
        bool digits = !port.empty() && port.size() <= 5;
        for (const char c : port) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) value = value * 10 + (c - '0');
        }
        if (!digits || value < 1 || value > 65535) {
            *why = "the port " + quoted(port) + " is no number from 1 to 65535";
            return false;
        }
        out->port = value;
    }
    if (has_name) {
        std::string_view n = name;
        // Only one trailing dot is dropped; "a.." still ends in a dot and fails for its empty last
        // label.
        if (!n.empty() && n.back() == '.') n.remove_suffix(1);
        bool ok = !n.empty() && n.size() <= 253;
        std::size_t label = 0;
        for (std::size_t i = 0; ok && i < n.size(); ++i) {
            const char c = n[i];
            if (c == '.') {
                // label > 0 is tested first, which also keeps n[i - 1] from being read at i = 0
                // when the name starts with a dot.
                ok = label > 0 && n[i - 1] != '-';
                label = 0;
                continue;
            }
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            ok = (letter || (c == '-' && label > 0) || c == '_') && ++label <= 63;
        }
        // ok is false for an empty name, so back() is never called on one.
        ok = ok && label > 0 && n.back() != '-';
        if (!ok) {
            *why = "the TLS name " + quoted(name) + " is no host name";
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
        // 43 characters of 6 bits carry 258 bits, enough for the 256 of the digest.
        ok = ok && b64.size() == 43;
        for (std::size_t i = 0; ok && i < 43; ++i) {
            const char c = b64[i];
            ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        }
        if (!ok) {
            *why = "the pin " + quoted(pin) +
                   " is not sha256/ and the base64 of 32 bytes (the SHA-256 of the server's public key)";
            return false;
        }
        out->pin.assign(b64);
        // Stored with its '=' whether or not it was written, so equal pins compare equal as text.
        out->pin += '=';
    }
    if (!has_name && !has_pin) {
        *why = "a TLS upstream needs the name its certificate carries (#NAME) or the pin of its key "
               "(^sha256/BASE64)";
        return false;
    }
    return true;
}
