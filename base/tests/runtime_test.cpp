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

namespace {

// Stands for the rule tables a scan reads: a static object that a runtime
// thread may be using when main returns.
struct StaticTable {
    std::atomic<bool> alive{true};
    // Set by a test's process when its statics must never be destroyed.
    std::atomic<bool> must_outlive{false};
    ~StaticTable() {
        if (must_outlive) std::_Exit(9);
        alive = false;
    }
} table;

std::atomic<int> scanning{0};

// A scan on a runtime thread that posts the next one when it is done.
void scan_forever(asio::io_context::executor_type ex) {
    asio::post(ex, [ex] {
        ++scanning;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
             std::chrono::steady_clock::now() < until;) {
            if (!table.alive) std::_Exit(3);
        }
        --scanning;
        scan_forever(ex);
    });
}

}  // namespace

// Each in a process of its own, since a stopped runtime stays stopped.
struct RuntimeStop : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What main does at its end: the scans under way finish, no other starts, and
// only then are the static objects destroyed.
TEST_F(RuntimeStop, WorkUnderWayEndsBeforeStaticObjectsGo) {
    EXPECT_EXIT(
        {
            for (unsigned i = 0; i < runtime_threads(); ++i) scan_forever(runtime_executor(i));
            while (scanning < static_cast<int>(runtime_threads())) std::this_thread::yield();
            stop_runtime_for_exit(5);
            if (scanning != 0) std::_Exit(4);
            // Posted after the stop: never runs.
            std::atomic<bool> ran{false};
            asio::post(runtime_executor(0), [&ran] { ran = true; });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::exit(ran ? 6 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread that does not come back within the bound: the process ends with the
// given status and its static objects are left alone.
TEST_F(RuntimeStop, ThreadThatDoesNotEndLeavesStaticObjectsAlone) {
    EXPECT_EXIT(
        {
            std::atomic<bool> started{false};
            asio::post(runtime_executor(0), [&started] {
                started = true;
                std::this_thread::sleep_for(std::chrono::seconds(30));
            });
            while (!started) std::this_thread::yield();
            if (stop_runtime(std::chrono::milliseconds(50))) std::_Exit(10);
            table.must_outlive = true;
            stop_runtime_for_exit(7, std::chrono::milliseconds(50));
            std::exit(8);
        },
        ::testing::ExitedWithCode(7), "");
}
