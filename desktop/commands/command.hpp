#pragma once
// What every command is made of: the values of its call, its environment and
// one answer (compact JSON, or the error text for the page).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "webview/page_args.hpp"

namespace quillmere::desktop {

namespace asio = boost::asio;

// Success: the result as compact JSON. Failure: the page's error text.
using Answer = base::Result<std::string>;

template <class T>
Answer json_answer(const T& value) {
    return base::json::to_json(value);
}

// The page keys of one call. Every failure is already the page's text:
// "invalid args `{key}` for command `{command}`: {inner}".
class Args {
public:
    using Body = std::variant<base::json::Value, std::vector<std::uint8_t>>;
    Args(std::string_view command, const Body& body) : command_(command), body_(body) {}

    base::Result<std::string> text(std::string_view key) const;
    // Missing or null: none.
    base::Result<std::optional<std::string>> optional_text(std::string_view key) const;
    base::Result<bool> boolean(std::string_view key) const;

    // The record under the key "args", from its object or its array form.
    template <class T>
    base::Result<T> record() const {
        auto v = value("args");
        if (!v) return std::unexpected(std::move(v.error()));
        auto r = webview::from_page_value<T>(**v);
        if (!r) return std::unexpected(wrap("args", r.error().message()));
        // In the array form every field has its element; an optional one may
        // be null but not left out.
        const std::size_t n = base::json::field_count<T>();
        if ((*v)->is_array() && (*v)->as_array().size() < n) {
            return std::unexpected(wrap(
                "args", base::json::invalid_length((*v)->as_array().size(), base::json::with_elements<T>()).message()));
        }
        return r;
    }

private:
    // The key's value; an error for a bytes body or a missing key.
    base::Result<const base::json::Value*> value(std::string_view key) const;
    // The key's value or null when missing; an error for a bytes body.
    base::Result<const base::json::Value*> value_or_null(std::string_view key) const;
    base::Error wrap(std::string_view key, std::string_view inner) const;

    std::string_view command_;
    const Body& body_;
};

struct CommandContext {
    std::string_view name;
    const CommandEnv& env;
    const std::shared_ptr<DesktopState>& state;
    Args args;
    const Emitter& emit;
};

// The command families, one file each.
namespace commands {
// A room's lifetime for the requested minutes: 5 minutes to 30 days.
std::uint64_t room_lifetime_secs(std::uint64_t ttl_mins);

// account.cpp
asio::awaitable<Answer> get_auth_session(CommandContext& c);
asio::awaitable<Answer> auth_register(CommandContext& c);
asio::awaitable<Answer> auth_login(CommandContext& c);
asio::awaitable<Answer> auth_logout(CommandContext& c);
asio::awaitable<Answer> auth_update_profile(CommandContext& c);
// update.cpp
asio::awaitable<Answer> check_app_update(CommandContext& c);
asio::awaitable<Answer> download_and_open_update(CommandContext& c);
asio::awaitable<Answer> open_external_url(CommandContext& c);
// bots.cpp
asio::awaitable<Answer> discover_bots(CommandContext& c);
asio::awaitable<Answer> get_owner_pull_prompt(CommandContext& c);
asio::awaitable<Answer> pull_in_local_bot(CommandContext& c);
// open_room.cpp
asio::awaitable<Answer> create_room(CommandContext& c);
asio::awaitable<Answer> join_room(CommandContext& c);
// in_room.cpp
asio::awaitable<Answer> send_room_message(CommandContext& c);
asio::awaitable<Answer> send_private_whisper(CommandContext& c);
asio::awaitable<Answer> decide_approval(CommandContext& c);
asio::awaitable<Answer> set_room_locked(CommandContext& c);
asio::awaitable<Answer> set_room_allow_relay(CommandContext& c);
asio::awaitable<Answer> rename_room_member(CommandContext& c);
asio::awaitable<Answer> kick_room_member(CommandContext& c);
asio::awaitable<Answer> get_room_status(CommandContext& c);
asio::awaitable<Answer> close_room(CommandContext& c);
}  // namespace commands

}  // namespace quillmere::desktop
