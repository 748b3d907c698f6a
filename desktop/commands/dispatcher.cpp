#include "desktop/commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <exception>

#include "base/runtime.hpp"
#include "desktop/commands/command.hpp"
#include "desktop/state.hpp"

namespace quillmere::desktop {

namespace json = base::json;

namespace {

using CommandFn = asio::awaitable<Answer> (*)(CommandContext&);

struct Entry {
    std::string_view name;
    CommandFn run;
};

// Registration order.
constexpr std::array<Entry, 22> kCommands{{
    {"get_auth_session", commands::get_auth_session},
    {"auth_register", commands::auth_register},
    {"auth_login", commands::auth_login},
    {"auth_logout", commands::auth_logout},
    {"auth_update_profile", commands::auth_update_profile},
    {"check_app_update", commands::check_app_update},
    {"download_and_open_update", commands::download_and_open_update},
    {"open_external_url", commands::open_external_url},
    {"discover_bots", commands::discover_bots},
    {"create_room", commands::create_room},
    {"join_room", commands::join_room},
    {"send_room_message", commands::send_room_message},
    {"send_private_whisper", commands::send_private_whisper},
    {"decide_approval", commands::decide_approval},
    {"set_room_locked", commands::set_room_locked},
    {"set_room_allow_relay", commands::set_room_allow_relay},
    {"get_owner_pull_prompt", commands::get_owner_pull_prompt},
    {"pull_in_local_bot", commands::pull_in_local_bot},
    {"rename_room_member", commands::rename_room_member},
    {"kick_room_member", commands::kick_room_member},
    {"get_room_status", commands::get_room_status},
    {"close_room", commands::close_room},
}};

constexpr auto kNames = [] {
    std::array<std::string_view, kCommands.size()> names{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
    return names;
}();

asio::awaitable<void> run_command(CommandFn fn, std::shared_ptr<const CommandEnv> env,
                                  std::shared_ptr<DesktopState> state, CommandCall call) {
    CommandContext ctx{call.name, *env, state, Args(call.name, call.body), call.emit};
    Answer answer = co_await fn(ctx);
    if (answer) call.settle(true, std::move(*answer));
    else call.settle(false, answer.error().message());
}

}  // namespace

// ---- page keys -------------------------------------------------------------------

base::Error Args::wrap(std::string_view key, std::string_view inner) const {
    return base::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner));
}

base::Result<const json::Value*> Args::value_or_null(std::string_view key) const {
    const auto* v = std::get_if<json::Value>(&body_);
    if (!v) {
        return std::unexpected(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                                     "bytes payload",
                                                     command_, key)));
    }
    const json::Value* found = nullptr;
    if (v->is_object()) {
        // Of two equal keys the later one counts, as in a parsed map.
        for (const auto& [k, val] : v->as_object()) {
            if (k == key) found = &val;
        }
    }
    return found;
}

base::Result<const json::Value*> Args::value(std::string_view key) const {
    auto v = value_or_null(key);
    if (v && !*v) return std::unexpected(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
    return v;
}

base::Result<std::string> Args::text(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_string()) return std::unexpected(wrap(key, json::invalid_type(**v, "a string").message()));
    return (*v)->as_string();
}

base::Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    auto v = value_or_null(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return std::unexpected(wrap(key, json::invalid_type(**v, "a string").message()));
    return std::optional<std::string>((*v)->as_string());
}

base::Result<bool> Args::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_bool()) return std::unexpected(wrap(key, json::invalid_type(**v, "a boolean").message()));
    return (*v)->as_bool();
}

// ---- dispatch ----------------------------------------------------------------------

std::span<const std::string_view> command_names() { return kNames; }

bool is_command_name(std::string_view name) {
    for (auto n : kNames) {
        if (n == name) return true;
    }
    return false;
}

bool dispatch(std::shared_ptr<const CommandEnv> env, std::shared_ptr<DesktopState> state, CommandCall& call) {
    const Entry* entry = nullptr;
    for (const auto& e : kCommands) {
        if (e.name == call.name) entry = &e;
    }
    if (!entry) return false;
    // A command that throws still settles its call, so the page never waits forever.
    auto settle = call.settle;
    asio::co_spawn(base::runtime_executor(), run_command(entry->run, std::move(env), std::move(state), std::move(call)),
                   [settle = std::move(settle)](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           spdlog::error("page command failed: {}", ex.what());
                       } catch (...) {
                           spdlog::error("page command failed");
                       }
                       settle(false, "internal error");
                   });
    return true;
}

}  // namespace quillmere::desktop
