#include "transport/peer_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quillmere::transport {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<Queued> queue_until(FrameSender tx, OutFrame frame, SteadyClock::time_point deadline) {
    switch (tx.try_send(frame)) {
    case base::TrySend::Sent:
        co_return Queued::Sent;
    case base::TrySend::Closed:
        co_return Queued::Closed;
    case base::TrySend::Full:
        break;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (tx.send(std::move(frame), asio::use_awaitable) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return Queued::TimedOut;
    co_return std::get<0>(first) ? Queued::Sent : Queued::Closed;
}

OutFrame encode_out(const protocol::WireFrame& frame) {
    auto encoded = encode_frame(frame);
    if (!encoded) return nullptr;
    return std::make_shared<const EncodedFrame>(std::move(*encoded));
}

}  // namespace quillmere::transport
