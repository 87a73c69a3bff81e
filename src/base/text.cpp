/*
 * Copies text into bounded fields and checks host names in a single pass. Both copies keep one
 * byte back for the terminating zero and allow source and destination to overlap.
 */
#include "base/text.h"

#include <algorithm>
#include <cstring>

std::size_t copy_text_cut(std::span<char> dst, std::string_view text) noexcept {
    if (dst.empty()) return 0;
    const std::size_t len = std::min(text.size(), dst.size() - 1);
    // memmove: the text may be a view of the destination itself.
    if (len > 0) std::memmove(dst.data(), text.data(), len);
    dst[len] = '\0';
    return len;
}

bool copy_text_exact(std::span<char> dst, std::string_view text) noexcept {
    // Equal sizes fail as well: 4 characters need a field of 5.
    if (text.size() >= dst.size()) return false;
    if (!text.empty()) std::memmove(dst.data(), text.data(), text.size());
    dst[text.size()] = '\0';
    return true;
}

namespace {

constexpr bool host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool valid_host_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    char prev = '.';
    for (const char c : name) {
        if (c == '.') {
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else {
            // The count goes up only for an accepted character, and the 64th in a label fails. A
            // '-' is refused while label is still 0, that is, at the start of a label.
            if (!host_name_char(c) || (label == 0 && c == '-') || ++label > 63) return false;
        }
        prev = c;
    }
    // A trailing dot leaves label at 0 and is refused here.
    return label > 0 && prev != '-';
}
