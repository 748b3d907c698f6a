#pragma once
// The frame queues between a room's tasks and a peer's single writer. Frames
// are encoded once and shared, so a fan-out to many members writes the same
// bytes to each. Every wait for room in a queue is bounded: a peer that stops
// reading must not hold up anybody else. A queue is bounded in bytes as well
// as in frames, so that large messages cannot pile up behind a slow peer.
#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "transport/framing.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

using OutFrame = std::shared_ptr<const EncodedFrame>;
using FrameSender = base::Sender<OutFrame>;
using FrameReceiver = base::Receiver<OutFrame>;

// A queue has room while it holds fewer frames and bytes than these; the
// host's fan-out may fill a member's queue past them (it never waits), up to
// the bounds below, past which the member can no longer catch up.
inline constexpr std::size_t kPeerQueueCapacity = 128;
inline constexpr std::size_t kPeerQueueBytes = 8 << 20;
inline constexpr std::size_t kPeerQueueMaxFrames = 16384;
inline constexpr std::size_t kPeerQueueMaxBytes = 4 * std::size_t{kMaxFramePayload};

inline std::size_t frame_bytes(const OutFrame& f) { return f ? f->bytes.size() : 0; }

// A new queue with the bounds above.
inline std::pair<FrameSender, FrameReceiver> frame_queue() {
    return base::bounded_channel<OutFrame>(kPeerQueueCapacity, kPeerQueueBytes, frame_bytes);
}

// A queue filled past what its reader can still be waited for.
inline bool beyond_catching_up(const base::QueueLoad& load) {
    return load.values > kPeerQueueMaxFrames || load.bytes > kPeerQueueMaxBytes;
}

enum class Queued : std::uint8_t {
    Sent,
    Closed,    // the writer has ended; the frame was dropped
    TimedOut,  // no room before the deadline; the frame was dropped
};

// Puts the frame into the queue at once if there is room, else waits for room
// until the deadline.
asio::awaitable<Queued> queue_until(FrameSender tx, OutFrame frame, SteadyClock::time_point deadline);
// Waits until the queue has room (Sent, nothing is queued), its writer has
// ended or the deadline has come.
asio::awaitable<Queued> room_until(FrameSender tx, SteadyClock::time_point deadline);

// A frame to queue, or nullptr when it cannot be encoded (too large).
OutFrame encode_out(const protocol::WireFrame& frame);

// A writer takes what has gathered in its queue, up to this much, into one
// stream write: under a fan-out the queue fills faster than one frame per
// write can empty it.
inline constexpr std::size_t kWriterBatchBytes = 64 * 1024;

// A member's writer: frames from the queue to the stream in queue order until
// the queue ends or a write fails (nothing more goes on that stream). Each
// write carries the frame that woke the writer plus those queued behind it.
// `on_sent` gets the wire bytes of every successful write; the outcome of the
// failed write is returned (success when the queue ended).
template <FrameWriteStream S, class OnSent>
asio::awaitable<base::Status> drain_queue(FrameReceiver& queue, S& stream, OnSent on_sent) {
    std::string batch;
    for (;;) {
        auto next = co_await queue.receive();
        if (!next) co_return base::Status{};
        OutFrame first = std::move(*next);
        auto more = queue.try_receive();
        std::span<const std::uint8_t> bytes;
        if (!more) {
            bytes = {reinterpret_cast<const std::uint8_t*>(first->bytes.data()), first->bytes.size()};
        } else {
            batch.assign(first->bytes);
            do {
                batch += (*more)->bytes;
            } while (batch.size() < kWriterBatchBytes && (more = queue.try_receive()));
            bytes = {reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size()};
        }
        if (auto st = co_await stream.write_all(bytes); !st) co_return st;
        on_sent(static_cast<std::uint64_t>(bytes.size()));
        // A large batch would otherwise keep its buffer for the member's lifetime.
        if (batch.capacity() > 2 * kWriterBatchBytes) std::string().swap(batch);
    }
}

// A sending end that can be closed from outside: once closed, the receiver
// sees the end after the frames already queued (and those of senders still
// in flight).
class SenderSlot {
public:
    explicit SenderSlot(FrameSender tx) : tx_(std::move(tx)) {}
    // A copy to send on; nullopt once closed.
    std::optional<FrameSender> get() const {
        std::lock_guard lock(mu_);
        return tx_;
    }
    void close() {
        std::optional<FrameSender> gone;
        std::lock_guard lock(mu_);
        gone.swap(tx_);
    }

private:
    mutable std::mutex mu_;
    std::optional<FrameSender> tx_;
};

}  // namespace quillmere::transport
