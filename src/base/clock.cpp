#include "base/clock.h"

#include <ctime>

namespace {

class system_clock_source final : public clock_source {
public:
    std::int64_t monotonic_ms() const override {
        timespec t{};
        // Counts the time the machine was suspended too: a resume is no step of the wall
        // clock, and what waited through it has waited that long.
        ::clock_gettime(CLOCK_BOOTTIME, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
    }
    std::int64_t wall_seconds() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
};

}  // namespace

const clock_source& system_clock() {
    static const system_clock_source clock;
    return clock;
}
