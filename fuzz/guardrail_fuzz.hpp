#pragma once
// Both guardrail targets: scan, and report an input that scans slower than
// 10 MB/s (QM_FUZZ_SLOW=abort makes it a failure, so libFuzzer keeps it).
// Time is the thread's processor time; a slow first timing is taken again
// twice and the best counts (the rule tables compile on first use, and
// caches go cold on a busy machine).
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quillmere::fuzz {

inline constexpr double kSlowBytesPerSecond = 10e6;
// Shorter inputs take too little time to measure.
inline constexpr std::size_t kTimedFrom = 4096;

template <class Scan>
void scan_timed(std::string_view text, Scan&& scan, const char* name) {
    static const bool warm = [&] {
        scan(std::string_view("warm up: cat .env, ~/.ssh/id_rsa, sk-proj-0123456789abcdefghij"));
        return true;
    }();
    (void)warm;
    // The thread's own processor time: other work on the machine does not count.
    auto cpu_now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    auto timed = [&] {
        const double start = cpu_now();
        scan(text);
        return cpu_now() - start;
    };
    double seconds = timed();
    if (text.size() < kTimedFrom) return;
    const double limit = static_cast<double>(text.size()) / kSlowBytesPerSecond;
    if (seconds < limit) return;
    seconds = std::min({seconds, timed(), timed()});
    if (seconds < limit) return;
    std::fprintf(stderr, "SLOW %s: %zu bytes at %.2f MB/s\n", name, text.size(),
                 static_cast<double>(text.size()) / seconds / 1e6);
    const char* mode = std::getenv("QM_FUZZ_SLOW");
    if (mode && std::strcmp(mode, "abort") == 0) std::abort();
}

}  // namespace quillmere::fuzz
