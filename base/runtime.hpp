#pragma once
// The process-wide async runtime: one io_context on a pool of worker threads,
// created on first use and kept for the rest of the run.
#include <boost/asio.hpp>
#include <future>
#include <type_traits>

namespace quillmere::base {

namespace asio = boost::asio;

asio::io_context& runtime();
asio::any_io_executor runtime_executor();
// Number of worker threads of the runtime.
unsigned runtime_threads();

// Runs a coroutine on the runtime and blocks the calling thread until it ends.
// For tests, tools and the few places (window close) that must wait from a
// thread outside the runtime; never call it from a runtime worker.
template <class T>
T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(runtime_executor(), std::move(task), [&done](std::exception_ptr e, auto... value) {
        if (e) {
            done.set_exception(e);
        } else if constexpr (sizeof...(value) == 0) {
            done.set_value();
        } else {
            done.set_value(std::move(value)...);
        }
    });
    return fut.get();
}

}  // namespace quillmere::base
