#pragma once
// Channels between the tasks of the runtime, safe across its worker threads.
//
// bounded_channel: a multi-producer queue bounded in values and, with a
// weigher, in bytes: it has room while it holds fewer values than its
// capacity and fewer bytes than its budget (an empty queue always has room,
// whatever the size of the value). A send waits while the queue is full;
// try_send never waits; force_send puts the value in even when the queue is
// full, for a caller that bounds the overflow by its own rule; room waits
// for room without sending. The receiver
// sees the end once every sender is gone and the queue is drained; once the
// receiver is gone every send fails at once, including those already waiting.
//
// BroadcastSender: every receiver sees each value sent after it subscribed.
// The channel keeps a value only until every receiver has read it, and at
// most the capacity in values and in bytes: a receiver that falls further
// behind loses the oldest values and its next receive reports how many it
// missed. Closed once every sender is gone (receivers still drain what they
// had not yet read).
//
// Boost's experimental channels are not used here: in Boost 1.81 closing one
// drops what is still buffered and leaves waiting senders parked for ever.
#include <boost/asio.hpp>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async_wait.hpp"

namespace quillmere::base {

namespace asio = boost::asio;

// The size a value counts with against a byte budget; none: values weigh 0.
template <class T>
using Weigher = std::size_t (*)(const T&);

// ---- bounded queue ----------------------------------------------------------

enum class TrySend : std::uint8_t {
    Sent,
    Full,    // no room at once; the value was dropped
    Closed,  // the receiver is gone; the value was dropped
};

// What a queue holds at one moment, and how many values its receiver took so far.
struct QueueLoad {
    std::size_t values = 0;
    std::size_t bytes = 0;
    std::uint64_t taken = 0;
};

template <class T>
class Sender;
template <class T>
class Receiver;

// `max_bytes` counts with `weigh`; without a weigher only the capacity bounds the queue.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity, std::size_t max_bytes = SIZE_MAX,
                                                  Weigher<T> weigh = nullptr);

namespace detail {

template <class T>
class QueueState : public std::enable_shared_from_this<QueueState<T>> {
public:
    using SendHandler = Parked<void(bool)>;
    using RecvHandler = Parked<void(std::optional<T>)>;

    QueueState(std::size_t capacity, std::size_t max_bytes, Weigher<T> weigh)
        : capacity_(capacity > 0 ? capacity : 1), max_bytes_(max_bytes), weigh_(weigh) {}

    void add_sender() {
        std::lock_guard lock(mu_);
        ++senders_;
    }

    void drop_sender() {
        std::optional<RecvHandler> wake;
        {
            std::lock_guard lock(mu_);
            if (--senders_ > 0 || !buffer_.empty() || !receiver_waiting_) return;
            wake = std::move(receiver_waiting_->handler);
            receiver_waiting_.reset();
        }
        post_completion(std::move(*wake), std::optional<T>{});
    }

    void drop_receiver() {
        std::vector<SendHandler> failed;
        std::deque<Slot> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(mu_);
            receiver_alive_ = false;
            dropped.swap(buffer_);
            bytes_ = 0;
            for (auto& w : send_waiters_) failed.push_back(std::move(w.handler));
            send_waiters_.clear();
            for (auto& w : room_waiters_) failed.push_back(std::move(w.handler));
            room_waiters_.clear();
        }
        for (auto& h : failed) post_completion(std::move(h), false);
    }

    bool receiver_alive() const {
        std::lock_guard lock(mu_);
        return receiver_alive_;
    }

    QueueLoad load() const {
        std::lock_guard lock(mu_);
        return {buffer_.size(), bytes_, taken_};
    }

    bool has_room() const {
        std::lock_guard lock(mu_);
        return receiver_alive_ && room_locked();
    }

    TrySend try_send(T&& value) {
        std::optional<RecvHandler> wake;
        {
            std::lock_guard lock(mu_);
            if (!receiver_alive_) return TrySend::Closed;
            if (!place_locked(value, wake)) return TrySend::Full;
        }
        if (wake) post_completion(std::move(*wake), std::optional<T>(std::move(value)));
        return TrySend::Sent;
    }

    TrySend force_send(T&& value) {
        std::optional<RecvHandler> wake;
        {
            std::lock_guard lock(mu_);
            if (!receiver_alive_) return TrySend::Closed;
            if (receiver_waiting_) {
                wake = std::move(receiver_waiting_->handler);
                receiver_waiting_.reset();
            } else {
                push_locked(std::move(value));
            }
        }
        if (wake) post_completion(std::move(*wake), std::optional<T>(std::move(value)));
        return TrySend::Sent;
    }

