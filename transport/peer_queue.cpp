#include "transport/peer_queue.hpp"

#include "transport/room_common.hpp"

namespace quillmere::transport {

namespace {

// Cancels the waits bound to it once the deadline has come. A queue decides
// under its lock whether a wait was done before the cancellation came, and
// the wait's own result says which: the deadline never races the queue.
class DeadlineSignal {
public:
    DeadlineSignal(asio::any_io_executor ex, SteadyClock::time_point deadline)
        : stop_(std::make_shared<asio::cancellation_signal>()), timer_(ex, deadline) {
        timer_.async_wait([stop = stop_](boost::system::error_code ec) {
            if (!ec) stop->emit(asio::cancellation_type::terminal);
        });
    }
    DeadlineSignal(const DeadlineSignal&) = delete;
    DeadlineSignal& operator=(const DeadlineSignal&) = delete;
    ~DeadlineSignal() { timer_.cancel(); }
    auto token() const { return asio::bind_cancellation_slot(stop_->slot(), asio::use_awaitable); }

private:
    std::shared_ptr<asio::cancellation_signal> stop_;
    asio::steady_timer timer_;
};

}  // namespace

asio::awaitable<Queued> queue_until(FrameSender tx, OutFrame frame, SteadyClock::time_point deadline) {
    switch (tx.try_send(frame)) {
    case base::TrySend::Sent:
        co_return Queued::Sent;
    case base::TrySend::Closed:
        co_return Queued::Closed;
    case base::TrySend::Full:
        break;
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const DeadlineSignal until(ex, deadline);
    if (co_await tx.send(std::move(frame), until.token())) co_return Queued::Sent;
    co_return tx.is_closed() ? Queued::Closed : Queued::TimedOut;
}

asio::awaitable<Queued> room_until(FrameSender tx, SteadyClock::time_point deadline) {
    if (tx.has_room()) co_return Queued::Sent;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const DeadlineSignal until(ex, deadline);
    if (co_await tx.room(until.token())) co_return Queued::Sent;
    co_return tx.is_closed() ? Queued::Closed : Queued::TimedOut;
}

OutFrame encode_out(const protocol::WireFrame& frame) {
    auto encoded = encode_frame(frame);
    if (!encoded) return nullptr;
    note_frame_size(encoded->wire_size());
    return std::make_shared<const EncodedFrame>(std::move(*encoded));
}

}  // namespace quillmere::transport
