/*
 * Moves bytes from a writer to a reader through one shared, mutex-guarded state. A read completes
 * at once if the buffer, an error or the end of the stream settles it; otherwise its handler is
 * parked in that state. Writing, finishing and breaking each change the state under the lock,
 * release it, then call wake_reader, which tries the parked read again. A duplex stream is two
 * such pipes, crossed.
 */
#include "testing/memory_stream.hpp"

#include <deque>
#include <mutex>

#include "base/async_wait.hpp"

namespace quillmere::testing {

using ReadResult = base::Result<std::optional<base::Bytes>>;

namespace detail {

struct PipeState {
    std::mutex mu;
    std::deque<std::uint8_t> buffer;
    base::Bytes history;
    bool finished = false;
    std::optional<base::Error> broken;
    struct Pending {
        std::size_t n;
        base::Parked<void(ReadResult)> handler;
    };
    // One slot, so a pipe supports a single waiting read at a time.
    std::optional<Pending> reader;

    // Under the lock: the read's result if it can complete now.
    std::optional<ReadResult> try_complete(std::size_t n) {
        // Buffered bytes come before errors and the end, so data written earlier stays readable.
        // With 5 bytes buffered and the writer finished, a read of 3 gets 3; the next read of 3
        // finds 2, drops them and yields nullopt.
        if (buffer.size() >= n) {
            base::Bytes out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            return ReadResult(std::move(out));
        }
        if (broken) return ReadResult(std::unexpected(*broken));
        if (finished) {
            buffer.clear();
            return ReadResult(std::nullopt);
        }
        return std::nullopt;
    }

    void wake_reader() {
        std::optional<ReadResult> r;
        std::optional<base::Parked<void(ReadResult)>> h;
        {
            std::lock_guard lock(mu);
            if (!reader) return;
            r = try_complete(reader->n);
            if (!r) return;
            // Emptying the slot under the lock ensures that a parked read is completed only once.
            h = std::move(reader->handler);
            reader.reset();
        }
        base::post_completion(std::move(*h), std::move(*r));
    }
};

}  // namespace detail

// Not a coroutine itself: g++ 12 mishandles a capturing lambda inside a
// co_await expression (the temporary is destroyed twice).
asio::awaitable<ReadResult> PipeReader::read_exact(std::size_t n) {
    // The lambda holds its own reference, so the state outlives the PipeReader while the operation
    // is pending.
    auto st = st_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(ReadResult)>(
        [st, n](auto handler) {
            auto parked = base::park<void(ReadResult)>(std::move(handler));
            std::optional<ReadResult> r;
            {
                // Checking and parking share one lock; otherwise a write landing between them
                // would find no reader to wake.
                std::lock_guard lock(st->mu);
                r = st->try_complete(n);
                if (!r) {
                    st->reader.emplace(detail::PipeState::Pending{n, std::move(parked)});
                    return;
                }
            }
            base::post_completion(std::move(parked), std::move(*r));
        },
        asio::use_awaitable);
}

asio::awaitable<base::Status> PipeWriter::write_all(std::span<const std::uint8_t> data) {
    {
        std::lock_guard lock(st_->mu);
        if (st_->broken) co_return std::unexpected(*st_->broken);
        if (st_->finished) co_return base::fail("write after finish");
        st_->buffer.insert(st_->buffer.end(), data.begin(), data.end());
        st_->history.insert(st_->history.end(), data.begin(), data.end());
    }
    // Called after the block ends because wake_reader locks the same non-recursive mutex.
    st_->wake_reader();
    co_return base::Status{};
}

asio::awaitable<base::Status> PipeWriter::finish() {
    {
        std::lock_guard lock(st_->mu);
        st_->finished = true;
    }
    st_->wake_reader();
    co_return base::Status{};
}

void PipeWriter::break_pipe(base::Error why) {
    {
        std::lock_guard lock(st_->mu);
        st_->broken = std::move(why);
    }
    st_->wake_reader();
}

base::Bytes PipeWriter::written() const {
    std::lock_guard lock(st_->mu);
    return st_->history;
}

std::pair<PipeWriter, PipeReader> byte_pipe() {
    auto st = std::make_shared<detail::PipeState>();
    PipeWriter w;
    PipeReader r;
    w.st_ = st;
    r.st_ = st;
    return {std::move(w), std::move(r)};
}

std::pair<DuplexEnd, DuplexEnd> duplex_pipe() {
    auto [a_to_b_w, a_to_b_r] = byte_pipe();
    // Each end gets the writer of one pipe and the reader of the other.
    auto [b_to_a_w, b_to_a_r] = byte_pipe();
    return {DuplexEnd{std::move(a_to_b_w), std::move(b_to_a_r)}, DuplexEnd{std::move(b_to_a_w), std::move(a_to_b_r)}};
}

}  // namespace quillmere::testing
