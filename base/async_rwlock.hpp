#pragma once
// A read-write lock for coroutines: a task that must wait for the lock parks
// and yields its worker thread instead of blocking it, so a task may keep the
// lock across a co_await (for instance while it queues into a full channel).
// Waiters are served in arrival order: a waiting writer holds back the
// readers that come after it, and consecutive readers are let in together.
#include <boost/asio.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async_wait.hpp"

namespace quillmere::base {

namespace asio = boost::asio;

template <class T>
class AsyncRwLock;

namespace detail {

class RwLockCore : public std::enable_shared_from_this<RwLockCore> {
public:
    // Completed with true when the lock was granted, false when cancelled.
    using Handler = Parked<void(bool)>;

    void start(bool exclusive, Handler handler) {
        {
            std::lock_guard lock(mu_);
            if (!take_locked(exclusive)) {
                std::uint64_t id = ++next_id_;
                hook_cancellation(handler, shared_from_this(), id);
                waiters_.push_back({id, exclusive, std::move(handler)});
                return;
            }
        }
        post_completion(std::move(handler), true);
    }

    bool try_acquire(bool exclusive) {
        std::lock_guard lock(mu_);
        return take_locked(exclusive);
    }

    void release(bool exclusive) {
        std::vector<Handler> granted;
        {
            std::lock_guard lock(mu_);
            if (exclusive) writer_ = false;
            else --readers_;
            grant_locked(granted);
        }
        for (auto& h : granted) post_completion(std::move(h), true);
    }

    void cancel_waiter(std::uint64_t id) {
        std::optional<Handler> cancelled;
        std::vector<Handler> granted;
        {
            std::lock_guard lock(mu_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id != id) continue;
                cancelled = std::move(it->handler);
                waiters_.erase(it);
                break;
            }
            // A cancelled writer at the front may have been holding readers back.
            if (cancelled) grant_locked(granted);
        }
        if (cancelled) post_completion(std::move(*cancelled), false);
        for (auto& h : granted) post_completion(std::move(h), true);
    }

private:
    struct Waiter {
        std::uint64_t id;
        bool exclusive;
        Handler handler;
    };

    // Takes the lock at once if it is free and nobody waits before us.
    bool take_locked(bool exclusive) {
        if (!waiters_.empty() || writer_ || (exclusive && readers_ > 0)) return false;
        if (exclusive) writer_ = true;
        else ++readers_;
        return true;
    }

    void grant_locked(std::vector<Handler>& granted) {
        while (!waiters_.empty() && !writer_) {
            Waiter& w = waiters_.front();
            if (w.exclusive) {
                if (readers_ > 0) break;
                writer_ = true;
            } else {
                ++readers_;
            }
            granted.push_back(std::move(w.handler));
            waiters_.pop_front();
        }
    }

    std::mutex mu_;
    std::deque<Waiter> waiters_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::uint64_t next_id_ = 0;
};

}  // namespace detail

// Holds the lock while alive. An empty guard (the wait was cancelled) holds nothing.
template <class T, bool Exclusive>
class RwGuard {
public:
    RwGuard() = default;
    RwGuard(const RwGuard&) = delete;
    RwGuard& operator=(const RwGuard&) = delete;
    RwGuard(RwGuard&& o) noexcept : core_(std::move(o.core_)), value_(o.value_) { o.value_ = nullptr; }
    RwGuard& operator=(RwGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            core_ = std::move(o.core_);
            value_ = std::exchange(o.value_, nullptr);
        }
        return *this;
    }
    ~RwGuard() { unlock(); }

    explicit operator bool() const { return value_ != nullptr; }
    auto& operator*() const { return *value_; }
    auto* operator->() const { return value_; }

    // Releases the lock before the guard goes out of scope.
    void unlock() {
        if (core_) core_->release(Exclusive);
        core_.reset();
        value_ = nullptr;
    }

private:
    friend class AsyncRwLock<T>;
    using Ptr = std::conditional_t<Exclusive, T*, const T*>;
    RwGuard(std::shared_ptr<detail::RwLockCore> core, Ptr value) : core_(std::move(core)), value_(value) {}

    std::shared_ptr<detail::RwLockCore> core_;
    Ptr value_ = nullptr;
};

// A value behind an async read-write lock.
template <class T>
class AsyncRwLock {
public:
    using ReadGuard = RwGuard<T, false>;
    using WriteGuard = RwGuard<T, true>;

    AsyncRwLock() : core_(std::make_shared<detail::RwLockCore>()) {}
    explicit AsyncRwLock(T value) : core_(std::make_shared<detail::RwLockCore>()), value_(std::move(value)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    template <class Token = asio::use_awaitable_t<>>
    auto read(Token token = {}) {
        return acquire<false, ReadGuard>(std::move(token));
    }

    template <class Token = asio::use_awaitable_t<>>
    auto write(Token token = {}) {
        return acquire<true, WriteGuard>(std::move(token));
    }

    // Without waiting: an empty guard when the lock is not free at once.
    ReadGuard try_read() { return core_->try_acquire(false) ? ReadGuard(core_, &value_) : ReadGuard(); }
    WriteGuard try_write() { return core_->try_acquire(true) ? WriteGuard(core_, &value_) : WriteGuard(); }

private:
    template <bool Exclusive, class Guard, class Token>
    auto acquire(Token token) {
        return asio::async_initiate<Token, void(Guard)>(
            [this](auto handler) {
                // The guard is made when the waiter resumes, so a grant that
                // races a cancellation is still released by the waiter's side.
                Parked<void(bool)> p{
                    asio::get_associated_executor(handler, runtime_executor()),
                    asio::get_associated_cancellation_slot(handler),
                    [this, h = std::move(handler)](bool granted) mutable {
                        std::move(h)(granted ? Guard(core_, &value_) : Guard());
                    }};
                core_->start(Exclusive, std::move(p));
            },
            token);
    }

    std::shared_ptr<detail::RwLockCore> core_;
    T value_{};
};

}  // namespace quillmere::base
