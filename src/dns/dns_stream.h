// DNS over a byte stream (TCP, RFC 1035 4.2.2 and RFC 7766): every message behind a
// two-byte big-endian length. dns_stream_reader gathers what arrives, in pieces of any
// size, and hands out the messages it completes in their order; dns_stream_frame puts a
// message behind its length. Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Largest message a stream carries.
inline constexpr std::size_t DNS_STREAM_MESSAGE_MAX = 65535;

class dns_stream_reader {
public:
    enum class result {
        none,       // no complete message held
        message,    // *out is the next message
        too_short,  // the next length is below a DNS header: the stream is unusable
    };

    // Room for at least `want` (at least 1) more bytes at the end of what is held; the
    // caller writes what arrived there, then calls filled. Valid until the next call.
    std::span<std::uint8_t> space(std::size_t want);
    // The first n bytes of the last space() now hold stream bytes.
    void filled(std::size_t n) noexcept;
    // The next complete message, in stream order (valid until the next space() or
    // compact()); a length below 12 gives too_short and stays so.
    result next(std::span<const std::uint8_t>* out) noexcept;
    // Drops the bytes of the messages handed out.
    void compact();
    // True when bytes of a message not yet complete (or a lone length byte) are held.
    bool partial() const noexcept { return held_ > start_ && !complete(); }
    // True when a complete message is held and not yet handed out.
    bool complete() const noexcept;
    // Bytes held and not yet handed out.
    std::size_t pending() const noexcept { return held_ - start_; }
    // The length the next message announces once its two length bytes are held, else 0.
    std::size_t next_length() const noexcept;

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;  // first byte not handed out
    std::size_t held_ = 0;   // bytes of buffer_ that hold stream bytes
};

// Appends message behind its two-byte length to out. False (out unchanged) for a message
// of more than 65535 bytes.
bool dns_stream_frame(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out);
