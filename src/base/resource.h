// Owners for the two kinds of operating-system resource the daemon uses: standard I/O
// streams and plain descriptors. Each closes what it holds when it goes out of scope.
#pragma once

#include <unistd.h>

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
    ~unique_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The descriptor, still owned.
    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};
