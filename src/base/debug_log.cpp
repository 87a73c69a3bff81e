#include "base/debug_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/regular_file.h"
#include "base/system_log.h"
#include "base/resource.h"

void debug_log_follow(const char* file, const std::int32_t* detached) noexcept {
    debug_log_detail::file = file;
    debug_log_detail::detached = detached;
}

void debug_log(const char* format, ...) {
    // Nobody would see the line: skip the formatting altogether.
    if (!debug_log_active()) return;

    char line[DEBUG_LINE_SIZE];
    int prefix = std::snprintf(line, sizeof line, "[ %d ]: ", static_cast<int>(getpid()));
    if (prefix < 0) prefix = 0;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + prefix, sizeof line - static_cast<std::size_t>(prefix), format, args);
    va_end(args);

    const char* const file = debug_log_detail::file;
    if (file[0] != '\0') {
        // Never a FIFO or device: a log line must not be able to stop the process.
        file_ptr out{fopen_regular(file, "a")};
        if (!out) {
            std::fprintf(stderr, "Could not open log file %s\n", file);
            return;
        }
        std::fprintf(out.get(), "%s", line);
    }
    if (*debug_log_detail::detached == 0) std::fprintf(stderr, "%s", line);
}

void debug_perror(const char* message) {
    const char* reason = std::strerror(errno);
    debug_log("%s : %s\n", message, reason);
}

void debug_log_address(const char* format, std::uint32_t addr) {
    if (!debug_log_active()) return;
    in_addr a{};
    a.s_addr = addr;
    debug_log(format, inet_ntoa(a));
}

void debug_perror_fatal(const char* message) {
    const int error = errno;
    debug_perror(message);
    // The journal keeps it for a detached process; in the foreground stderr is where it is read.
    if (debug_log_detail::detached == nullptr || *debug_log_detail::detached != 0)
        system_log(LOG_ERR, "%s : %s", message, std::strerror(error));
    // In the foreground debug_perror has echoed the line on stderr already.
    if (debug_log_detail::detached == nullptr || *debug_log_detail::detached != 0) std::fprintf(stderr, "%s : %s\n", message, std::strerror(error));
}

escaped_name::escaped_name(std::string_view text) noexcept {
    std::size_t out = 0;
    for (const unsigned char c : text.substr(0, 255)) {
        if (c >= 0x21 && c <= 0x7E) {
            text_[out++] = static_cast<char>(c);
            continue;
        }
        text_[out++] = '\\';
        text_[out++] = static_cast<char>('0' + c / 100);
        text_[out++] = static_cast<char>('0' + c / 10 % 10);
        text_[out++] = static_cast<char>('0' + c % 10);
    }
    text_[out] = '\0';
}
