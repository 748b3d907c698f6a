#include "transport/peer_queue.hpp"

namespace quillmere::transport {

asio::awaitable<Queued> queue_until(FrameSender tx, OutFrame frame, SteadyClock::time_point deadline) {
    switch (tx.try_send(frame)) {
    case base::TrySend::Sent:
        co_return Queued::Sent;
    case base::TrySend::Closed:
        co_return Queued::Closed;
    case base::TrySend::Full:
        break;
    }
    // The deadline cancels the wait rather than racing it: the queue decides
    // under its lock whether the frame went in before the cancellation came,
    // and the send's own result says which.
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([stop](boost::system::error_code ec) {
        if (!ec) stop->emit(asio::cancellation_type::terminal);
    });
    const bool taken = co_await tx.send(std::move(frame), asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    timer.cancel();
    if (taken) co_return Queued::Sent;
    co_return tx.is_closed() ? Queued::Closed : Queued::TimedOut;
}

OutFrame encode_out(const protocol::WireFrame& frame) {
    auto encoded = encode_frame(frame);
    if (!encoded) return nullptr;
    return std::make_shared<const EncodedFrame>(std::move(*encoded));
}

}  // namespace quillmere::transport
