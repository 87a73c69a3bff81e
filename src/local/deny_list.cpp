// The compact list of blocked names.

#include <algorithm>
#include <cstring>

#include "base/net_address.h"
#include "base/text.h"
#include "local/local_names.h"

namespace {

// FNV-1a over the folded bytes, from the last towards the first.
constexpr std::uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr std::uint64_t step(std::uint64_t h, char c) {
    return (h ^ static_cast<std::uint8_t>(ascii_fold(c))) * FNV_PRIME;
}
// The hash of a name from its running FNV value and its length (a final mix, so that
// every bit of the slot index and tag depends on every byte).
constexpr std::uint64_t finish(std::uint64_t h, std::size_t length) {
    h ^= length;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}
std::uint64_t hash_of(std::string_view name) {
    std::uint64_t h = FNV_BASIS;
    for (std::size_t i = name.size(); i-- > 0;) h = step(h, name[i]);
    return finish(h, name.size());
}

// Names of the machine itself that hosts-format lists carry in their first lines: never
// blocked, never counted as invalid.
constexpr std::string_view HOSTS_OWN_NAMES[] = {
    "localhost",     "localhost.localdomain", "local",         "broadcasthost", "ip6-localhost", "ip6-loopback",
    "ip6-localnet",  "ip6-mcastprefix",       "ip6-allnodes",  "ip6-allrouters", "ip6-allhosts", "0.0.0.0"};

bool own_name(std::string_view folded) {
    return std::find(std::begin(HOSTS_OWN_NAMES), std::end(HOSTS_OWN_NAMES), folded) != std::end(HOSTS_OWN_NAMES);
}

}  // namespace

std::string local_folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = ascii_fold(c);
    return out;
}

std::size_t deny_list::home(std::uint64_t hash) const noexcept {
    // The upper 32 bits scaled to the table's size (no power of two needed).
    return static_cast<std::size_t>(((hash >> 32) * slots_.size()) >> 32);
}

bool deny_list::insert(std::uint32_t offset, std::uint64_t hash) {
    const auto tag = static_cast<std::uint32_t>(hash);
    const std::string_view name{arena_.data() + offset + 1, static_cast<std::uint8_t>(arena_[offset])};
    for (std::size_t i = home(hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
        slot& s = slots_[i];
        if (s.offset == EMPTY) {
            s = {offset, tag};
            ++count_;
            const std::uint64_t a = hash & filter_mask_, b = (hash >> 32 ^ hash >> 11) & filter_mask_;
            filter_[a >> 6] |= std::uint64_t{1} << (a & 63);
            filter_[b >> 6] |= std::uint64_t{1} << (b & 63);
            return true;
        }
        if (s.tag == tag &&
            std::string_view{arena_.data() + s.offset + 1, static_cast<std::uint8_t>(arena_[s.offset])} == name)
            return false;
    }
}

bool deny_list::probe(std::string_view name, std::uint64_t hash) const noexcept {
    if (!maybe(hash)) return false;
    const auto tag = static_cast<std::uint32_t>(hash);
    for (std::size_t i = home(hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
        const slot& s = slots_[i];
        if (s.offset == EMPTY) return false;
        if (s.tag != tag) continue;
        const std::size_t len = static_cast<std::uint8_t>(arena_[s.offset]);
        if (len == name.size() && ascii_iequal({arena_.data() + s.offset + 1, len}, name)) return true;
    }
}

bool deny_list::blocks(std::string_view name) const noexcept {
    if (count_ == 0 || name.empty()) return false;
    // Right to left: at every dot, the name to its right is a parent of the question's.
    std::uint64_t h = FNV_BASIS;
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '.') {
            const std::size_t len = name.size() - i - 1;
            if (len > 0 && probe(name.substr(i + 1), finish(h, len))) return true;
        }
        h = step(h, name[i]);
    }
    return probe(name, finish(h, name.size()));
}

deny_list::load deny_list::read(std::string_view text) {
    load out;
    deny_list& list = out.list;
    // Offsets of the names as they are appended; the table is made once their count is known.
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint64_t> hashes;
    list.arena_.reserve(text.size() / 2 + 64);
    std::size_t line_number = 0;
    const auto add = [&](std::string_view word) {
        if (word.size() > 1 && word.back() == '.') word.remove_suffix(1);
        if (!local_valid_name(word)) return false;
        const std::size_t at = list.arena_.size();
        if (at + 1 + word.size() >= EMPTY) return false;  // 4 GiB of names: the offsets end there
        std::string folded = local_folded(word);
        if (own_name(folded)) return true;
        list.arena_ += static_cast<char>(word.size());
        list.arena_ += folded;
        offsets.push_back(static_cast<std::uint32_t>(at));
        hashes.push_back(hash_of(folded));
        return true;
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = text.substr(at, lf - at);
        at = lf + 1;
        ++line_number;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::string_view words[2];
        std::size_t count = 0;
        std::string_view rest = line;
        bool ok = true;
        bool hosts_line = false;
        const auto next_word = [&rest]() {
            const std::size_t start = rest.find_first_not_of(" \t\r\f\v");
            if (start == std::string_view::npos) {
                rest = {};
                return std::string_view{};
            }
            rest.remove_prefix(start);
            const std::size_t end = std::min(rest.find_first_of(" \t\r\f\v"), rest.size());
            const std::string_view w = rest.substr(0, end);
            rest.remove_prefix(end);
            return w;
        };
        for (std::string_view w = next_word(); !w.empty(); w = next_word()) {
            if (count == 0 && ip_address_text(w)) {
                hosts_line = true;
                ++count;
                continue;
            }
            if (hosts_line) {
                ok = add(w) && ok;
                ++count;
                continue;
            }
            if (count < 2) words[count] = w;
            ++count;
        }
        if (count == 0) continue;  // blank or comment
        if (hosts_line) {
            if (count == 1) ok = false;  // an address and no name
        } else if (count != 1) {
            ok = false;
        } else {
            std::string_view w = words[0];
            // An adblock rule for a whole domain: ||name^
            if (w.starts_with("||") && w.ends_with("^")) w = w.substr(2, w.size() - 3);
            ok = add(w);
        }
        if (!ok && out.invalid_lines++ == 0) out.first_invalid = line_number;
    }
    // At most 3/4 full, so that a probe for a name not listed ends soon.
    list.slots_.assign(std::max<std::size_t>(offsets.size() * 4 / 3 + 1, 8), slot{EMPTY, 0});
    std::uint64_t bits = 64;
    while (bits < 8 * static_cast<std::uint64_t>(offsets.size())) bits *= 2;
    list.filter_.assign(static_cast<std::size_t>(bits / 64), 0);
    list.filter_mask_ = bits - 1;
    for (std::size_t i = 0; i < offsets.size(); ++i) list.insert(offsets[i], hashes[i]);
    list.arena_.shrink_to_fit();
    return out;
}
