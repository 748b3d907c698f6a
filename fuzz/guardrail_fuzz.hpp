#pragma once
// Both guardrail targets: scan, and report an input that scans slower than
// 10 MB/s (QM_FUZZ_SLOW=abort makes it a failure, so libFuzzer keeps it).
// The sanitizers and coverage slow everything down several times, so the
// bound is relative: a release build scans ordinary chat text at about
// 450 MB/s, so 10 MB/s is 45 times the cost per byte of ordinary text, which
// is measured here, in this build, at the input's size. Time is the thread's
// processor time; a slow first timing is taken again twice and the best
// counts (caches go cold on a busy machine), and ordinary text is timed
// again then too: a core shared with a busy neighbour slows both alike.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::fuzz {

inline constexpr double kSlowFactor = 45;
// Shorter inputs take too little time to measure.
inline constexpr std::size_t kTimedFrom = 4096;

inline double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Scan>
double best_of_three(std::string_view text, Scan& scan) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double start = cpu_seconds();
        scan(text);
        best = std::min(best, cpu_seconds() - start);
    }
    return best;
}

// Ordinary mixed chat text, no findings.
inline std::string ordinary_text(std::size_t size) {
    static constexpr std::string_view lines[] = {
        "@张伟 好的，我已经看过 session 模块的实现了。The token refresh path never retries after a 401.\n",
        "我建议在 refresh 失败时退避重试，再加一个模拟过期 token 的测试。Does that sound reasonable?\n",
        "The build on CI is green again; the flaky test was a race in the heartbeat timer (fixed in #482).\n",
        "会议纪要：1) 登录模块重构；2) 性能回归排查；3) 下周一发布 0.9.2 版本，请大家留意变更日志。\n",
    };
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += lines[i % std::size(lines)];
    return out.substr(0, size);
}

template <class Scan>
void scan_timed(std::string_view text, Scan&& scan, const char* name) {
    const double start = cpu_seconds();
    scan(text);
    const double seconds = cpu_seconds() - start;
    if (text.size() < kTimedFrom) return;
    // Ordinary text by size rounded down to a power of two, and its seconds
    // per byte.
    static std::map<std::size_t, std::pair<std::string, double>> ordinary;
    std::size_t bucket = kTimedFrom;
    while (bucket * 2 <= text.size()) bucket *= 2;
    auto it = ordinary.find(bucket);
    if (it == ordinary.end()) {
        std::string sample = ordinary_text(bucket);
        const double per_byte = best_of_three(sample, scan) / static_cast<double>(bucket);
        it = ordinary.emplace(bucket, std::pair{std::move(sample), per_byte}).first;
    }
    const double size = static_cast<double>(text.size());
    if (seconds < kSlowFactor * it->second.second * size) return;
    const double best = std::min(seconds, best_of_three(text, scan));
    const double per_byte_now =
        std::max(it->second.second, best_of_three(it->second.first, scan) / static_cast<double>(bucket));
    if (best < kSlowFactor * per_byte_now * size) return;
    std::fprintf(stderr, "SLOW %s: %zu bytes at %.2f MB/s here, %.0f times the cost of ordinary text\n", name,
                 text.size(), size / best / 1e6, best / (per_byte_now * size));
    const char* mode = std::getenv("QM_FUZZ_SLOW");
    if (mode && std::strcmp(mode, "abort") == 0) std::abort();
}

}  // namespace quillmere::fuzz
