#include "dns/dns_stream.h"

#include <algorithm>
#include <cstring>

#include "dns/dns_message.h"
#include "dns/wire.h"

std::span<std::uint8_t> dns_stream_reader::space(std::size_t want) {
    want = std::max<std::size_t>(want, 1);
    if (buffer_.size() - held_ < want) buffer_.resize(held_ + want);
    return std::span{buffer_}.subspan(held_, buffer_.size() - held_);
}

void dns_stream_reader::filled(std::size_t n) noexcept { held_ += std::min(n, buffer_.size() - held_); }

std::size_t dns_stream_reader::next_length() const noexcept {
    if (held_ - start_ < 2) return 0;
    wire_reader in{std::span{buffer_}.subspan(start_, held_ - start_)};
    return in.u16();
}

bool dns_stream_reader::complete() const noexcept {
    if (held_ - start_ < 2) return false;
    wire_reader in{std::span{buffer_}.subspan(start_, held_ - start_)};
    const std::uint16_t len = in.u16();
    return in.remaining() >= len;
}

dns_stream_reader::result dns_stream_reader::next(std::span<const std::uint8_t>* out) noexcept {
    wire_reader in{std::span<const std::uint8_t>{buffer_}.subspan(start_, held_ - start_)};
    const std::uint16_t len = in.u16();
    // Tested before the length: a failed read yields 0, which would pass for too_short.
    if (!in.ok()) return result::none;
    if (len < DNS_HEADER_SIZE) return result::too_short;
    const std::span<const std::uint8_t> message = in.take_bytes(len);
    // start_ has not moved, so the same message is tried again once more bytes arrive.
    if (!in.ok()) return result::none;
    start_ += 2 + len;
    *out = message;
    return result::message;
}

void dns_stream_reader::compact() {
    if (start_ == 0) return;
    if (held_ > start_) std::memmove(buffer_.data(), buffer_.data() + start_, held_ - start_);
    held_ -= start_;
    start_ = 0;
    // A large message's room is not kept for the small ones behind it.
    if (buffer_.size() > 4096 && held_ <= 4096) {
        buffer_.resize(4096);
        buffer_.shrink_to_fit();
    }
}

bool dns_stream_frame(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out) {
    if (message.size() > DNS_STREAM_MESSAGE_MAX) return false;
    // High byte first: a length of 300 is written as 1, 44.
    out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return true;
}
