// The three lease file formats and the table of the leases in force.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/text.h"
#include "local/local_names.h"

namespace {

// Turns the text of a DHCP lease file into a list of leases and answers name and address lookups
// from it. local_read_leases picks one of three parsers by the first meaningful line; each feeds a
// collector in file order, so that the last lease of an address decides, and finish drops those
// that are over, nameless or badly named. lease_table::assign indexes such a list, and its lookups
// check the end time again, because a lease can run out after the file was read. Times are seconds
// since the epoch, with 0 for a lease that never ends.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digit check comes first because from_chars would accept a minus sign; a value too large for
// 64 bits comes back in ec and gives no number. A result is therefore never negative.
std::optional<std::int64_t> number(std::string_view s) {
    std::int64_t v = 0;
    if (!is_digits(s)) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The canonical text of an IPv4 or IPv6 address, or "" when text is neither.
std::string canonical_address(std::string_view text, bool* v6) {
    char buf[INET6_ADDRSTRLEN];
    // The buffer needs one byte for the terminator inet_pton relies on, so text that would fill it
    // is refused; no valid address is that long.
    if (text.empty() || text.size() >= sizeof buf) return {};
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, buf, bytes) == 1) {
        *v6 = false;
        return inet_ntop(AF_INET, bytes, out, sizeof out) ? out : "";
    }
    if (inet_pton(AF_INET6, buf, bytes) == 1) {
        *v6 = true;
        // Parsing and printing again gives one spelling per address: "2001:DB8:0::1" becomes
        // "2001:db8::1", so both count as the same lease.
        return inet_ntop(AF_INET6, bytes, out, sizeof out) ? out : "";
    }
    return {};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Collects the leases of one file: a later lease for an address replaces an earlier one.
class collector {
public:
    explicit collector(std::int64_t now) : now_(now) {}
    // One lease as the file gives it; active false for one that no longer counts; expires
    // 0 for one that never ends.
    void add(std::string_view address, std::string_view name, std::int64_t expires, bool active) {
        entry e;
        e.address = canonical_address(address, &e.v6);
        if (e.address.empty()) return;
        e.expires = expires;
        // A lease that is over is still stored, only marked: it has to displace an earlier lease
        // for the address, which would otherwise come back to life. An end time equal to now is
        // already over.
        e.counts = active && (expires == 0 || expires > now_);
        e.raw_name = std::string(name);
        // A new address takes the next position in entries_; a known one is overwritten in place,
        // so the output follows the order in which addresses first appeared.
        const auto [it, added] = index_.try_emplace(e.address, entries_.size());
        if (added)
            entries_.push_back(std::move(e));
        else
            entries_[it->second] = std::move(e);
    }
    lease_read finish(lease_format f) {
        lease_read out;
        out.format = f;
        for (entry& e : entries_) {
            if (!e.counts || e.raw_name.empty()) continue;
            std::string_view name = e.raw_name;
            if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
            if (!local_valid_name(name)) {
                out.invalid.push_back(e.raw_name);
                continue;
            }
            // The address is moved out of the entry, so finish can be called only once per
            // collector.
            out.leases.push_back({local_folded(name), std::move(e.address), e.v6, e.expires});
        }
        return out;
    }

private:
    struct entry {
        std::string address;
        bool v6 = false;
        std::int64_t expires = 0;
        bool counts = false;
        std::string raw_name;
    };
    std::int64_t now_;
    std::vector<entry> entries_;
    // Canonical address to its position in entries_.
    std::unordered_map<std::string, std::size_t> index_;
};

// --- dnsmasq: "expiry mac addr hostname client-id" (IPv4), and after a "duid <server
// duid>" line "expiry iaid addr hostname client-duid" (IPv6). Expiry 0: never; name "*": none.
lease_read read_dnsmasq(std::string_view text, std::int64_t now) {
    collector c{now};
    for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = trim(text.substr(at, lf - at));
        at = lf + 1;
        std::string_view f[5];
        int n = 0;
        while (!line.empty() && n < 5) {
            // Without a blank left, find_first_of gives npos and min turns it into the rest of the
            // line.
            const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
            f[n++] = line.substr(0, end);
            line = trim(line.substr(end));
        }
        if (n < 4) continue;  // the duid line, or a line cut short
        const auto expiry = number(f[0]);
        if (!expiry) continue;
        // A lease without a name is added too, with an empty one: finish leaves it out, but it
        // still replaces an older, named lease for the address.
        c.add(f[2], f[3] == "*" ? std::string_view{} : f[3], *expiry, true);
    }
    return c.finish(lease_format::dnsmasq);
}

