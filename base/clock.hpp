#pragma once
// Wall-clock time as Unix seconds and milliseconds, replaceable in tests.
#include <cstdint>
#include <functional>

namespace quillmere::base {

// Whole Unix seconds of the UTC clock, fractions dropped.
std::int64_t unix_seconds();
// Seconds times 1000 plus the whole milliseconds of the current second.
std::int64_t unix_millis();

// While alive, the clock functions report the given time in milliseconds
// (tests only; not meant to be nested across threads).
class FixedClock {
public:
    explicit FixedClock(std::int64_t millis);
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
    void set_millis(std::int64_t millis);
    void advance_millis(std::int64_t delta);
};

}  // namespace quillmere::base
