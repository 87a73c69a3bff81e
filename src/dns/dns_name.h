// The one walker of names in DNS messages. Every reader of a name (the decoder, the reply
// builder, the question match, the answer's address) goes through it, so every name is
// held to the same rules:
//
// - labels are a length byte of 1 to 63 and that many bytes; a zero byte ends the name;
// - a byte of 64 or more starts a two-byte compression pointer to an offset counted from
//   the start of the message, and the name's extent in the message ends behind the first
//   pointer met; a pointer into the 12-byte header is malformed (no name lives there, and
//   the replies rewrite it);
// - at most message.size() / 2 pointers are followed (a chain without a loop visits
//   distinct two-byte places, so more can only be a loop), and never more than 255: a
//   name has at most 127 labels, so no encoder needs more, and a long chain repeated in
//   every record of a 64 KiB answer would otherwise cost a walk of thousands of jumps
//   per record;
// - the wire form (length bytes, labels and the final zero, pointers not counted) is at
//   most 255 octets;
// - every byte read lies inside the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "dns/wire.h"

class dns_name_walker {
public:
    // Walks the name that starts at offset pos of message (a negative pos or one past the
    // end gives a malformed name).
    dns_name_walker(std::span<const std::uint8_t> message, int pos) noexcept
        : in_{message, pos < 0 ? message.size() + 1 : static_cast<std::size_t>(pos)},
          max_jumps_{message.size() / 2 < MAX_JUMPS ? message.size() / 2 : MAX_JUMPS} {}

    // Puts the next label (its bytes, without the length byte) in *label and returns true;
    // returns false at the end of the name, or when the name is malformed, after which
    // end() tells which, and every later call returns false.
    bool next(std::span<const std::uint8_t>* label) noexcept {
        while (end_ == walking) {
            const std::uint8_t b = in_.u8();
            if (!in_.ok()) break;
            if (b == 0) {
                if (octets_ + 1 > MAX_OCTETS) break;
                end_ = static_cast<int>(jumped_ ? extent_ : in_.position());
                return false;
            }
            if (b >= 64) {
                const std::uint8_t low = in_.u8();
                if (!in_.ok()) break;
                if (!jumped_) extent_ = in_.position();
                jumped_ = true;
                if (++jumps_ > max_jumps_) break;
                const std::size_t target = std::size_t{b & 0x3Fu} << 8 | low;
                if (target < HEADER_SIZE) break;
                in_.seek(target);
                continue;
            }
            // The final zero must still fit behind this label.
            octets_ += 1 + std::size_t{b};
            if (octets_ + 1 > MAX_OCTETS) break;
            *label = in_.take_bytes(b);
            if (!in_.ok()) break;
            return true;
        }
        if (end_ == walking) end_ = -1;
        return false;
    }

    // Once next() has returned false: the offset just past the name's extent (its zero
    // byte, or its first pointer), or -1 when the name is malformed.
    int end() const noexcept { return end_ == walking ? -1 : end_; }

private:
    static constexpr std::size_t MAX_OCTETS = 255;
    static constexpr std::size_t MAX_JUMPS = 255;
    static constexpr std::size_t HEADER_SIZE = 12;
    static constexpr int walking = -2;

    wire_reader in_;
    std::size_t max_jumps_;
    std::size_t jumps_ = 0;
    std::size_t octets_ = 0;
    std::size_t extent_ = 0;
    bool jumped_ = false;
    int end_ = walking;
};

// Walks the name at pos of message, handing each label in order to on_label, a callable
// taking std::span<const std::uint8_t> and returning false to give up. Returns the
// offset just past the name's extent, or -1 when the name is malformed or on_label gave
// up.
template <class OnLabel>
int dns_walk_name(std::span<const std::uint8_t> message, int pos, OnLabel&& on_label) {
    dns_name_walker walker{message, pos};
    std::span<const std::uint8_t> label;
    while (walker.next(&label))
        if (!on_label(label)) return -1;
    return walker.end();
}

// The offset just past the extent of the name at pos of message, or -1 when it is
// malformed.
inline int dns_name_end(std::span<const std::uint8_t> message, int pos) {
    return dns_walk_name(message, pos, [](std::span<const std::uint8_t>) { return true; });
}

// True when the label can be written as text: it holds no zero byte (which would end the
// text) and no dot (which would read as a label boundary).
inline bool dns_label_has_text_form(std::span<const std::uint8_t> label) noexcept {
    return std::memchr(label.data(), '\0', label.size()) == nullptr &&
           std::memchr(label.data(), '.', label.size()) == nullptr;
}

// True when the names at pos_a of message_a and pos_b of message_b are both well formed
// and have the same labels, the letters A-Z compared without case (no other byte is
// folded). Names are compared label by label, never as text, so a dot inside a label
// differs from a label boundary.
bool dns_names_equal(std::span<const std::uint8_t> message_a, int pos_a, std::span<const std::uint8_t> message_b,
                     int pos_b) noexcept;
