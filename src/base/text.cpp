/*
 * Both copies keep one byte for the terminator, so a 16-byte field takes 15 characters; longer
 * text is cut or refused.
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
    // An empty dst is refused here too, since no size is below 0.
    if (text.size() >= dst.size()) return false;
    if (!text.empty()) std::memmove(dst.data(), text.data(), text.size());
    dst[text.size()] = '\0';
    return true;
}