// --- Kea memfile CSV: a header line naming the columns, then one line per lease change.
// Commas inside the host name are written "&#x2c".
std::vector<std::string_view> split_csv(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
        const std::size_t comma = line.find(',', at);
        // Empty fields are kept, so that positions match the header's columns: "a,,b" gives three
        // fields, the second one empty.
        out.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) return out;
        at = comma + 1;
    }
}

std::string kea_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.substr(i, 5) == "&#x2c") {
            out += ',';
            i += 5;
        } else {
            out += s[i++];
        }
    }
    return out;
}

lease_read read_kea(std::string_view text, std::int64_t now) {
    collector c{now};
    // Column positions come from the header; -1 stands for a column it does not name.
    int col_address = -1, col_valid = -1, col_expire = -1, col_hostname = -1, col_state = -1, col_type = -1;
    bool header = true;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) lf = text.size();
        const std::string_view line = trim(text.substr(at, lf - at));
        at = lf + 1;
        if (line.empty()) continue;
        const std::vector<std::string_view> f = split_csv(line);
        // A comment line ahead of the header uses up the flag; the prefix test then still finds
        // the header itself.
        if (header || line.starts_with("address,")) {
            // The header (a file rewritten by the lease file cleanup starts with it again).
            header = false;
            for (int i = 0; i < static_cast<int>(f.size()); ++i) {
                const std::string_view k = f[static_cast<std::size_t>(i)];
                if (k == "address") col_address = i;
                else if (k == "valid_lifetime") col_valid = i;
                else if (k == "expire") col_expire = i;
                else if (k == "hostname") col_hostname = i;
                else if (k == "state") col_state = i;
                else if (k == "lease_type") col_type = i;
            }
            continue;
        }
        // A column the header lacks, or one past the end of a short line, reads as empty: number
        // then gives nothing, and an empty state counts as active.
        const auto field = [&](int i) { return i >= 0 && static_cast<std::size_t>(i) < f.size() ? f[static_cast<std::size_t>(i)] : std::string_view{}; };
        if (col_address < 0 || col_expire < 0) continue;
        const auto expire = number(field(col_expire));
        const auto valid = number(field(col_valid));
        if (!expire) continue;
        // Lease type 2 is a delegated prefix, not an address of a host.
        if (col_type >= 0 && field(col_type) != "0") continue;
        const std::string_view state = field(col_state);
        // Valid lifetime 0 marks a lease the server deleted; 0xFFFFFFFF one that never ends.
        const bool active = (state.empty() || state == "0") && !(valid && *valid == 0);
        const std::int64_t ends = valid && *valid == 0xFFFFFFFFLL ? 0 : *expire;
        // Inactive rows are passed on as well. The file logs changes, so a row with valid lifetime
        // 0 has to cancel the earlier row for the same address.
        c.add(field(col_address), kea_unescape(field(col_hostname)), ends, active);
    }
    return c.finish(lease_format::kea);
}

// --- ISC dhcpd: "lease <address> { statement; ... }" blocks; a later block for an address
// replaces an earlier one. Times are "ends <weekday> YYYY/MM/DD HH:MM:SS;" in UTC, "ends
// epoch <seconds>;" or "ends never;".
class isc_tokens {
public:
    explicit isc_tokens(std::string_view text) : text_(text) {}
    // The next token: a word, a quoted string (unescaped, *quoted set), or one of "{};".
    // False at the end.
    bool next(std::string* token, bool* quoted) {
        *quoted = false;
        token->clear();
        for (;;) {
            while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
            if (at_ >= text_.size()) return false;
            if (text_[at_] != '#') break;
            while (at_ < text_.size() && text_[at_] != '\n') ++at_;
        }
        const char c = text_[at_];
        if (c == '{' || c == '}' || c == ';') {
            *token = std::string(1, c);
            ++at_;
            return true;
        }
        if (c == '"') {
            *quoted = true;
            for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
                // The backslash is dropped and the character after it taken literally, so an
                // escaped quote does not end the string.
                if (text_[at_] == '\\' && at_ + 1 < text_.size()) {
                    ++at_;
                    // \ooo: a byte in octal.
                    if (at_ + 2 < text_.size() && text_[at_] >= '0' && text_[at_] <= '7') {
                        int v = 0;
                        // The bounds test above leaves room for three digits. "\101" gives 1, then
                        // 8, then 65, the letter A.
                        for (int k = 0; k < 3 && text_[at_] >= '0' && text_[at_] <= '7'; ++k) v = v * 8 + (text_[at_++] - '0');
                        // Back onto the last digit, because the loop's own increment steps past
                        // it.
                        --at_;
                        *token += static_cast<char>(v);
                        continue;
                    }
                }
                *token += text_[at_];
            }
            // Steps over the closing quote. In an unterminated string at_ ends up one past the
            // size, which the next call takes as the end of the text.
            ++at_;
            return true;
        }
        while (at_ < text_.size() && std::strchr(" \t\r\n{};\"", text_[at_]) == nullptr) *token += text_[at_++];
        // The delimiter stays for the next call: "active;" gives "active", then ";". strchr also
        // matches its terminator, so a NUL byte ends a word and is skipped like a blank.
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<std::int64_t> isc_time(const std::vector<std::string>& words) {
    // words: "ends", then "never" | "epoch" N | weekday date time
    if (words.size() == 2 && words[1] == "never") return 0;
    if (words.size() >= 3 && words[1] == "epoch") return number(words[2]);
    if (words.size() < 4) return std::nullopt;
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(words[2].c_str(), "%d/%d/%d", &y, &mo, &d) != 3 ||
        std::sscanf(words[3].c_str(), "%d:%d:%d", &h, &mi, &s) != 3)
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0: 2024/03/05 becomes 124, 2 and 5.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t t = timegm(&tm);
    return t < 0 ? std::nullopt : std::optional<std::int64_t>{t};
}

