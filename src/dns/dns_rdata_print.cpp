// RDATA as master-file text: one printer per field kind, driven by the table of each type's
// fields (dns_rdata_fields.h). A printer that meets bytes not of its field's shape makes
// the whole RDATA fall back to the "\\#" form, which every RDATA has.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "dns/dns_name.h"
#include "dns/dns_rdata.h"
#include "dns/dns_rdata_fields.h"
#include "dns/wire.h"

namespace {

using namespace dns_rdata_fields;

constexpr char hex_digits[] = "0123456789ABCDEF";

// True for a byte that stands for itself in a label or a string.
constexpr bool plain_byte(std::uint8_t c) noexcept {
    return c > 0x20 && c < 0x7F && c != '"' && c != ';' && c != '(' && c != ')' && c != '\\';
}

// Appends c as \DDD.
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

// Appends bytes as upper-case hex digits, two per byte.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t c : bytes) {
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0x0F];
    }
}

constexpr char b64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends bytes as base64 (RFC 4648) with padding, no line breaks.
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

// Appends bytes as base32hex (RFC 4648), upper case, no padding.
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

// Appends t seconds since 1970 as YYYYMMDDHHmmSS (UTC).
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

// Appends the name of an SVCB key, keyNNNNN for one without a name.
void append_svc_key(std::string& out, std::uint16_t key) {
    if (key < std::size(svc_key_names)) {
        out += svc_key_names[key];
    } else {
        out += "key";
        append_number(out, key);
    }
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

// Appends "\# <length> <hex>" (RFC 3597), "\# 0" for no bytes.
void append_generic(std::string& out, std::span<const std::uint8_t> rdata) {
    out += "\\# ";
    append_number(out, rdata.size());
    if (rdata.empty()) return;
    out += ' ';
    append_hex(out, rdata);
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