    void start_send(T&& value, SendHandler handler) {
        std::optional<RecvHandler> wake;
        {
            std::lock_guard lock(mu_);
            if (!receiver_alive_) {
                post_completion(std::move(handler), false);
                return;
            }
            if (!place_locked(value, wake)) {
                std::uint64_t id = ++next_id_;
                hook_cancellation(handler, this->shared_from_this(), id);
                send_waiters_.push_back({id, std::move(value), std::move(handler)});
                return;
            }
        }
        if (wake) post_completion(std::move(*wake), std::optional<T>(std::move(value)));
        post_completion(std::move(handler), true);
    }

    // Completes with true once the queue has room, false once the receiver is gone.
    void start_wait_room(SendHandler handler) {
        bool ready = false;
        {
            std::lock_guard lock(mu_);
            if (receiver_alive_ && !room_locked()) {
                std::uint64_t id = ++next_id_;
                hook_cancellation(handler, this->shared_from_this(), id);
                room_waiters_.push_back({id, std::move(handler)});
                return;
            }
            ready = receiver_alive_;
        }
        post_completion(std::move(handler), ready);
    }

    std::optional<T> try_receive() {
        std::vector<SendHandler> admitted;
        std::optional<T> out;
        {
            std::lock_guard lock(mu_);
            out = take_locked(admitted);
        }
        for (auto& h : admitted) post_completion(std::move(h), true);
        return out;
    }

    void start_receive(RecvHandler handler) {
        std::vector<SendHandler> admitted;
        std::optional<T> out;
        {
            std::lock_guard lock(mu_);
            out = take_locked(admitted);
            if (!out && senders_ > 0) {
                std::uint64_t id = ++next_id_;
                hook_cancellation(handler, this->shared_from_this(), id);
                receiver_waiting_.emplace(RecvWaiter{id, std::move(handler)});
                return;
            }
        }
        for (auto& h : admitted) post_completion(std::move(h), true);
        post_completion(std::move(handler), std::move(out));
    }

    void cancel_waiter(std::uint64_t id) {
        std::optional<RecvHandler> recv;
        std::optional<SendHandler> send;
        std::optional<T> dropped;
        {
            std::lock_guard lock(mu_);
            if (receiver_waiting_ && receiver_waiting_->id == id) {
                recv = std::move(receiver_waiting_->handler);
                receiver_waiting_.reset();
            } else {
                for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
                    if (it->id != id) continue;
                    send = std::move(it->handler);
                    dropped = std::move(it->value);
                    send_waiters_.erase(it);
                    break;
                }
                for (auto it = room_waiters_.begin(); !send && it != room_waiters_.end(); ++it) {
                    if (it->id != id) continue;
                    send = std::move(it->handler);
                    room_waiters_.erase(it);
                    break;
                }
            }
        }
        if (recv) post_completion(std::move(*recv), std::optional<T>{});
        if (send) post_completion(std::move(*send), false);
    }

private:
    struct Slot {
        T value;
        std::size_t weight;
    };
    struct SendWaiter {
        std::uint64_t id;
        T value;
        SendHandler handler;
    };
    struct RecvWaiter {
        std::uint64_t id;
        RecvHandler handler;
    };
    struct RoomWaiter {
        std::uint64_t id;
        SendHandler handler;
    };

    bool room_locked() const { return buffer_.empty() || (buffer_.size() < capacity_ && bytes_ < max_bytes_); }

    void push_locked(T&& value) {
        const std::size_t w = weigh_ ? weigh_(value) : 0;
        buffer_.push_back(Slot{std::move(value), w});
        bytes_ += w;
    }

    // Hands the value to the waiting receiver (wake, resumed after unlocking) or
    // queues it; false when there is no room. Queued senders go first.
    bool place_locked(T& value, std::optional<RecvHandler>& wake) {
        if (receiver_waiting_) {
            wake = std::move(receiver_waiting_->handler);
            receiver_waiting_.reset();
            return true;
        }
        if (!room_locked() || !send_waiters_.empty()) return false;
        push_locked(std::move(value));
        return true;
    }

    // Takes the front value; waiting senders then move into the room it
    // freed, and once they are in, those waiting for room are told of what is left.
    std::optional<T> take_locked(std::vector<SendHandler>& admitted) {
        if (buffer_.empty()) return std::nullopt;
        std::optional<T> out(std::move(buffer_.front().value));
        bytes_ -= buffer_.front().weight;
        buffer_.pop_front();
        ++taken_;
        while (!send_waiters_.empty() && room_locked()) {
            push_locked(std::move(send_waiters_.front().value));
            admitted.push_back(std::move(send_waiters_.front().handler));
            send_waiters_.pop_front();
        }
        if (send_waiters_.empty() && room_locked()) {
            for (auto& w : room_waiters_) admitted.push_back(std::move(w.handler));
            room_waiters_.clear();
        }
        return out;
    }

    mutable std::mutex mu_;
    const std::size_t capacity_;
    const std::size_t max_bytes_;
    const Weigher<T> weigh_;
    std::deque<Slot> buffer_;
    std::size_t bytes_ = 0;
    std::uint64_t taken_ = 0;
    std::deque<SendWaiter> send_waiters_;
    std::vector<RoomWaiter> room_waiters_;
    std::optional<RecvWaiter> receiver_waiting_;
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
    std::uint64_t next_id_ = 0;
};

}  // namespace detail

