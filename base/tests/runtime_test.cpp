#include "base/runtime.hpp"
#include "base/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace quillmere::base;
namespace asio = boost::asio;

TEST(Runtime, RunsCoroutinesOnWorkerPool) {
    EXPECT_GE(runtime_threads(), 2u);
    auto caller = std::this_thread::get_id();
    auto id = block_on([]() -> asio::awaitable<std::thread::id> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        co_return std::this_thread::get_id();
    }());
    EXPECT_TRUE(id != caller);
    EXPECT_THROW(block_on([]() -> asio::awaitable<void> {
                     throw std::runtime_error("boom");
                     co_return;
                 }()),
                 std::runtime_error);
}

// Blocking work leaves the task's thread free for its neighbours, and the task
// comes back to that thread with the result or the exception.
TEST(Runtime, BlockingWorkRunsBesideTheThreadsTasks) {
    auto ex = runtime_executor(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    // The gate comes in as a parameter: a coroutine lambda's captures end with the lambda.
    auto task = asio::co_spawn(
        ex,
        [](std::shared_future<void> gate) -> asio::awaitable<std::pair<int, bool>> {
            const auto home = std::this_thread::get_id();
            auto work = [gate] {
                gate.wait();
                return 42;
            };
            int v = co_await run_blocking(work);
            co_return std::pair{v, std::this_thread::get_id() == home};
        }(released),
        asio::use_future);
    // Served on the same thread while the work is held.
    auto neighbour = asio::co_spawn(ex, []() -> asio::awaitable<void> { co_return; }(), asio::use_future);
    EXPECT_EQ(neighbour.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    EXPECT_EQ(task.get(), std::pair(42, true));

    auto thrown = asio::co_spawn(
        ex,
        []() -> asio::awaitable<int> {
            auto work = []() -> int { throw std::runtime_error("scan"); };
            co_return co_await run_blocking(work);
        }(),
        asio::use_future);
    EXPECT_THROW(thrown.get(), std::runtime_error);
}
