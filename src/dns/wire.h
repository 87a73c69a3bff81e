// Bounds-checked cursors over DNS wire bytes: every byte the daemon reads from a datagram
// or writes into a reply goes through wire_reader or wire_writer.
//
// Both keep a position and a sticky failure flag. An access that does not fit in what is
// left of the span sets the flag, moves nothing and (for reads) yields 0; every later
// access on a failed cursor does the same, so a caller can run a whole sequence of reads
// and test ok() once at the end. Lengths are always compared as `len > remaining`, which
// cannot wrap around. All multi-byte integers are big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

class wire_reader {
public:
    // Reads bytes from offset pos; a pos past the end gives a failed cursor.
    constexpr explicit wire_reader(std::span<const std::uint8_t> bytes, std::size_t pos = 0) noexcept
        : bytes_{bytes}, pos_{pos}, ok_{pos <= bytes.size()} {
        if (!ok_) pos_ = 0;
    }

    constexpr bool ok() const noexcept { return ok_; }
    constexpr std::size_t position() const noexcept { return pos_; }
    constexpr std::size_t remaining() const noexcept { return ok_ ? bytes_.size() - pos_ : 0; }
    constexpr std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

    // One byte, or 0 after a failure.
    constexpr std::uint8_t u8() noexcept {
        if (!take(1)) return 0;
        return bytes_[pos_++];
    }
    // One big-endian 16-bit word in host order, or 0.
    constexpr std::uint16_t u16() noexcept {
        if (!take(2)) return 0;
        const auto v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    // One big-endian 32-bit word in host order, or 0.
    constexpr std::uint32_t u32() noexcept {
        if (!take(4)) return 0;
        const std::uint32_t v = std::uint32_t{bytes_[pos_]} << 24 | std::uint32_t{bytes_[pos_ + 1]} << 16 |
                                std::uint32_t{bytes_[pos_ + 2]} << 8 | std::uint32_t{bytes_[pos_ + 3]};
        pos_ += 4;
        return v;
    }
    // The next len bytes as a view (moving past them), or an empty view after a failure.
    constexpr std::span<const std::uint8_t> take_bytes(std::size_t len) noexcept {
        if (!take(len)) return {};
        const auto view = bytes_.subspan(pos_, len);
        pos_ += len;
        return view;
    }
    // Moves past len bytes.
    constexpr void skip(std::size_t len) noexcept {
        if (take(len)) pos_ += len;
    }
    // Moves to the absolute offset pos (at most the size: reading there then fails).
    constexpr void seek(std::size_t pos) noexcept {
        if (!ok_) return;
        if (pos > bytes_.size()) {
            ok_ = false;
            return;
        }
        pos_ = pos;
    }

private:
    constexpr bool take(std::size_t len) noexcept {
        if (!ok_) return false;
        if (len > bytes_.size() - pos_) ok_ = false;
        return ok_;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_;
    bool ok_;
};

class wire_writer {
public:
    // Writes into bytes from offset pos; a pos past the end gives a failed cursor.
    constexpr explicit wire_writer(std::span<std::uint8_t> bytes, std::size_t pos = 0) noexcept
        : bytes_{bytes}, pos_{pos}, ok_{pos <= bytes.size()} {
        if (!ok_) pos_ = 0;
    }

    constexpr bool ok() const noexcept { return ok_; }
    constexpr std::size_t position() const noexcept { return pos_; }
    constexpr std::size_t remaining() const noexcept { return ok_ ? bytes_.size() - pos_ : 0; }

    constexpr void u8(std::uint8_t v) noexcept {
        if (!take(1)) return;
        bytes_[pos_++] = v;
    }
    constexpr void u16(std::uint16_t v) noexcept {
        if (!take(2)) return;
        bytes_[pos_] = static_cast<std::uint8_t>(v >> 8);
        bytes_[pos_ + 1] = static_cast<std::uint8_t>(v);
        pos_ += 2;
    }
    constexpr void u32(std::uint32_t v) noexcept {
        if (!take(4)) return;
        for (int shift = 24; shift >= 0; shift -= 8) bytes_[pos_++] = static_cast<std::uint8_t>(v >> shift);
    }
    // Copies all of src, or nothing when it does not fit.
    void put_bytes(std::span<const std::uint8_t> src) noexcept {
        if (!take(src.size())) return;
        if (!src.empty()) std::memcpy(bytes_.data() + pos_, src.data(), src.size());
        pos_ += src.size();
    }
    // Copies the characters of text as bytes, or nothing when they do not fit.
    void put_chars(std::span<const char> text) noexcept {
        if (!take(text.size())) return;
        if (!text.empty()) std::memcpy(bytes_.data() + pos_, text.data(), text.size());
        pos_ += text.size();
    }
    // Moves past len bytes that were filled in by other means (a name encoded in place).
    constexpr void skip(std::size_t len) noexcept {
        if (take(len)) pos_ += len;
    }
private:
    constexpr bool take(std::size_t len) noexcept {
        if (!ok_) return false;
        if (len > bytes_.size() - pos_) ok_ = false;
        return ok_;
    }

    std::span<std::uint8_t> bytes_;
    std::size_t pos_;
    bool ok_;
};
