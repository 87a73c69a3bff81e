// Copies of text into fixed-width, zero-terminated fields. Both helpers never write past
// the destination and always leave it terminated (unless it has no room at all); they
// differ only in what they do with text that does not fit.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Copies text into dst cut to dst.size() - 1 characters, then the terminating zero.
// Returns the characters copied; an empty dst is left alone (0).
std::size_t copy_text_cut(std::span<char> dst, std::string_view text) noexcept;
// Copies text and its terminating zero into dst when all of it fits (text.size() <
// dst.size()) and returns true; returns false and leaves dst untouched otherwise.
bool copy_text_exact(std::span<char> dst, std::string_view text) noexcept;
