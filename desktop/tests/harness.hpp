/*
 * Turns the dispatcher's callback-style commands into blocking calls for tests. call() parses the
 * JSON text and passes it to call_body(), which dispatches it with a settle callback that fulfils
 * a promise and then waits on that promise. Emitted events and opened targets are gathered under
 * one mutex and handed out as copies. One DesktopState serves all calls of a Harness, so a room
 * created by one call is there for the next.
 */
#pragma once
// Calls page commands the way the page does (a name and a JSON text) through
// the dispatcher, in a home folder of the test's own, and records what the
// commands emit and open.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace quillmere::desktop::testing {

struct Answered {
    bool ok = false;
    std::string text;  // the result's JSON, or the error text
};

struct Emitted {
    std::string event;
    std::string payload;
};

// Owns a fresh folder for the length of a test and removes it with its contents at the end.
class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-desktop-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer that
        // pattern.data() gives.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempHome() {
        // With an error code, remove_all reports a failed removal there and does not throw out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class Harness {
public:
    Harness() {
        env_.home = home_.path();
        env_.settings.api_base_url = "http://127.0.0.1:9";  // nothing listens there
        env_.settings.relay_url = "http://127.0.0.1:9";
        env_.settings.website_url = "https://quillmere.example";
        env_.settings.download_url = "https://quillmere.example/download";
        env_.open = [this](const std::string& target) {
            std::lock_guard lock(mu_);
            opened_.push_back(target);
        };
        // Reads path_env and executable through this each time it is called, so a test can change
        // them between commands. With no system tool folders and an applications folder inside the
        // temporary home, the results do not hang on what the test machine has installed there.
        env_.machine = [this] {
            discovery::Context m;
            m.home = home_.path();
            m.path_env = path_env;
            m.system_tool_dirs = {};
            m.system_applications_dir = home_.path() / "no-applications";
            m.executable = executable;
            m.listing_runner = [](const auto&, const auto&, auto) { return std::optional<std::string>(); };
            return m;
        };
    }

    CommandEnv& env() { return env_; }
    const std::filesystem::path& home() const { return home_.path(); }
    std::shared_ptr<DesktopState>& state() { return state_; }

    // Waits for the command's answer. A name the dispatcher refuses is
    // rejected with the framework's own text for it.
    Answered call(const std::string& name, const std::string& args_json = "{}") {
        auto parsed = base::json::parse(args_json);
        EXPECT_TRUE(parsed.has_value()) << args_json;
        return call_body(name, parsed ? *parsed : base::json::Value());
    }

    Answered call_body(const std::string& name, std::variant<base::json::Value, std::vector<std::uint8_t>> body) {
        // The promise is shared with the settle callback, so an answer that comes after the wait
        // has given up still has somewhere to go.
        auto done = std::make_shared<std::promise<Answered>>();
        auto fut = done->get_future();
        auto once = std::make_shared<std::once_flag>();
        CommandCall c;
        c.name = name;
        c.body = std::move(body);
        c.settle = [done, once](bool ok, std::string text) {
            // A promise accepts one value and throws on a second; call_once keeps the first answer
            // and ignores later ones.
            std::call_once(*once, [&] { done->set_value({ok, std::move(text)}); });
        };
        c.emit = [this](std::string_view event, std::string payload) {
            std::lock_guard lock(mu_);
            emitted_.push_back({std::string(event), std::move(payload)});
        };
        // Each call gets its own copy of the environment, so a change made through env() applies
        // from the next call on.
        auto env = std::make_shared<const CommandEnv>(env_);
        if (!dispatch(env, state_, c)) return {false, webview::command_not_found(name)};
        if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return {};
        }
        return fut.get();
    }

    std::vector<Emitted> emitted(std::string_view event) const {
        std::lock_guard lock(mu_);
        std::vector<Emitted> out;
        for (const auto& e : emitted_) {
            if (e.event == event) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mu_);
        return opened_;
    }

    std::optional<std::string> path_env;
    std::optional<std::filesystem::path> executable;

private:
    // Declared first, so it exists before the constructor body uses its path and is destroyed
    // after the other members.
    TempHome home_;
    CommandEnv env_;
    std::shared_ptr<DesktopState> state_ = std::make_shared<DesktopState>();
    mutable std::mutex mu_;
    std::vector<Emitted> emitted_;
    std::vector<std::string> opened_;
};

inline base::json::Value parse_or_null(const std::string& text) {
    auto v = base::json::parse(text);
    return v ? *v : base::json::Value();
}

}  // namespace quillmere::desktop::testing