lease_read read_isc(std::string_view text, std::int64_t now) {
    collector c{now};
    isc_tokens in{text};
    std::string tok;
    bool quoted = false;
    int depth = 0;  // inside a block other than a lease
    std::vector<std::string> words;
    bool any = false;  // a lease block was seen
    while (in.next(&tok, &quoted)) {
        if (!quoted && tok == "{") {
            ++depth;
            continue;
        }
        if (!quoted && tok == "}") {
            // Held at 0, so that a stray closing brace cannot make the depth negative and hide a
            // later one's opening.
            depth = std::max(0, depth - 1);
            continue;
        }
        // Only an unquoted "lease" outside other blocks starts a lease; the words of other
        // statements are passed over one by one.
        if (depth > 0 || quoted || tok != "lease") continue;
        std::string address;
        if (!in.next(&address, &quoted) || quoted) break;
        if (!in.next(&tok, &quoted) || quoted || tok != "{") {
            if (tok == "{") ++depth;
            continue;
        }
        // Set as soon as a block opens, so a file whose only block is cut short is still reported
        // as ISC.
        any = true;
        std::string name;
        std::string state;
        std::optional<std::int64_t> ends;
        words.clear();
        int inner = 0;
        bool closed = false;
        while (in.next(&tok, &quoted)) {
            if (!quoted && tok == "{") {
                ++inner;
                continue;
            }
            if (!quoted && tok == "}") {
                // Braces inside the lease are counted by inner; the one met at 0 closes the lease
                // itself.
                if (inner-- == 0) {
                    closed = true;
                    break;
                }
                continue;
            }
            // A quoted token is always a word, so a string holding ";" or a brace cannot end the
            // statement or the block.
            if (quoted || tok != ";") {
                words.push_back(tok);
                continue;
            }
            // Statements of nested blocks are dropped. The first word decides the rest, so "next
            // binding state free;" does not touch the state, and of several host names the first
            // one that is not empty stays.
            if (inner == 0 && !words.empty()) {
                if (words[0] == "binding" && words.size() >= 3 && words[1] == "state") state = words[2];
                else if (words[0] == "ends") ends = isc_time(words);
                else if ((words[0] == "client-hostname" || words[0] == "hostname") && words.size() >= 2 && name.empty())
                    name = words[1];
            }
            words.clear();
        }
        // A block cut short (the server is writing it) does not count.
        if (!closed) break;
        // dhcpd writes "binding state active" for a lease in use; an old file without binding
        // states knows only the ends time.
        const bool active = state.empty() || state == "active";
        // Without a readable end time the lease is added as inactive, so it still replaces an
        // earlier block for the address.
        c.add(address, name, ends ? *ends : -1, active && ends.has_value());
    }
    return c.finish(any ? lease_format::isc : lease_format::none);
}

// The first line that is neither blank nor a comment.
std::string_view first_line(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) lf = text.size();
        const std::string_view line = trim(text.substr(at, lf - at));
        at = lf + 1;
        if (!line.empty() && line[0] != '#') return line;
    }
    return {};
}

}  // namespace

const char* lease_format_name(lease_format f) noexcept {
    switch (f) {
        case lease_format::isc: return "ISC dhcpd";
        case lease_format::dnsmasq: return "dnsmasq";
        case lease_format::kea: return "Kea CSV";
        case lease_format::none: break;
    }
    return "no leases";
}

