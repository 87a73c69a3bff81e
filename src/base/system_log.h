// The system log: the few lines an operator reads in the journal (start-up, reloads, fatal
// errors, values the daemon cannot use, the upstream's outages, limits acting, statistics),
// written to syslog with the facility daemon. Nothing per query goes here: that is the debug
// log's (debug_log.h), which this channel leaves as it is.
//
// Until system_log_open runs nothing is written (tests and the -P printout stay off the
// system's log); a capture installed by system_log_capture receives every line instead.
#pragma once

#include <syslog.h>

#include <cstdint>
#include <string>

// Opens the channel: ident "nubrik", the process ID in every line, facility daemon. While
// *detached is 0 (the daemon in the foreground; read at every line, as the debug log reads
// it), every line is copied to stderr as well, as "syslog: <line>". detached must outlive
// every later call.
void system_log_open(const std::int32_t* detached) noexcept;
// Writes one line (printf-style) at priority (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO);
// with a capture installed, appends "<priority>: <line>\n" to it instead. Never fails toward
// the caller.
void system_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Routes every later line into *into (null ends the capture); for tests.
void system_log_capture(std::string* into) noexcept;

// Seconds on the monotonic clock; what the limits below count in.
std::int64_t system_log_now() noexcept;

// Lets a recurring line through at most once per interval.
class system_log_limit {
public:
    explicit system_log_limit(std::int64_t interval_s) noexcept : interval_(interval_s) {}
    // True when the line may be written at now (seconds, monotonic); then the interval
    // starts again.
    bool allow(std::int64_t now) noexcept {
        if (written_ && now - last_ < interval_) return false;
        written_ = true;
        last_ = now;
        return true;
    }

private:
    std::int64_t interval_;
    std::int64_t last_ = 0;
    bool written_ = false;
};
