// Text helpers every module shares: the one A-Z folding that DNS names, cache lines and
// configuration keys are compared under, and copies of text into fixed-width,
// zero-terminated fields. The copy helpers never write past the destination and always
// leave it terminated (unless it has no room at all); they differ only in what they do
// with text that does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A-Z folded to a-z; every other byte (letters beyond ASCII included) as it is.
constexpr char ascii_fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr std::uint8_t ascii_fold(std::uint8_t c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

// True when a and b have the same length and are equal with A-Z folded.
constexpr bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_fold(a[i]) != ascii_fold(b[i])) return false;
    return true;
}
constexpr bool ascii_iequal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_fold(a[i]) != ascii_fold(b[i])) return false;
    return true;
}

// True when name is a host name as DNS carries one: labels of 1 to 63 letters, digits, '-'
// or '_', no label starting or ending with '-', separated by single dots, at most 253
// characters, no trailing dot.
bool valid_host_name(std::string_view name) noexcept;

// Copies text into dst cut to dst.size() - 1 characters, then the terminating zero.
// Returns the characters copied; an empty dst is left alone (0).
std::size_t copy_text_cut(std::span<char> dst, std::string_view text) noexcept;
// Copies text and its terminating zero into dst when all of it fits (text.size() <
// dst.size()) and returns true; returns false and leaves dst untouched otherwise.
bool copy_text_exact(std::span<char> dst, std::string_view text) noexcept;
