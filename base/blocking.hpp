#pragma once
// Blocking work (helper programs, directory scans) for a runtime task: it runs
// on a thread of its own while the runtime thread goes on serving the other
// tasks that live there (a room's endpoint among them), and the task resumes
// on its own executor with the result or the exception.
#include <boost/asio.hpp>

#include <concepts>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/async_wait.hpp"

namespace quillmere::base {

namespace detail {

template <class R>
using BlockingSig = void(std::exception_ptr, R);

template <class R, class F>
void start_blocking(Parked<BlockingSig<R>>&& parked, std::shared_ptr<F> fn) {
    // One slot, so that a thread that could not be started still answers.
    auto job = std::make_shared<std::pair<Parked<BlockingSig<R>>, std::shared_ptr<F>>>(std::move(parked), std::move(fn));
    try {
        std::thread([job] {
            std::exception_ptr error;
            R value{};
            try {
                value = (*job->second)();
            } catch (...) {
                error = std::current_exception();
            }
            post_completion(std::move(job->first), error, std::move(value));
        }).detach();
    } catch (...) {
        post_completion(std::move(job->first), std::current_exception(), R{});
    }
}

}  // namespace detail

// The work must be a named closure (an lvalue), which is copied: g++ 12
// destroys a closure twice when it is a temporary within a co_await.
template <class F, class W = std::decay_t<F>, class R = std::invoke_result_t<W&>>
    requires std::is_lvalue_reference_v<F> && std::default_initializable<R> && std::movable<R>
asio::awaitable<R> run_blocking(F&& work) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, detail::BlockingSig<R>>(
        [](auto handler, std::shared_ptr<W> w) {
            detail::start_blocking<R>(park<detail::BlockingSig<R>>(std::move(handler)), std::move(w));
        },
        asio::use_awaitable, std::make_shared<W>(work));
}

}  // namespace quillmere::base
