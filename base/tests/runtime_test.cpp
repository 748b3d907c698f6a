#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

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
