#include "transport/peer_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "testing/memory_stream.hpp"

using namespace quillmere;
using base::block_on;
namespace asio = boost::asio;
namespace qt = quillmere::testing;

namespace {

// Passes writes on to a pipe and keeps their sizes; fails from write `fail_at` on.
struct CountingWriter {
    qt::PipeWriter pipe;
    std::size_t fail_at = SIZE_MAX;
    std::vector<std::size_t> writes;
    asio::awaitable<base::Status> write_all(std::span<const std::uint8_t> data) {
        if (writes.size() >= fail_at) co_return base::fail("stream reset");
        writes.push_back(data.size());
        co_return co_await pipe.write_all(data);
    }
};

// Ids of one width, so that every frame has the same size.
std::string id_of(std::size_t i) { return "m" + std::to_string(100 + i); }

transport::OutFrame message(std::size_t i, std::size_t size) {
    protocol::ChatMessage m;
    m.msg_id = id_of(i);
    m.content = std::string(size, 'x');
    const protocol::WireFrame f = protocol::DeliverMessage{m};
    return transport::encode_out(f);
}

std::vector<std::string> read_ids(qt::PipeReader& r) {
    std::vector<std::string> ids;
    for (;;) {
        auto f = block_on(transport::read_frame(r));
        if (!f || !*f) break;
        ids.push_back((*f)->frame.get_if<protocol::DeliverMessage>()->message.msg_id);
    }
    return ids;
}

struct Drained {
    base::Status status;
    std::uint64_t reported = 0;
};

Drained drain(std::vector<transport::OutFrame> frames, CountingWriter& w) {
    auto [tx, rx] = base::bounded_channel<transport::OutFrame>(frames.size() + 1);
    for (auto& f : frames) EXPECT_EQ(tx.try_send(f), base::TrySend::Sent);
    tx = transport::FrameSender();  // the writer ends after what is queued
    Drained d;
    d.status = block_on([&]() -> asio::awaitable<base::Status> {
        co_return co_await transport::drain_queue(rx, w, [&](std::uint64_t n) { d.reported += n; });
    }());
    return d;
}

TEST(PeerWriter, QueuedFramesLeaveInOrderInSharedWritesOfWholeFrames) {
    auto [pw, pr] = qt::byte_pipe();
    CountingWriter w{pw, SIZE_MAX, {}};
    std::vector<transport::OutFrame> frames;
    std::vector<std::string> ids;
    std::size_t total = 0;
    // Large enough that the batch limit cuts the run into several writes.
    for (std::size_t i = 0; i < 40; ++i) {
        frames.push_back(message(i, 5000));
        ids.push_back(id_of(i));
        total += frames.back()->bytes.size();
    }
    auto d = drain(frames, w);
    ASSERT_TRUE(d.status) << d.status.error().chain();
    EXPECT_EQ(d.reported, total);
    block_on(w.pipe.finish());
    EXPECT_EQ(read_ids(pr), ids);
    ASSERT_GT(w.writes.size(), 1u);
    EXPECT_LT(w.writes.size(), frames.size());
    // Every write ends on a frame boundary and only the frame that crosses
    // the limit takes a write past it.
    const std::size_t frame_size = frames[0]->bytes.size();
    for (auto n : w.writes) {
        EXPECT_EQ(n % frame_size, 0u);
        EXPECT_LT(n, transport::kWriterBatchBytes + frame_size);
    }
}

TEST(PeerWriter, AFailedWriteEndsTheWriterWithItsErrorAndCountsOnlyWhatWent) {
    auto [pw, pr] = qt::byte_pipe();
    CountingWriter w{pw, 1, {}};
    std::vector<transport::OutFrame> frames;
    for (std::size_t i = 0; i < 30; ++i) frames.push_back(message(i, 4000));
    auto d = drain(frames, w);
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().message(), "stream reset");
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(d.reported, w.writes[0]);
}

// A wait for room that ends at its deadline just as the receiver makes room:
// whichever comes first, the outcome must tell what became of the frame (a
// frame reported as timed out that was queued is sent twice or not at all
// by its caller's reckoning).
TEST(QueueUntil, ReportsSentExactlyWhenTheFrameWasQueued) {
    using Clock = std::chrono::steady_clock;
    int mismatches = 0, sent = 0;
    for (int i = 0; i < 600; ++i) {
        auto [tx, rx] = base::bounded_channel<transport::OutFrame>(1);
        ASSERT_EQ(tx.try_send(message(0, 10)), base::TrySend::Sent);
        auto frame = message(1, 10);
        const auto deadline = Clock::now() + std::chrono::microseconds(300);
        auto outcome = asio::co_spawn(base::runtime_executor(0), transport::queue_until(tx, frame, deadline),
                                      asio::use_future);
        // Room comes a little before, at or a little after the deadline.
        const auto take_at = deadline + std::chrono::microseconds(i % 9 * 5 - 20);
        while (Clock::now() < take_at) {
        }
        ASSERT_TRUE(rx.try_receive());
        const bool reported_sent = outcome.get() == transport::Queued::Sent;
        const bool queued = rx.try_receive() == frame;
        mismatches += reported_sent != queued;
        sent += reported_sent;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(sent, 0);
}

}  // namespace