// A sending end. Copies share the queue; each copy counts as one sender.
// A default-constructed sender is not connected and every send fails.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) st_->add_sender();
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() {
        if (st_) st_->drop_sender();
    }

    // Waits while the queue is full. Completes with false, the value dropped,
    // when the receiver is gone (at once, or later while waiting) or on cancellation.
    template <class Token = asio::use_awaitable_t<>>
    auto send(T value, Token token = {}) const {
        return asio::async_initiate<Token, void(bool)>(
            [st = st_](auto handler, T v) {
                auto p = park<void(bool)>(std::move(handler));
                if (!st) return post_completion(std::move(p), false);
                st->start_send(std::move(v), std::move(p));
            },
            token, std::move(value));
    }

    // Waits until the queue has room (true), or the receiver is gone or the
    // wait cancelled (false). Nothing is queued.
    template <class Token = asio::use_awaitable_t<>>
    auto room(Token token = {}) const {
        return asio::async_initiate<Token, void(bool)>(
            [st = st_](auto handler) {
                auto p = park<void(bool)>(std::move(handler));
                if (!st) return post_completion(std::move(p), false);
                st->start_wait_room(std::move(p));
            },
            token);
    }

    // Queues only if there is room at once.
    TrySend try_send(T value) const { return st_ ? st_->try_send(std::move(value)) : TrySend::Closed; }
    // Queues even when the queue is full (ahead of senders still waiting);
    // refused only once the receiver is gone.
    TrySend force_send(T value) const { return st_ ? st_->force_send(std::move(value)) : TrySend::Closed; }

    // True once the receiver is gone: nothing sent from now on is delivered.
    bool is_closed() const { return !st_ || !st_->receiver_alive(); }
    // Whether a send would be taken at once.
    bool has_room() const { return st_ && st_->has_room(); }
    QueueLoad load() const { return st_ ? st_->load() : QueueLoad{}; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity, std::size_t max_bytes,
                                                             Weigher<U> weigh);
    explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) { st_->add_sender(); }

    std::shared_ptr<detail::QueueState<T>> st_;
};

// The one receiving end. Dropping it closes the queue for every sender.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // The next value in order, or nullopt once every sender is gone and the
    // queue is drained (also on cancellation). One receive at a time.
    template <class Token = asio::use_awaitable_t<>>
    auto receive(Token token = {}) {
        return asio::async_initiate<Token, void(std::optional<T>)>(
            [st = st_](auto handler) {
                auto p = park<void(std::optional<T>)>(std::move(handler));
                if (!st) return post_completion(std::move(p), std::optional<T>{});
                st->start_receive(std::move(p));
            },
            token);
    }

    std::optional<T> try_receive() { return st_ ? st_->try_receive() : std::nullopt; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity, std::size_t max_bytes,
                                                             Weigher<U> weigh);
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
    void reset() {
        if (st_) st_->drop_receiver();
        st_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity, std::size_t max_bytes, Weigher<T> weigh) {
    auto st = std::make_shared<detail::QueueState<T>>(capacity, max_bytes, weigh);
    return {Sender<T>(st), Receiver<T>(st)};
}

// ---- broadcast ---------------------------------------------------------------

