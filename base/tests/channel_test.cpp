/*
 * Exercises bounded channels, broadcast channels and an async read-write lock from coroutines. The
 * single-threaded tests with waits share one cycle: spawn coroutines on a private loop, poll until
 * nothing more is ready, check the flags and lists the coroutines fill through captured
 * references, then cause an event such as a receive, an unlock or a dropped endpoint, and poll
 * again. Endpoints are dropped on purpose by scopes, moves and resets, since their lifetime is
 * what closes a channel. The last three tests run on several threads and collect results through
 * futures or a blocking call.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/async_rwlock.hpp"
#include "base/runtime.hpp"

using namespace quillmere::base;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Semantics are checked on a private single-threaded context driven by poll(),
// so "still waiting" is a fact, not a guess about timing. The cross-thread
// tests at the end run on the shared runtime.
struct Loop {
    asio::io_context io;
    template <class F>
    void spawn(F&& f) {
        // The completion handler rethrows, so an exception that escapes a coroutine comes out of
        // poll() or run_until() instead of vanishing. co_spawn keeps the callable alive as long as
        // its coroutine, so the lambda's captures stay usable after a suspension.
        asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    }
    void poll() {
        // An io_context that ran out of work is stopped, and poll() on it would return at once
        // without running handlers posted since. restart() clears that state.
        io.restart();
        io.poll();
    }
    // For timers: poll() would not wait for one to expire, while run_one() blocks until a handler
    // can run. The loop also ends when no work is left, so callers assert the flag afterwards.
    void run_until(const bool& flag) {
        io.restart();
        while (!flag && io.run_one() > 0) {
        }
    }
};

TEST(BoundedChannel, KeepsOrderAndHoldsSendersBackWhenFull) {
    Loop loop;
    auto [tx, rx] = bounded_channel<int>(3);
    int sent = 0;
    bool producer_done = false;
    loop.spawn([&, tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(co_await tx.send(i));
            ++sent;
        }
        producer_done = true;
    });
    loop.poll();
    EXPECT_EQ(sent, 3);  // the fourth send waits for room
    EXPECT_EQ(tx.try_send(99), TrySend::Full);

    std::vector<int> got;
    loop.spawn([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) got.push_back(*co_await rx.receive());
    });
    // One poll finishes both sides: each receive frees a place, which lets the parked producer go
    // on, until all ten values have passed through three places.
    loop.poll();
    EXPECT_TRUE(producer_done);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(tx.try_send(10), TrySend::Sent);
    EXPECT_EQ(rx.try_receive(), 10);
}

TEST(BoundedChannel, ReceivingEndsOnlyWhenEverySenderIsGoneAndQueueDrained) {
    Loop loop;
    auto [tx, rx] = bounded_channel<std::string>(4);
    std::vector<std::optional<std::string>> got;
    bool receiver_done = false;
    {
        auto tx2 = tx;
        EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
        EXPECT_EQ(tx2.try_send("b"), TrySend::Sent);
        { auto gone = std::move(tx); }
        // tx was moved into a local that is already gone, so tx2 is now the only sender left and
        // the end of its scope decides when the channel ends.
        loop.spawn([&]() -> asio::awaitable<void> {
            for (;;) {
                auto v = co_await rx.receive();
                got.push_back(v);
                if (!v) break;
            }
            receiver_done = true;
        });
        loop.poll();
        // One sender is still there: the receiver drained and now waits.
        EXPECT_EQ(got.size(), 2u);
        EXPECT_FALSE(receiver_done);
    }
    loop.poll();
    EXPECT_TRUE(receiver_done);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[1], "b");
    EXPECT_EQ(got[2], std::nullopt);
}

TEST(BoundedChannel, SendsFailAtOnceWhenTheReceiverIsGoneIncludingWaitingOnes) {
    Loop loop;
    auto [tx, rx_owned] = bounded_channel<int>(1);
    auto rx = std::make_unique<Receiver<int>>(std::move(rx_owned));
    std::vector<bool> results;
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    loop.spawn([&, tx = tx]() mutable -> asio::awaitable<void> {
        results.push_back(co_await tx.send(2));  // parks: the queue is full
        results.push_back(co_await tx.send(3));
    });
    loop.poll();
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(tx.is_closed());

    rx.reset();
    loop.poll();
    // The first false is the parked send, woken by the receiver's end; the second is a send begun
    // on a channel already closed.
    EXPECT_EQ(results, (std::vector<bool>{false, false}));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(4), TrySend::Closed);
    EXPECT_EQ(Sender<int>().try_send(5), TrySend::Closed);
}

TEST(BoundedChannel, CancelledWaitsLoseNothing) {
    Loop loop;
    auto [tx, rx] = bounded_channel<int>(1);
    bool timed_out = false;
    loop.spawn([&]() -> asio::awaitable<void> {
        asio::steady_timer t(loop.io, 1ms);
        // The || operator runs both, cancels the loser and completes once both have ended. Index 1
        // is the timer, so the receive was cancelled while it waited on the empty queue.
        auto r = co_await (rx.receive() || t.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
    });
    loop.run_until(timed_out);
    ASSERT_TRUE(timed_out);
    // The cancelled receive must not swallow the next value.
    EXPECT_EQ(tx.try_send(7), TrySend::Sent);
    EXPECT_EQ(rx.try_receive(), 7);

    // A cancelled send leaves the queue as it was.
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    bool send_timed_out = false;
    loop.spawn([&, tx = tx]() mutable -> asio::awaitable<void> {
        asio::steady_timer t(loop.io, 1ms);
        auto r = co_await (tx.send(2) || t.async_wait(asio::use_awaitable));
        send_timed_out = r.index() == 1;
    });
    loop.run_until(send_timed_out);
    ASSERT_TRUE(send_timed_out);
    EXPECT_EQ(rx.try_receive(), 1);
    // Taking 1 made room, yet 2 does not appear: the cancelled send left nothing behind to be
    // admitted later.
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

std::size_t length(const std::string& s) { return s.size(); }

TEST(BoundedChannel, BytesBoundTheRoomAndForcedValuesGoPastIt) {
    Loop loop;
    auto [tx, rx] = bounded_channel<std::string>(8, 10, length);
    // An empty queue takes a value of any size; then there is no room by bytes.
    EXPECT_EQ(tx.try_send(std::string(25, 'a')), TrySend::Sent);
    EXPECT_FALSE(tx.has_room());
    EXPECT_EQ(tx.try_send("b"), TrySend::Full);
    // A forced value goes in all the same, and counts.
    EXPECT_EQ(tx.force_send("cc"), TrySend::Sent);
    EXPECT_EQ(tx.load().values, 2u);
    EXPECT_EQ(tx.load().bytes, 27u);

    std::vector<bool> admitted;
    for (const char* v : {"ddd", "eeee", "fffff"}) {
        // v is captured by value because the loop variable is gone when the coroutine first runs,
        // in the poll below. The spawn order is the order in which the senders queue up.
        loop.spawn([&, tx = tx, v]() mutable -> asio::awaitable<void> { admitted.push_back(co_await tx.send(v)); });
    }
    loop.poll();
    EXPECT_TRUE(admitted.empty());
    // Taking the large value makes room for every waiting sender that fits:
    // "cc" (2) and "ddd" (3) and "eeee" (4) leave 9 < 10, then "fffff" goes over.
    EXPECT_EQ(rx.try_receive(), std::string(25, 'a'));
    loop.poll();
    EXPECT_EQ(admitted.size(), 3u);
    // 2 + 3 + 4 + 5 = 14: the test for room looks at what is queued before adding, so the value
    // that crosses the limit is still admitted.
    EXPECT_EQ(tx.load().bytes, 14u);
    EXPECT_EQ(tx.load().taken, 1u);

    std::vector<std::string> rest;
    while (auto v = rx.try_receive()) rest.push_back(*v);
    EXPECT_EQ(rest, (std::vector<std::string>{"cc", "ddd", "eeee", "fffff"}));
    EXPECT_EQ(tx.load().bytes, 0u);
    EXPECT_EQ(tx.load().taken, 5u);
    EXPECT_TRUE(tx.has_room());

    // Assigning an empty receiver drops the old one, which closes the channel; even a forced send
    // is refused then.
    rx = Receiver<std::string>();
    EXPECT_EQ(tx.force_send("x"), TrySend::Closed);
    EXPECT_FALSE(tx.has_room());
}

TEST(BoundedChannel, WaitingForRoomEndsWhenTakingMakesRoomOrTheReceiverGoes) {
    Loop loop;
    auto [tx, rx_owned] = bounded_channel<int>(2);
    auto rx = std::make_unique<Receiver<int>>(std::move(rx_owned));
    std::vector<bool> woke;
    auto wait = [&] { loop.spawn([&, tx = tx]() -> asio::awaitable<void> { woke.push_back(co_await tx.room()); }); };
    wait();
    loop.poll();
    EXPECT_EQ(woke, std::vector<bool>{true}) << "room at once";
    EXPECT_EQ(tx.force_send(1), TrySend::Sent);
    EXPECT_EQ(tx.force_send(2), TrySend::Sent);
    // Three values now sit in a queue of two, so a single receive is not enough to make room.
    EXPECT_EQ(tx.force_send(3), TrySend::Sent);
    wait();
    loop.poll();
    EXPECT_EQ(woke.size(), 1u);
    EXPECT_EQ(rx->try_receive(), 1);  // still full: 2 of 2
    loop.poll();
    EXPECT_EQ(woke.size(), 1u);
    EXPECT_EQ(rx->try_receive(), 2);
    loop.poll();
    EXPECT_EQ(woke, (std::vector<bool>{true, true}));
    EXPECT_EQ(tx.force_send(4), TrySend::Sent);
    wait();
    loop.poll();
    rx.reset();
    loop.poll();
    EXPECT_EQ(woke, (std::vector<bool>{true, true, false}));
}

TEST(BroadcastChannel, ReceiversSeeOnlyWhatIsSentAfterSubscribing) {
    BroadcastSender<int> tx(8);
    EXPECT_EQ(tx.send(1), 0u);  // nobody listens: lost
    auto a = tx.subscribe();
    EXPECT_EQ(tx.send(2), 1u);
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(3), 2u);

    EXPECT_EQ(a.try_receive(), BroadcastResult<int>(2));
    EXPECT_EQ(a.try_receive(), BroadcastResult<int>(3));
    // The outer optional is empty when there is nothing to read yet; a lag or a closed channel
    // comes back as an error inside it.
    EXPECT_FALSE(a.try_receive().has_value());
    EXPECT_EQ(b.try_receive(), BroadcastResult<int>(3));
    EXPECT_FALSE(b.try_receive().has_value());
}

TEST(BroadcastChannel, SlowReceiverLosesTheOldestAndIsToldHowMany) {
    BroadcastSender<int> tx(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        tx.send(i);
        EXPECT_EQ(fast.try_receive(), BroadcastResult<int>(i));
    }
    // Four of ten values are kept, 6 to 9, so slow missed 0 to 5, six in all. The gap is reported
    // once, and reading then goes on from the oldest value still held.
    auto lag = slow.try_receive();
    ASSERT_TRUE(lag.has_value());
    EXPECT_EQ(*lag, BroadcastResult<int>(std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, 6})));
    for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_receive(), BroadcastResult<int>(i));
    EXPECT_FALSE(slow.try_receive().has_value());
}

TEST(BroadcastChannel, ClosesWhenTheLastSenderGoesAfterDraining) {
    Loop loop;
    const BroadcastError closed{BroadcastError::Kind::Closed, 0};
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    auto waiting = tx->subscribe();
    auto behind = tx->subscribe();
    std::optional<BroadcastResult<int>> woke;
    loop.spawn([&]() -> asio::awaitable<void> {
        auto first = co_await waiting.receive();
        EXPECT_EQ(first, BroadcastResult<int>(5));
        woke = co_await waiting.receive();
    });
    loop.poll();
    {
        auto copy = *tx;
        copy.send(5);
        tx.reset();
        loop.poll();
        EXPECT_FALSE(woke.has_value());  // one sender is still alive
    }
    loop.poll();
    EXPECT_EQ(woke, BroadcastResult<int>(std::unexpected(closed)));
    // This receiver had read nothing before the close, so it gets the queued 5 first and only then
    // the error.
    EXPECT_EQ(behind.try_receive(), BroadcastResult<int>(5));
    EXPECT_EQ(behind.try_receive(), BroadcastResult<int>(std::unexpected(closed)));
}

TEST(BroadcastChannel, KeepsAValueOnlyUntilEveryReceiverHasIt) {
    // SIZE_MAX turns the byte limit off in effect; length still serves to count the bytes that
    // held() reports.
    BroadcastSender<std::string> tx(256, SIZE_MAX, length);
    auto a = tx.subscribe();
    std::optional<BroadcastReceiver<std::string>> b(tx.subscribe());
    for (int i = 0; i < 3; ++i) tx.send(std::string(1000, 'x'));
    // held() gives the number of values and their bytes. A value stays until the slowest receiver
    // has passed it, so a reading all three changes nothing while b has read none.
    EXPECT_EQ(tx.held(), (std::pair<std::size_t, std::size_t>{3, 3000}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.try_receive());
    EXPECT_EQ(tx.held().first, 3u) << "b has not read them";
    ASSERT_TRUE(b->try_receive());
    EXPECT_EQ(tx.held(), (std::pair<std::size_t, std::size_t>{2, 2000}));
    b.reset();  // the last one behind goes: nothing is kept for it
    EXPECT_EQ(tx.held(), (std::pair<std::size_t, std::size_t>{0, 0}));
    tx.send("y");
    EXPECT_EQ(a.try_receive(), BroadcastResult<std::string>("y"));
    EXPECT_EQ(tx.held().first, 0u);
}

TEST(BroadcastChannel, BytesBoundWhatASlowReceiverIsKept) {
    BroadcastSender<std::string> tx(256, 2500, length);
    auto slow = tx.subscribe();
    // From the third send on, the total would reach 3000 bytes against a limit of 2500, so the
    // oldest value goes. Only '8' and '9' stay, and eight values are missed.
    for (int i = 0; i < 10; ++i) tx.send(std::string(1000, static_cast<char>('0' + i)));
    EXPECT_EQ(tx.held(), (std::pair<std::size_t, std::size_t>{2, 2000}));
    EXPECT_EQ(slow.try_receive(),
              BroadcastResult<std::string>(std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, 8})));
    EXPECT_EQ(slow.try_receive(), BroadcastResult<std::string>(std::string(1000, '8')));
    // A value larger than the whole budget pushes out what is unread, and is
    // still delivered itself.
    tx.send(std::string(9000, 'z'));
    EXPECT_EQ(slow.try_receive(),
              BroadcastResult<std::string>(std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, 1})));
    EXPECT_EQ(slow.try_receive(), BroadcastResult<std::string>(std::string(9000, 'z')));
    EXPECT_EQ(tx.held().second, 0u);
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReadersAndCancellationFreesThem) {
    Loop loop;
    AsyncRwLock<int> lock(0);
    auto r1 = lock.try_read();
    ASSERT_TRUE(r1);
    bool writer_in = false;
    // This writer parks behind r1. Its guard w is released when the coroutine ends, which lets the
    // reader queued after it in.
    loop.spawn([&]() -> asio::awaitable<void> {
        auto w = co_await lock.write();
        *w = 1;
        writer_in = true;
    });
    loop.poll();
    EXPECT_FALSE(writer_in);
    EXPECT_FALSE(lock.try_read());  // queued behind the writer
    int reader_saw = -1;
    loop.spawn([&]() -> asio::awaitable<void> { reader_saw = *co_await lock.read(); });
    loop.poll();
    EXPECT_EQ(reader_saw, -1);
    r1.unlock();
    loop.poll();
    EXPECT_TRUE(writer_in);
    EXPECT_EQ(reader_saw, 1);

    // A writer that gives up waiting no longer blocks the readers behind it.
    auto held = lock.try_read();
    bool gave_up = false;
    // This writer waits behind held, and the later reader waits behind this writer. Once the timer
    // cancels the write, the reader can share the lock with held and sees 1.
    loop.spawn([&]() -> asio::awaitable<void> {
        asio::steady_timer t(loop.io, 1ms);
        auto r = co_await (lock.write() || t.async_wait(asio::use_awaitable));
        gave_up = r.index() == 1;
    });
    int late = -1;
    loop.spawn([&]() -> asio::awaitable<void> { late = *co_await lock.read(); });
    loop.run_until(gave_up);
    ASSERT_TRUE(gave_up);
    loop.poll();
    EXPECT_EQ(late, 1);
    held.unlock();
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, HolderMayWaitOnAFullQueueWithoutStallingTheThread) {
    // All on one thread: if waiting for the lock or for the queue blocked it,
    // the consumer below could never run.
    Loop loop;
    AsyncRwLock<std::vector<int>> peers;
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_EQ(tx.try_send(0), TrySend::Sent);
    bool routed = false, reader_in = false;
    loop.spawn([&, tx = tx]() mutable -> asio::awaitable<void> {
        auto w = co_await peers.write();
        w->push_back(1);
        EXPECT_TRUE(co_await tx.send(1));  // waits for room while holding the lock
        routed = true;
    });
    loop.spawn([&]() -> asio::awaitable<void> {
        auto r = co_await peers.read();
        EXPECT_EQ(r->size(), 1u);
        reader_in = true;
    });
    loop.poll();
    EXPECT_FALSE(routed);
    EXPECT_FALSE(reader_in);
    std::vector<int> got;
    // Receiving 0 makes room for 1; the writer then finishes and drops the lock, and the reader
    // gets in. All of it happens in one poll.
    loop.spawn([&]() -> asio::awaitable<void> {
        got.push_back(*co_await rx.receive());
        got.push_back(*co_await rx.receive());
    });
    loop.poll();
    EXPECT_TRUE(routed);
    EXPECT_TRUE(reader_in);
    EXPECT_EQ(got, (std::vector<int>{0, 1}));
}

// ---- across the runtime's threads (also run under ThreadSanitizer) ------------

TEST(ChannelsAcrossThreads, ManyProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 8, kEach = 500;
    auto [tx, rx] = bounded_channel<std::pair<int, int>>(16);
    for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(runtime_executor(), [p, tx = tx]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) co_await tx.send({p, i});
        }, asio::detached);
    }
    { auto gone = std::move(tx); }
    // The original sender is already gone, so the loop ends when the last producer finishes. The
    // closure owning rx is a temporary that lives until block_on returns, which is as long as the
    // coroutine needs it.
    auto counts = block_on([rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(kProducers, 0);
        while (auto v = co_await rx.receive()) {
            // next[p] is the index expected from producer p. Values of different producers may mix
            // freely, but each producer's own must run 0, 1, 2 and so on.
            EXPECT_EQ(v->second, next[v->first]);
            next[v->first] = v->second + 1;
        }
        co_return next;
    }());
    EXPECT_EQ(counts, std::vector<int>(kProducers, kEach));
}

TEST(ChannelsAcrossThreads, BroadcastReceiversOnOtherThreadsSeeEverythingOrALagCount) {
    constexpr int kValues = 5000;
    BroadcastSender<int> tx(256);
    std::vector<BroadcastReceiver<int>> rxs;
    // Everyone subscribes before the first send, so each receiver must account for all 5000 values
    // from 0 on. The vector is complete before references to its elements are handed out, since
    // growing it could move them.
    for (int i = 0; i < 4; ++i) rxs.push_back(tx.subscribe());
    std::vector<std::future<std::uint64_t>> done;
    for (auto& rx : rxs) {
        done.push_back(asio::co_spawn(runtime_executor(), [&rx]() -> asio::awaitable<std::uint64_t> {
            std::uint64_t seen = 0, next = 0;
            for (;;) {
                auto r = co_await rx.receive();
                if (r) {
                    EXPECT_EQ(static_cast<std::uint64_t>(*r), next);  // a lag count is exact
                    next = static_cast<std::uint64_t>(*r) + 1;
                    ++seen;
                } else if (r.error().kind == BroadcastError::Kind::Lagged) {
                    // A lag moves the expected value on by the number missed. Having read up to 9
                    // and then missed 6, the receiver must see 16 next.
                    seen += r.error().missed;
                    next += r.error().missed;
                } else {
                    co_return seen;
                }
            }
        }, asio::use_future));
    }
    // The thread's closure owns the only sender, so the channel closes when the thread ends. A
    // sender kept in the test body would leave the receivers waiting and get() below blocked.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kValues; ++i) tx.send(i);
    });
    producer.join();
    for (auto& f : done) EXPECT_EQ(f.get(), static_cast<std::uint64_t>(kValues));
}

TEST(ChannelsAcrossThreads, RwLockExcludesWritersFromEveryoneUnderManyCoroutines) {
    constexpr int kTasks = 64, kRounds = 50;
    AsyncRwLock<std::vector<int>> lock;
    std::atomic<int> writers_in{0}, readers_in{0}, violations{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
        done.push_back(asio::co_spawn(runtime_executor(), [&, t]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < kRounds; ++i) {
                if ((t + i) % 3 == 0) {
                    auto w = co_await lock.write();
                    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) ++violations;
                    w->push_back(t);
                    co_await asio::post(ex, asio::use_awaitable);  // hold the lock across a wait
                    w->push_back(t);
                    // Lowered before w is released at the end of the scope; the other way round,
                    // the next holder could still see it raised and count a false violation. The
                    // reader branch keeps the same order.
                    writers_in.fetch_sub(1);
                } else {
                    auto r = co_await lock.read();
                    readers_in.fetch_add(1);
                    if (writers_in.load() != 0) ++violations;
                    std::size_t n = r->size();
                    co_await asio::post(ex, asio::use_awaitable);
                    if (r->size() != n) ++violations;
                    readers_in.fetch_sub(1);
                }
            }
        }, asio::use_future));
    }
    // get() waits for the task and rethrows what escaped it, so after this loop no guard is left
    // and try_write must succeed.
    for (auto& f : done) f.get();
    EXPECT_EQ(violations.load(), 0);
    auto all = lock.try_write();
    ASSERT_TRUE(all);
    std::size_t writes = 0;
    for (int t = 0; t < kTasks; ++t)
        for (int i = 0; i < kRounds; ++i) writes += (t + i) % 3 == 0;
    // With 64 tasks and 50 rounds, 1067 of the 3200 turns are writes, and each pushes twice: 2134
    // entries.
    ASSERT_EQ(all->size(), 2 * writes);
    // Each writer's two entries are adjacent: nobody got in between.
    for (std::size_t i = 0; i < all->size(); i += 2) EXPECT_EQ((*all)[i], (*all)[i + 1]);
}

}  // namespace
