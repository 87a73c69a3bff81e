/*
 * Formats each line once into a bounded buffer, cut at 1023 characters, then hands it to the
 * capture or to syslog. The file-level variables hold that routing, and a capture wins even when
 * the channel is open.
 */
#include "base/system_log.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace {

bool opened = false;
const std::int32_t* detached_flag = nullptr;
std::string* capture = nullptr;

}  // namespace

void system_log_open(const std::int32_t* detached) noexcept {
    ::openlog("nubrik", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    opened = true;
    detached_flag = detached;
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
    if (detached_flag != nullptr && *detached_flag == 0) std::fprintf(stderr, "syslog: %s\n", line);
}

std::int64_t system_log_now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The fraction is dropped, so readings 60 apart may lie little more than 59 seconds apart.
    return ts.tv_sec;
}