struct BroadcastError {
    enum class Kind : std::uint8_t {
        Lagged,  // `missed` values were lost; the next receive continues with the oldest kept
        Closed,  // every sender is gone and nothing is left to read (also on cancellation)
    };
    Kind kind = Kind::Closed;
    std::uint64_t missed = 0;
    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

template <class T>
using BroadcastResult = std::expected<T, BroadcastError>;

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
class BroadcastState : public std::enable_shared_from_this<BroadcastState<T>> {
public:
    using Handler = Parked<void(BroadcastResult<T>)>;

    // A receiver's read position, kept in the heap so that a receiver can move.
    struct Cursor {
        std::uint64_t next = 0;
    };

    BroadcastState(std::size_t capacity, std::size_t max_bytes, Weigher<T> weigh)
        : capacity_(capacity > 0 ? capacity : 1), max_bytes_(max_bytes), weigh_(weigh) {}

    void add_sender() {
        std::lock_guard lock(mu_);
        ++senders_;
    }

    void drop_sender() {
        std::vector<std::pair<Handler, BroadcastResult<T>>> ready;
        {
            std::lock_guard lock(mu_);
            if (--senders_ > 0) return;
            for (auto& w : waiters_) ready.emplace_back(std::move(w.handler), next_locked(*w.cursor));
            waiters_.clear();
        }
        for (auto& [h, r] : ready) post_completion(std::move(h), std::move(r));
    }

    void subscribe(Cursor& c) {
        std::lock_guard lock(mu_);
        cursors_.push_back(&c);
        c.next = head_ + values_.size();
    }

    void unsubscribe(Cursor* c) {
        std::vector<Waiter> orphaned;  // destroyed outside the lock
        std::deque<Slot> released;
        std::lock_guard lock(mu_);
        std::erase(cursors_, c);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (it->cursor == c) {
                orphaned.push_back(std::move(*it));
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
        release_read_locked(released);
    }

    std::size_t send(const T& value) {
        std::vector<std::pair<Handler, BroadcastResult<T>>> ready;
        std::deque<Slot> released;  // destroyed outside the lock
        std::size_t count;
        {
            std::lock_guard lock(mu_);
            count = cursors_.size();
            if (count == 0) {
                // Nobody can read it: keep nothing, only move the position on.
                head_ += values_.size() + 1;
                values_.swap(released);
                bytes_ = 0;
                return 0;
            }
            const std::size_t weight = weigh_ ? weigh_(value) : 0;
            values_.push_back(Slot{value, weight});
            bytes_ += weight;
            // The newest value is always kept; the oldest go for the bounds.
            while (values_.size() > 1 && (values_.size() > capacity_ || bytes_ > max_bytes_)) pop_front_locked(released);
            for (auto& w : waiters_) ready.emplace_back(std::move(w.handler), next_locked(*w.cursor));
            waiters_.clear();
            release_read_locked(released);
        }
        for (auto& [h, r] : ready) post_completion(std::move(h), std::move(r));
        return count;
    }

    std::optional<BroadcastResult<T>> try_receive(Cursor& c) {
        std::deque<Slot> released;
        std::lock_guard lock(mu_);
        if (!ready_locked(c)) return std::nullopt;
        auto r = next_locked(c);
        release_read_locked(released);
        return r;
    }

    void start_receive(Cursor& c, Handler handler) {
        std::optional<BroadcastResult<T>> r;
        std::deque<Slot> released;
        {
            std::lock_guard lock(mu_);
            if (ready_locked(c)) {
                r = next_locked(c);
                release_read_locked(released);
            } else {
                std::uint64_t id = ++next_id_;
                hook_cancellation(handler, this->shared_from_this(), id);
                waiters_.push_back({id, &c, std::move(handler)});
                return;
            }
        }
        post_completion(std::move(handler), std::move(*r));
    }

    void cancel_waiter(std::uint64_t id) {
        std::optional<Handler> h;
        {
            std::lock_guard lock(mu_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id != id) continue;
                h = std::move(it->handler);
                waiters_.erase(it);
                break;
            }
        }
        if (h) post_completion(std::move(*h), BroadcastResult<T>(std::unexpected(BroadcastError{})));
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(mu_);
        return cursors_.size();
    }

