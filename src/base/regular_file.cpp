#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// What a file of mode is when it is not regular, else null.
const char* kind_of(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

unique_fd open_regular(const char* path, int flags, mode_t mode, const char** why) {
    unique_fd fd{::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode)};
    if (fd.get() < 0) {
        // Opening a directory for writing fails with EISDIR; say it as the other kinds are said.
        if (why != nullptr) *why = errno == EISDIR ? "a directory" : std::strerror(errno);
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        if (why != nullptr) *why = std::strerror(errno);
        return unique_fd{};
    }
    if (const char* kind = kind_of(st.st_mode)) {
        if (why != nullptr) *why = kind;
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return unique_fd{};
    }
    // Regular files never block; the flag is cleared so that the stream behaves as usual.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

file_ptr fopen_regular(const char* path, const char* mode, const char** why) {
    int flags = O_RDONLY;
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
        case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
        case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
        default: if (why != nullptr) *why = std::strerror(EINVAL); errno = EINVAL; return nullptr;
    }
    // O_TRUNC only once the file is known to be regular: truncating a device is not ours to do.
    unique_fd fd = open_regular(path, flags & ~O_TRUNC, 0666, why);
    if (fd.get() < 0) return nullptr;
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) {
        if (why != nullptr) *why = std::strerror(errno);
        return nullptr;
    }
    file_ptr stream{::fdopen(fd.get(), mode)};
    if (!stream) {
        if (why != nullptr) *why = std::strerror(errno);
        return nullptr;
    }
    fd.release();
    return stream;
}

const char* non_regular_kind(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return nullptr;
    return kind_of(st.st_mode);
}
