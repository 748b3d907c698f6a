#pragma once
// The frame queues between a room's tasks and a peer's single writer. Frames
// are encoded once and shared, so a fan-out to many members writes the same
// bytes to each. Every wait for room in a queue is bounded: a peer that stops
// reading must not hold up anybody else.
#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.hpp"
#include "transport/framing.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

using OutFrame = std::shared_ptr<const EncodedFrame>;
using FrameSender = base::Sender<OutFrame>;
using FrameReceiver = base::Receiver<OutFrame>;

enum class Queued : std::uint8_t {
    Sent,
    Closed,    // the writer has ended; the frame was dropped
    TimedOut,  // no room before the deadline; the frame was dropped
};

// Puts the frame into the queue at once if there is room, else waits for room
// until the deadline.
asio::awaitable<Queued> queue_until(FrameSender tx, OutFrame frame, SteadyClock::time_point deadline);

// A frame to queue, or nullptr when it cannot be encoded (too large).
OutFrame encode_out(const protocol::WireFrame& frame);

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
