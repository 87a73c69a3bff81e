// The two clocks the daemon reads: a monotonic one that measures elapsed time (timers,
// ages, rate limits) and the wall clock that stamps cache entries. Everything that needs
// the time takes a clock_source, so that tests can script both.
#pragma once

#include <cstdint>

class clock_source {
public:
    virtual ~clock_source() = default;
    // Milliseconds since an arbitrary start; never goes back.
    virtual std::int64_t monotonic_ms() const = 0;
    // Seconds since 1970 by the wall clock; may step either way (NTP, an operator).
    virtual std::int64_t wall_seconds() const = 0;
};

// The system's clocks: CLOCK_BOOTTIME (monotonic, suspended time included) and time().
const clock_source& system_clock();

// A clock that moves only when told: both readings advance together by advance(), the
// wall clock alone by step().
class scripted_clock final : public clock_source {
public:
    explicit scripted_clock(std::int64_t wall = 1'700'000'000, std::int64_t monotonic_ms = 1'000'000)
        : wall_ms_(wall * 1000), mono_ms_(monotonic_ms) {}
    std::int64_t monotonic_ms() const override { return mono_ms_; }
    std::int64_t wall_seconds() const override { return wall_ms_ / 1000; }
    // Lets ms milliseconds pass on both clocks.
    void advance(std::int64_t ms) {
        mono_ms_ += ms;
        wall_ms_ += ms;
    }
    // Steps the wall clock by seconds (negative: back); elapsed time does not change.
    void step(std::int64_t seconds) { wall_ms_ += seconds * 1000; }

private:
    std::int64_t wall_ms_;
    std::int64_t mono_ms_;
};