lease_read local_read_leases(std::string_view text, std::int64_t now) {
    const std::string_view line = first_line(text);
    if (line.empty()) return {};
    if (line.starts_with("address,")) return read_kea(text, now);
    const std::string_view word = line.substr(0, std::min(line.find_first_of(" \t"), line.size()));
    // A dnsmasq line starts with its expiry in digits, or is the duid line. Everything else goes
    // to the ISC parser, which reports no format when it meets no lease block.
    if (is_digits(word) || word == "duid") return read_dnsmasq(text, now);
    return read_isc(text, now);
}

void lease_table::assign(std::vector<lease> leases, std::string_view domain) {
    // names_ and addresses_ hold positions in leases_, so all three have to be replaced together.
    leases_ = std::move(leases);
    domain_ = std::string(domain);
    names_.clear();
    addresses_.clear();
    // Never ending (0) outlasts every time.
    const auto lasts_longer = [](const lease& a, const lease& b) {
        return (a.expires == 0) != (b.expires == 0) ? a.expires == 0 : a.expires > b.expires;
    };
    for (int i = 0; i < static_cast<int>(leases_.size()); ++i) {
        const lease& l = leases_[static_cast<std::size_t>(i)];
        by_name& slot = names_[l.name];
        int& family = l.v6 ? slot.v6 : slot.v4;
        // On a tie the earlier lease stays. Because the longest lasting one is kept, once it has
        // ended no other lease of that name and family is alive either.
        if (family < 0 || lasts_longer(l, leases_[static_cast<std::size_t>(family)])) family = i;
        addresses_[l.address] = i;
    }
}

const lease_table::by_name* lease_table::lookup(std::string_view folded) const {
    // The full name goes first, so a lease named "pc.lan" wins over a lease "pc" in the domain
    // "lan".
    if (const auto it = names_.find(std::string(folded)); it != names_.end()) return &it->second;
    // label.domain for a lease name without a dot.
    if (domain_.empty() || folded.size() <= domain_.size() + 1) return nullptr;
    // For "pc.lan" and the domain "lan" the cut is 6 - 3 - 1 = 2, the position of the dot, and the
    // label is "pc". The domain is compared as it stands, so it must be given in folded form.
    const std::size_t cut = folded.size() - domain_.size() - 1;
    if (folded[cut] != '.' || folded.substr(cut + 1) != domain_) return nullptr;
    const std::string_view label = folded.substr(0, cut);
    // Only a single label may precede the domain: "a.b.lan" does not find a lease named "a.b".
    if (label.find('.') != std::string_view::npos) return nullptr;
    const auto it = names_.find(std::string(label));
    return it == names_.end() ? nullptr : &it->second;
}

namespace {

// Call it only for a lease that is alive: a negative difference would wrap to a huge value in the
// cast. The cap is applied in 64 bits, before the narrowing.
std::uint32_t ttl_left(const lease& l, std::int64_t now) {
    if (l.expires == 0) return LOCAL_TTL_MAX;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(l.expires - now, LOCAL_TTL_MAX));
}

// A lease ending exactly now is over, so ttl_left gives at least 1 for a live one with an end
// time.
bool alive(const lease& l, std::int64_t now) { return l.expires == 0 || l.expires > now; }

}  // namespace

lease_answer lease_table::find_name(std::string_view name, bool v6, std::int64_t now) const {
    if (leases_.empty()) return {};
    const by_name* entry = lookup(local_folded(name));
    if (entry == nullptr) return {};
    const int want = v6 ? entry->v6 : entry->v4;
    const int other = v6 ? entry->v4 : entry->v6;
    if (want >= 0 && alive(leases_[static_cast<std::size_t>(want)], now)) {
        const lease& l = leases_[static_cast<std::size_t>(want)];
        return {true, l.address, ttl_left(l, now)};
    }
    // The name exists, but only in the other family: the answer is found with an empty address,
    // unlike the one for an unknown name, and its TTL comes from the other family's lease.
    if (other >= 0 && alive(leases_[static_cast<std::size_t>(other)], now))
        return {true, "", ttl_left(leases_[static_cast<std::size_t>(other)], now)};
    return {};
}

lease_answer lease_table::find_address(std::string_view address, std::int64_t now) const {
    if (leases_.empty()) return {};
    // An exact text match, so the address must be in the canonical form the leases carry.
    const auto it = addresses_.find(std::string(address));
    if (it == addresses_.end()) return {};
    const lease& l = leases_[static_cast<std::size_t>(it->second)];
    if (!alive(l, now)) return {};
    std::string name = l.name;
    // The reverse of what lookup does: "pc" is given out as "pc.lan", a name that find_name
    // resolves again.
    if (!domain_.empty() && name.find('.') == std::string::npos) name += "." + domain_;
    return {true, std::move(name), ttl_left(l, now)};
}
