/*
 * Turns the per-domain server setting into a table and finds the entry that applies to a query
 * name. The parser walks the items once from left to right and keeps a pointer to the domain being
 * filled; an item it cannot use is noted and passed over, and reading goes on. Domains are stored
 * folded, so duplicates can be found by plain comparison. The matcher returns an index into the
 * vector it was given, which is meaningful only while that vector stays unchanged.
 */
#include "upstream/forward_zones.h"

#include "base/text.h"

namespace {

std::string folded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) out += ascii_fold(c);
    return out;
}

// A domain as the setting may name one: labels of 1 to 63 bytes of letters, digits, '-'
// and '_', 253 characters at most, no trailing dot.
bool domain_text(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : d) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        // The count rises only for an allowed character: the 63rd of a label passes, the 64th
        // fails. A label still at 0 when a dot or the end comes means an empty label, as in
        // "a..b".
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

}  // namespace

std::vector<forward_zone> forward_zones_parse(std::string_view text, std::vector<forward_zone_problem>* problems) {
    std::vector<forward_zone> zones;
    const auto note = [&](std::string_view item, std::string why) {
        if (problems) problems->push_back({std::string{item}, std::move(why)});
    };
    // The domain the next server-only item belongs to; null after an unusable domain (its
    // servers are left out with it).
    forward_zone* current = nullptr;
    // Tells the two reasons for a null current apart: after a rejected domain its servers are
    // dropped silently, since the domain was already noted, while servers ahead of the first
    // domain are each noted.
    bool skipping = false;
    const auto close_current = [&] {
        // current is the last element whenever it is set, so pop_back removes that very domain.
        // The note must come first, as it copies the name out of the element.
        if (current && current->servers.empty()) {
            note(current->domain, "no usable server: the domain is left out");
            zones.pop_back();
        }
        current = nullptr;
    };
    if (text.empty()) return zones;
    // The bound is inclusive so that a trailing comma yields one last empty item. That is also why
    // empty text returns early above.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        start = comma + 1;
        std::string_view server_text = item;
        if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
            // Closing first means a domain dropped for lack of servers counts neither as a
            // duplicate nor towards the maximum.
            close_current();
            skipping = true;
            std::string_view domain = item.substr(0, eq);
            server_text = item.substr(eq + 1);
            if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
            const std::string name = folded(domain);
            if (!domain_text(domain)) {
                note(item, "not a domain name");
                continue;
            }
            bool twice = false;
            for (const forward_zone& z : zones) twice = twice || z.domain == name;
            if (twice) {
                note(item, "domain given twice: its first servers are used");
                continue;
            }
            if (zones.size() == FORWARD_ZONES_MAX) {
                note(item, "more than " + std::to_string(FORWARD_ZONES_MAX) + " domains: left out");
                continue;
            }
            zones.push_back({name, {}});
            // Taken anew after each push_back, which may move the elements.
            current = &zones.back();
            skipping = false;
        } else if (!current) {
            if (!skipping) note(item, "a server before any domain");
            continue;
        }
        upstream_server s;
        std::string why;
        if (!upstream_parse_entry(server_text, &s, &why)) {
            note(item, std::move(why));
            continue;
        }
        bool repeated = false;
        for (const upstream_server& earlier : current->servers) repeated = repeated || upstream_same(earlier, s);
        if (repeated) {
            note(item, "given twice: asked at its first place only");
        } else if (current->servers.size() == UPSTREAM_MAX_SERVERS) {
            note(item, "more than " + std::to_string(UPSTREAM_MAX_SERVERS) + " servers: left out");
        } else {
            current->servers.push_back(std::move(s));
        }
    }
    close_current();
    return zones;
}

int forward_zones_match(const std::vector<forward_zone>& zones, std::string_view name) {
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    int best = -1;
    std::size_t best_size = 0;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        const std::string& d = zones[i].domain;
        if (name.size() < d.size() || (best >= 0 && d.size() <= best_size)) continue;
        const std::string_view tail = name.substr(name.size() - d.size());
        if (!ascii_iequal(tail, d)) continue;
        // The match must begin at a label boundary: "xcorp.example" ends in "corp.example" but has
        // 'x' before it, not a dot.
        if (name.size() > d.size() && name[name.size() - d.size() - 1] != '.') continue;
        best = static_cast<int>(i);
        best_size = d.size();
    }
    return best;
}
