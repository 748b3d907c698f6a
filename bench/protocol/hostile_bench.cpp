// What hostile input costs: the mention scanner on many distinct names, and
// the peak memory of reading frames of the shapes an attacker would send.
// Every allocation is counted here, so "peak_per_byte" is the most memory the
// read held at once, divided by the frame's size (the goal is at most 4).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/wire.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

using namespace quillmere::protocol;

namespace {

// 200,000 distinct names (about 1.5 MB): quadratic de-duplication took 45 s.
void BM_MentionsDistinctNames(benchmark::State& state) {
    const auto names = static_cast<int>(state.range(0));
    std::string text;
    for (int i = 0; i < names; ++i) {
        text += "@n";
        text += std::to_string(i);
        text += ' ';
    }
    for (auto _ : state) benchmark::DoNotOptimize(extract_mentions(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MentionsDistinctNames)->Arg(25'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// Peak memory of one read, over the frame's size.
void read_peak(benchmark::State& state, const std::string& frame, bool want_ok) {
    double ratio = 0;
    for (auto _ : state) {
        const std::size_t before = g_live.load();
        g_peak.store(before);
        auto r = WireFrame::deserialize(frame);
        if (r.has_value() != want_ok) state.SkipWithError(want_ok ? r.error().message().c_str() : "read succeeded");
        ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(frame.size());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    state.counters["peak_per_byte"] = ratio;
}

constexpr std::size_t kFrame = 16u << 20;

std::string join_request_with(std::string_view key, std::string_view head, std::string_view element) {
    std::string f = R"({"type":"join_request","member_name":"n","role":"human",)";
    f += head;
    f += '"';
    f += key;
    f += R"(":[)";
    while (f.size() < kFrame) {
        f += element;
        f += ',';
    }
    f += "0]}";
    return f;
}

// A 16 MiB join_request whose unknown key holds [0,0,…]: once 377 MiB.
void BM_PeakUnknownKeyOfZeros(benchmark::State& state) {
    static const std::string f =
        join_request_with("junk", R"("agent_card":{"name":"a","provider":"p","description":"d","capabilities":[]},)", "0");
    read_peak(state, f, true);
}
BENCHMARK(BM_PeakUnknownKeyOfZeros)->Unit(benchmark::kMillisecond);

// The same under an unknown key holding nested objects and strings.
void BM_PeakUnknownKeyOfObjects(benchmark::State& state) {
    static const std::string f =
        join_request_with("junk", R"("agent_card":{"name":"a","provider":"p","description":"d","capabilities":[]},)",
                          R"({"a":[{"b":"c"}]})");
    read_peak(state, f, true);
}
BENCHMARK(BM_PeakUnknownKeyOfObjects)->Unit(benchmark::kMillisecond);

// The costliest declared shape: a list of empty texts (refused by the budget).
void BM_PeakDeclaredListOfEmptyTexts(benchmark::State& state) {
    static const std::string f = [] {
        std::string s = R"({"type":"join_request","member_name":"n","role":"human","agent_card":{"name":"a",)"
                        R"("provider":"p","description":"d","capabilities":[)";
        while (s.size() < kFrame) s += R"("",)";
        s += R"(""]}})";
        return s;
    }();
    read_peak(state, f, false);
}
BENCHMARK(BM_PeakDeclaredListOfEmptyTexts)->Unit(benchmark::kMillisecond);

// A large ordinary message: its content is kept, once.
void BM_PeakLargeMessage(benchmark::State& state) {
    static const std::string f = [] {
        SendMessage m;
        m.msg_id = "8f14e45f-ceea-467f-a0e6-7a1b2c3d4e5f";
        while (m.content.size() < kFrame - 200) m.content += "会议纪要：下周一发布 0.9.2 版本，请大家留意变更日志。 ";
        return WireFrame(std::move(m)).to_json();
    }();
    read_peak(state, f, true);
}
BENCHMARK(BM_PeakLargeMessage)->Unit(benchmark::kMillisecond);

// A host's delivery of a message naming many short, distinct members.
void BM_PeakManyShortMentions(benchmark::State& state) {
    static const std::string f = [] {
        ChatMessage m;
        m.msg_id = "8f14e45f-ceea-467f-a0e6-7a1b2c3d4e5f";
        for (int i = 0; m.content.size() < kFrame / 2; ++i) {
            m.content += '@';
            m.content += std::to_string(i % 100000);
            m.content += ' ';
        }
        m.mentions = extract_mentions(m.content);
        return WireFrame(DeliverMessage{std::move(m)}).to_json();
    }();
    read_peak(state, f, true);
}
BENCHMARK(BM_PeakManyShortMentions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
