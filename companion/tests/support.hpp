#pragma once
// What the tests of the tool server share: the server's answers as they come.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "companion/mcp_server.hpp"

namespace quillmere::companion::mcp {

using namespace std::chrono_literals;

// What the server wrote, message by message.
class Outbox {
public:
    Server::Sink sink() {
        return [this](std::string m) {
            {
                std::lock_guard lock(mu_);
                msgs_.push_back(std::move(m));
            }
            cv_.notify_all();
        };
    }

    // The next message, parsed; fails the test when none comes.
    json::Value next(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return read_ < msgs_.size(); })) {
            ADD_FAILURE() << "no message from the server";
            return nullptr;
        }
        auto v = json::parse(msgs_[read_++]);
        EXPECT_TRUE(v) << msgs_[read_ - 1];
        return v ? *v : json::Value();
    }

    bool quiet_for(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return !cv_.wait_for(lock, d, [&] { return read_ < msgs_.size(); });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> msgs_;
    std::size_t read_ = 0;
};

inline const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value missing;
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    return f ? *f : missing;
}

inline int error_code(const json::Value& msg) { return static_cast<int>(at(at(msg, "error"), "code").as_int()); }

}  // namespace quillmere::companion::mcp
