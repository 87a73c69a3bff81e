// The debug reporting channel of the daemon (the few lines for the operator go to the
// system log as well, system_log.h). Every line is "[ <pid> ]: " followed by the
// caller's message (at most 1023 characters in all); it is appended to the debug file when
// one is set (the file is opened and closed per line) and echoed on stderr while the
// daemon runs in the foreground. With no destination the call returns before formatting
// anything.
//
// The log knows nothing of the configuration: whoever owns the settings points it at the
// two fields it follows (debug_log_follow), and it reads them afresh at every line, so a
// reload takes effect at the next line.
#pragma once

#include <cstdint>
#include <string_view>

// Size of the line buffer, terminating zero included.
inline constexpr int DEBUG_LINE_SIZE = 1024;

namespace debug_log_detail {
// The followed fields; null until debug_log_follow (no destination then).
inline const char* file = nullptr;
inline const std::int32_t* detached = nullptr;
}  // namespace debug_log_detail

// Makes the log follow file (a zero-terminated path, "" for none) and detached (0: the
// process runs in the foreground and lines are echoed on stderr). Both must outlive every
// later log call; they are read at each line.
void debug_log_follow(const char* file, const std::int32_t* detached) noexcept;

// True when a debug line would be written anywhere; callers use it to skip work whose
// only purpose is a log line.
inline bool debug_log_active() noexcept {
    using namespace debug_log_detail;
    return file != nullptr && (file[0] != '\0' || *detached == 0);
}

// Formats one line (printf-style) and routes it; never fails toward the caller.
void debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs "<message> : <strerror(errno)>\n", taking errno before anything can change it.
void debug_perror(const char* message);
// Logs format, whose one conversion is %s, with the dotted quad of addr (network order);
// formats nothing when the line would go nowhere.
void debug_log_address(const char* format, std::uint32_t addr);
// For a failure that ends the process at start-up: logs like debug_perror and, when the log
// is not already echoed on stderr (the process is detached), writes the same "<message> : <error>\n" to
// stderr too, so that the shell or service manager that started the process sees why.
void debug_perror_fatal(const char* message);

// A name (or any text from the network) made safe for a log line: every byte outside
// 0x21-0x7E is written as \DDD, three decimal digits, so no name can start a line of its
// own or hide in one. Text longer than 255 bytes is cut there.
class escaped_name {
public:
    explicit escaped_name(std::string_view text) noexcept;
    const char* c_str() const noexcept { return text_; }

private:
    char text_[4 * 255 + 1];
};
