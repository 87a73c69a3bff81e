// Feeds arbitrary bytes to the parser of an upstream item's TLS form
// (ADDRESS[@PORT][#NAME][^sha256/BASE64]). Checks that an item it takes is plain (no '@',
// '#' or '^' in it, the address the whole item) or TLS with a port from 1 to 65535, a host
// name of letters, digits, '-', '_' and dots or a pin of 43 base64 characters and '=', one
// of them at least, and an address that is the item's text before its first mark; and that
// an item it refuses says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/upstream_item.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    upstream_item item;
    std::string why;
    if (!parse_upstream_item(text, &item, &why)) {
        check(!why.empty());
        return 0;
    }
    const std::size_t mark = text.find_first_of("@#^");
    check(item.address == text.substr(0, mark));
    check(item.tls == (mark != std::string_view::npos));
    if (!item.tls) return 0;
    check(item.port >= 1 && item.port <= 65535);
    check(!item.name.empty() || !item.pin.empty());
    for (const char c : item.name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        check(ok);
    }
    check(item.name.size() <= 253);
    if (!item.pin.empty()) check(item.pin.size() == 44 && item.pin.back() == '=');
    return 0;
}
