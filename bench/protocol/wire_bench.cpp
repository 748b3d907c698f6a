// Parse and re-serialise a typical 1 KiB "deliver_message" frame.
#include <benchmark/benchmark.h>

#include "protocol/wire.hpp"

using namespace quillmere::protocol;

namespace {

std::string typical_frame() {
    ChatMessage m;
    m.seq = 1042;
    m.msg_id = "8f14e45f-ceea-467f-a0e6-7a1b2c3d4e5f";
    m.sender_id = "m-1a2b3c4d";
    m.sender_name = "Claude Code";
    m.sender_role = SenderRole::Agent;
    m.sender_owner_id = "m-host-9f8e7d";
    m.sender_owner_name = "张伟";
    m.mentions = {"张伟", "reviewer"};
    m.reply_to = QuotedMessage{1041, "0c9d8e7f-aaaa-4bbb-8ccc-ddddeeeeffff", "张伟", "能不能先把登录模块的单元测试补上？"};
    m.timestamp = 1767139200;
    std::string content =
        "@张伟 好的，我已经看过 auth/session.rs 里的实现。The token refresh path never retries after a 401, "
        "so the client drops the session. 我建议：1) 在 refresh 失败时退避重试；2) add a test that simulates "
        "an expired token. @reviewer please take a look at the diff when you have a moment. ";
    while (content.size() < 720) content += "补充说明：测试覆盖率目前是 71%，目标 85%。";
    m.content = content;
    return WireFrame(DeliverMessage{m}).to_json();
}

void BM_DeliverMessageRoundTrip(benchmark::State& state) {
    const std::string payload = typical_frame();
    std::string out;
    for (auto _ : state) {
        auto frame = WireFrame::deserialize(payload);
        out.clear();
        frame->serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
    state.counters["frame_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DeliverMessageRoundTrip);

void BM_DeliverMessageParseOnly(benchmark::State& state) {
    const std::string payload = typical_frame();
    for (auto _ : state) benchmark::DoNotOptimize(WireFrame::deserialize(payload));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DeliverMessageParseOnly);

void BM_DeliverMessageWriteOnly(benchmark::State& state) {
    const auto frame = *WireFrame::deserialize(typical_frame());
    std::string out;
    for (auto _ : state) {
        out.clear();
        frame.serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_DeliverMessageWriteOnly);

void BM_JsonParseTreeOnly(benchmark::State& state) {
    const std::string payload = typical_frame();
    for (auto _ : state) benchmark::DoNotOptimize(quillmere::base::json::parse(payload));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_JsonParseTreeOnly);

}  // namespace

BENCHMARK_MAIN();
