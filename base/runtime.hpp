#pragma once
// The process-wide async runtime: a few threads (one per core, up to a small
// cap), each running an io_context of its own with a concurrency hint of 1.
// Whatever lives on one of these executors (an endpoint with its sockets,
// connections and stream buffers, a room's tasks) runs on one thread, so it
// needs no strand and calls between its parts go through inline; a thread
// hand-off happens only where a task posts to another executor. Created on
// first use and kept until the program stops it on its way out.
//
// Blocking calls on a runtime thread stall every task of that thread: run
// them off the runtime (as the HTTP client does) instead.
#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <type_traits>

namespace quillmere::base {

namespace asio = boost::asio;

// The first thread's io_context, for the few callers that need an io_context
// itself (signal sets, sockets of tests); tasks should use runtime_executor().
asio::io_context& runtime();
// An executor of the runtime: the calling thread's own when called on a
// runtime thread (so a task's helpers stay beside it), else the next thread in
// turn (so independent tasks spread over the threads).
asio::any_io_executor runtime_executor();
// The executor of thread `index` (taken modulo the thread count).
asio::io_context::executor_type runtime_executor(unsigned index);
// The io_context a new long-lived object should live on: the caller's thread's
// when on the runtime, else the next in turn.
asio::io_context& runtime_context_here();
// Number of threads of the runtime.
unsigned runtime_threads();
// Index of the runtime thread the caller runs on; -1 off the runtime.
int runtime_thread_index();

// Stops the runtime for good: each thread finishes the handler it is running
// (a coroutine up to its next wait) and ends; the tasks still waiting are
// dropped unrun. Waits at most `limit` for the threads; true once every one
// has ended and been joined, false if one is still busy (it is left to run).
// Call it from outside the runtime, once nothing needs the runtime any more:
// afterwards nothing posted to it runs and block_on never returns.
bool stop_runtime(std::chrono::milliseconds limit);

// For the end of main: stops the runtime before static objects are destroyed,
// since a runtime thread may still be using them (a scan's rule tables). When
// a thread does not end within `limit`, the process ends here with `status`
// (standard streams flushed) rather than destroy them under it.
void stop_runtime_for_exit(int status, std::chrono::milliseconds limit = std::chrono::seconds(2));

// Runs a coroutine on the runtime and blocks the calling thread until it ends.
// For tests, tools and the few places (window close) that must wait from a
// thread outside the runtime; never call it from a runtime thread.
template <class T>
T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(runtime_executor(), std::move(task), [&done](std::exception_ptr e, auto... value) {
        if (e) {
            done.set_exception(e);
        } else if constexpr (std::is_void_v<T>) {
            // On T, not on the pack: clang checks a branch on the pack for every T.
            done.set_value();
        } else {
            done.set_value(std::move(value)...);
        }
    });
    return fut.get();
}

}  // namespace quillmere::base
