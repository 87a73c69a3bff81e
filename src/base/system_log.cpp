#include "base/system_log.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace {

bool opened = false;
bool echo_lines = false;
std::string* capture = nullptr;

}  // namespace

void system_log_open(bool echo) noexcept {
    ::openlog("nubrik", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    opened = true;
    echo_lines = echo;
}

void system_log_capture(std::string* into) noexcept { capture = into; }

void system_log(int priority, const char* format, ...) {
    if (!opened && capture == nullptr) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (capture != nullptr) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%d: ", priority);
        *capture += prefix;
        *capture += line;
        *capture += '\n';
        return;
    }
    ::syslog(LOG_DAEMON | priority, "%s", line);
    if (echo_lines) std::fprintf(stderr, "syslog: %s\n", line);
}

std::int64_t system_log_now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
