// Feeds arbitrary bytes to the deny list as a deny file. Checks that the list never holds
// more names than the file has words, that the invalid lines are no more than its lines,
// that every line of one valid name (not one of the machine's own names, no address) blocks that name,
// any letter case, and every name under it, that a name only ending the same way is
// blocked only when it, or a name it lies under, is a word of the file, and that asking never reads out of bounds
// (the sanitizers watch the probes over names of every byte the input holds).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "local/local_names.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool own_name(std::string_view folded) {
    for (std::string_view own : {"localhost", "localhost.localdomain", "local", "broadcasthost", "ip6-localhost",
                                 "ip6-loopback", "ip6-localnet", "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters",
                                 "ip6-allhosts"})
        if (folded == own) return true;
    return false;
}

// A word that reads as an address starts a hosts line: on its own it names nothing.
bool address(std::string_view word) {
    const std::string w(word);
    unsigned char bytes[16];
    return inet_pton(AF_INET, w.c_str(), bytes) == 1 || inet_pton(AF_INET6, w.c_str(), bytes) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    const deny_list::load got = deny_list::read(text);
    std::size_t lines = 0, words = 0;
    std::vector<std::string> single;
    std::set<std::string> words_seen;  // every word of the file, folded, as a name could be listed
    for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = text.substr(at, lf - at);
        at = lf + 1;
        ++lines;
        const std::string_view raw = line;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t n = 0;
        std::string_view word;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && std::string_view{" \t\r\f\v"}.find(line[i]) != std::string_view::npos) ++i;
            const std::size_t start = i;
            while (i < line.size() && std::string_view{" \t\r\f\v"}.find(line[i]) == std::string_view::npos) ++i;
            if (i > start) {
                ++n;
                word = line.substr(start, i - start);
                std::string w = local_folded(word);
                if (w.size() > 1 && w.back() == '.') w.pop_back();
                if (w.size() > 3 && w.starts_with("||") && w.ends_with("^")) w = w.substr(2, w.size() - 3);
                if (w.size() > 1 && w.back() == '.') w.pop_back();
                words_seen.insert(w);
            }
        }
        words += n;
        if (n == 1 && local_valid_name(word) && !own_name(local_folded(word)) && !address(word)) single.emplace_back(word);
        // Names made of the raw line's bytes: asked, whatever they hold.
        (void)got.list.blocks(raw);
    }
    check(got.list.size() <= words);
    check(got.invalid_lines <= lines);
    check(got.invalid_lines == 0 || (got.first_invalid >= 1 && got.first_invalid <= lines));
    for (const std::string& name : single) {
        check(got.list.blocks(name));
        std::string upper = name;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        check(got.list.blocks(upper));
        check(got.list.blocks("sub." + name));
        // "x" glued to the front is another name: blocked only through a listed parent of it.
        const std::string glued = "x" + local_folded(name);
        if (got.list.blocks(glued)) {
            bool listed = words_seen.contains(glued);
            for (std::size_t dot = glued.find('.'); dot != std::string::npos; dot = glued.find('.', dot + 1))
                listed = listed || words_seen.contains(glued.substr(dot + 1));
            check(listed);
        }
    }
    return 0;
}