    // Values kept and their bytes: what some receiver has not read yet.
    std::pair<std::size_t, std::size_t> held() const {
        std::lock_guard lock(mu_);
        return {values_.size(), bytes_};
    }

private:
    struct Slot {
        T value;
        std::size_t weight;
    };
    struct Waiter {
        std::uint64_t id;
        Cursor* cursor;
        Handler handler;
    };

    bool ready_locked(const Cursor& c) const { return c.next < head_ + values_.size() || senders_ == 0; }

    BroadcastResult<T> next_locked(Cursor& c) {
        if (c.next < head_) {
            std::uint64_t missed = head_ - c.next;
            c.next = head_;
            return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
        }
        if (c.next < head_ + values_.size()) return values_[static_cast<std::size_t>(c.next++ - head_)].value;
        return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
    }

    void pop_front_locked(std::deque<Slot>& released) {
        bytes_ -= values_.front().weight;
        released.push_back(std::move(values_.front()));
        values_.pop_front();
        ++head_;
    }

    // Lets go of the values every receiver has read (moved out, to be
    // destroyed after unlocking).
    void release_read_locked(std::deque<Slot>& released) {
        std::uint64_t slowest = head_ + values_.size();
        for (const Cursor* c : cursors_) slowest = std::min(slowest, c->next);
        while (head_ < slowest) pop_front_locked(released);
    }

    mutable std::mutex mu_;
    const std::size_t capacity_;
    const std::size_t max_bytes_;
    const Weigher<T> weigh_;
    std::deque<Slot> values_;  // oldest first: those some receiver has not read
    std::size_t bytes_ = 0;
    std::uint64_t head_ = 0;   // position of values_.front()
    std::vector<Waiter> waiters_;
    std::vector<Cursor*> cursors_;
    std::size_t senders_ = 0;
    std::uint64_t next_id_ = 0;
};

}  // namespace detail

// The sending end of a broadcast channel. Copies share the channel and count
// as senders; the channel closes when the last copy goes.
template <class T>
class BroadcastSender {
public:
    // At most `capacity` values and `max_bytes` (counted with `weigh`) are
    // kept for receivers that have not read them yet.
    explicit BroadcastSender(std::size_t capacity, std::size_t max_bytes = SIZE_MAX, Weigher<T> weigh = nullptr)
        : st_(std::make_shared<detail::BroadcastState<T>>(capacity, max_bytes, weigh)) {
        st_->add_sender();
    }
    BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
        if (st_) st_->add_sender();
    }
    BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~BroadcastSender() {
        if (st_) st_->drop_sender();
    }

    // Hands a copy to every current receiver; returns how many there are.
    // With none the value is lost.
    std::size_t send(const T& value) const { return st_ ? st_->send(value) : 0; }

    // A new receiver that sees what is sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

    std::size_t receiver_count() const { return st_ ? st_->receiver_count() : 0; }
    // Values kept for receivers that have not read them, and their bytes.
    std::pair<std::size_t, std::size_t> held() const { return st_ ? st_->held() : std::pair<std::size_t, std::size_t>{}; }

private:
    std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), cursor_(std::move(o.cursor_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
            cursor_ = std::move(o.cursor_);
        }
        return *this;
    }
    ~BroadcastReceiver() { reset(); }

    // The next value, a lag report, or Closed. One receive at a time.
    template <class Token = asio::use_awaitable_t<>>
    auto receive(Token token = {}) {
        return asio::async_initiate<Token, void(BroadcastResult<T>)>(
            [st = st_, c = cursor_.get()](auto handler) {
                auto p = park<void(BroadcastResult<T>)>(std::move(handler));
                if (!st) return post_completion(std::move(p), BroadcastResult<T>(std::unexpected(BroadcastError{})));
                st->start_receive(*c, std::move(p));
            },
            token);
    }

    // Without waiting: nullopt when nothing is ready yet.
    std::optional<BroadcastResult<T>> try_receive() {
        if (!st_) return BroadcastResult<T>(std::unexpected(BroadcastError{}));
        return st_->try_receive(*cursor_);
    }

private:
    friend class BroadcastSender<T>;
    using Cursor = typename detail::BroadcastState<T>::Cursor;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st)
        : st_(std::move(st)), cursor_(std::make_unique<Cursor>()) {
        if (st_) st_->subscribe(*cursor_);
    }
    void reset() {
        if (st_) st_->unsubscribe(cursor_.get());
        st_.reset();
        cursor_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> st_;
    std::unique_ptr<Cursor> cursor_;
};

}  // namespace quillmere::base
