#pragma once
// Parking of completion handlers, for any asynchronous operation of ours that
// completes later (channels, the async lock, HTTP requests, test streams): a
// parked operation is resumed from whichever thread makes it ready, always by
// posting to the operation's own executor (never inline, never under a lock),
// and it can be cancelled through its cancellation slot (awaitable operators,
// timeouts).
#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "base/runtime.hpp"

namespace quillmere::base {

namespace asio = boost::asio;

// A waiting operation: its handler, the executor it resumes on and its
// cancellation slot, taken from the handler while its type is still known.
template <class Sig>
struct Parked {
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    asio::any_completion_handler<Sig> handler;
};

template <class Sig, class Handler>
Parked<Sig> park(Handler&& handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler, runtime_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    return {std::move(ex), slot, asio::any_completion_handler<Sig>(std::forward<Handler>(handler))};
}

// Resumes a parked operation with its result on its own executor.
template <class Sig, class... Args>
void post_completion(Parked<Sig>&& p, Args&&... args) {
    auto ex = std::move(p.executor);
    asio::post(ex, [h = std::move(p.handler), ... a = std::forward<Args>(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

namespace detail {

// Installed into an operation's cancellation slot. The owner looks the waiter
// up by id under its own mutex, so a cancellation that arrives after the
// operation completed (or after the owner is gone) does nothing.
template <class Owner>
struct CancelHook {
    std::weak_ptr<Owner> owner;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto o = owner.lock()) o->cancel_waiter(id);
    }
};

template <class Owner, class Sig>
void hook_cancellation(Parked<Sig>& p, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
    if (p.slot.is_connected()) p.slot.template emplace<CancelHook<Owner>>(std::weak_ptr<Owner>(owner), id);
}

}  // namespace detail

}  // namespace quillmere::base
