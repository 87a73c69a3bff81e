// The appends' writes and the repair of a torn last line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cache/cache_index.h"

namespace cache_detail {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes entries to the file open on fd (O_APPEND) whose size is known to be size and whose
// last byte is an LF (or which is empty), in one write; a failed or short write is undone
// by cutting the file back, with errno kept from the write.
bool append_after_clean_end(int fd, off_t size, std::string_view entries) {
    if (write_all(fd, entries.data(), entries.size())) return true;
    const int saved = errno;
    [[maybe_unused]] const int undone = ::ftruncate(fd, size);
    errno = saved;
    return false;
}

bool ends_clean(int fd, off_t size) {
    if (size == 0) return true;
    char last = 0;
    return ::pread(fd, &last, 1, size - 1) == 1 && last == '\n';
}

}  // namespace cache_detail

using cache_detail::write_all;

bool cache_append_entries(int fd, std::string_view entries) {
    if (entries.size() > CACHE_BATCH_CAPACITY) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    off_t size = st.st_size;
    bool complete_first = false;
    if (size > 0) {
        char tail[CACHE_LINE_SIZE];
        const off_t want = size < static_cast<off_t>(sizeof tail) ? size : static_cast<off_t>(sizeof tail);
        const ssize_t got = ::pread(fd, tail, static_cast<std::size_t>(want), size - want);
        if (got != want) return false;
        if (tail[want - 1] != '\n') {
            const std::string_view chunk(tail, static_cast<std::size_t>(want));
            const std::size_t lf = chunk.rfind('\n');
            // No LF in the chunk of a larger file: the torn line is too long for any
            // reader anyway; completing it keeps it from gluing onto the new entry.
            const bool over_long = lf == std::string_view::npos && size > want;
            std::string_view torn = lf == std::string_view::npos ? chunk : chunk.substr(lf + 1);
            int fields = 0;
            while (!cache_next_field(&torn, false).empty()) ++fields;
            // Completed when a reader takes it (exactly three fields), cut off otherwise.
            if (fields == 3 || over_long) {
                complete_first = true;
            } else {
                const off_t cut = lf == std::string_view::npos ? size - want : size - want + static_cast<off_t>(lf) + 1;
                if (::ftruncate(fd, cut) != 0) return false;
                size = cut;
            }
        }
    }
    bool written = false;
    if (complete_first) {
        // The LF that completes the torn line goes out in the same write as the entries.
        char buffer[1 + CACHE_BATCH_CAPACITY];
        buffer[0] = '\n';
        std::memcpy(buffer + 1, entries.data(), entries.size());
        written = write_all(fd, buffer, 1 + entries.size());
    } else {
        written = write_all(fd, entries.data(), entries.size());
    }
    if (written) return true;
    const int saved = errno;  // the write's error is the one worth reporting
    [[maybe_unused]] const int undone = ::ftruncate(fd, size);
    errno = saved;
    return false;
}
