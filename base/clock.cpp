/*
 * Times come from the system clock unless a FixedClock has switched on the process-wide override,
 * a flag and a millisecond count held in atomics.
 */
#include "base/clock.hpp"

#include <atomic>
#include <chrono>

namespace quillmere::base {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<std::int64_t> g_millis{0};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Division truncates toward zero, so times before 1970 need lowering: -1500 / 1000 gives -1,
    // returned as -2.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace

std::int64_t unix_millis() {
    if (g_fixed.load(std::memory_order_acquire)) return g_millis.load(std::memory_order_acquire);
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_seconds() { return floor_div(unix_millis(), 1000); }

FixedClock::FixedClock(std::int64_t millis) {
    // The time is stored before the flag, so a reader that sees the flag set also sees this time.
    g_millis.store(millis);
    g_fixed.store(true, std::memory_order_release);
}
FixedClock::~FixedClock() { g_fixed.store(false, std::memory_order_release); }
void FixedClock::set_millis(std::int64_t millis) { g_millis.store(millis); }
void FixedClock::advance_millis(std::int64_t delta) { g_millis.fetch_add(delta); }

}  // namespace quillmere::base
