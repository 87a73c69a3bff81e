// Owners for the two kinds of operating-system resource the daemon uses: standard I/O
// streams and plain descriptors. Each closes what it holds when it goes out of scope.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
// A stream closed by its owner; null when the open failed.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// A descriptor closed by its owner unless released; -1 holds nothing.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    // Closes what it held, then takes other's descriptor.
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    // Closes what it holds and holds fd instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            ++closed_;
        }
        fd_ = fd;
    }
    // The descriptor, still owned.
    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Descriptors that owners closed so far in this process: what waits for a free
    // descriptor watches move.
    static std::uint64_t closed() noexcept { return closed_; }

private:
    int fd_;
    static inline std::uint64_t closed_ = 0;
};
