// The commands on an open room: each looks the room up in the desktop state,
// works on its own copy of the handle and answers with the room's result.
#include <fmt/format.h>

#include "desktop/commands/command.hpp"
#include "desktop/commands/records.hpp"
#include "desktop/state.hpp"

namespace quillmere::desktop::commands {

namespace json = base::json;

namespace {

constexpr std::string_view kDefaultCloseReason = "用户主动结束会议并销毁密钥";

asio::awaitable<Answer> status_answer(const transport::RoomHandle& room) {
    co_return json_answer(co_await room.status());
}

}  // namespace

asio::awaitable<Answer> send_room_message(CommandContext& c) {
    auto args = c.args.record<SendMessageArgs>();
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto room = co_await find_room(*c.state, args->room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    auto outcome = co_await room->send_message(std::move(args->content), args->role, std::move(args->reply_to),
                                               args->allow_redacted.value_or(false),
                                               args->bypass_guardrail.value_or(false));
    if (!outcome) co_return base::fail(outcome.error().message());
    co_return json_answer(*outcome);
}

asio::awaitable<Answer> send_private_whisper(CommandContext& c) {
    auto args = c.args.record<SendWhisperArgs>();
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto room = co_await find_room(*c.state, args->room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    auto count = co_await room->send_private_whisper(std::move(args->content), std::move(args->target_member_id));
    if (!count) co_return base::fail(count.error().message());
    co_return json_answer(*count);
}

asio::awaitable<Answer> decide_approval(CommandContext& c) {
    auto args = c.args.record<DecideApprovalArgs>();
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto room = co_await find_room(*c.state, args->room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    auto decision = co_await room->decide_approval(std::move(args->request_id), args->approved,
                                                   std::move(args->owner_note));
    if (!decision) co_return base::fail(decision.error().message());
    co_return json_answer(*decision);
}

asio::awaitable<Answer> set_room_locked(CommandContext& c) {
    auto room_id = c.args.text("roomId");
    if (!room_id) co_return std::unexpected(std::move(room_id.error()));
    auto locked = c.args.boolean("locked");
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    auto room = co_await find_room(*c.state, *room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    if (auto s = co_await room->set_manual_lock(*locked); !s) co_return base::fail(s.error().message());
    co_return json_answer(*locked);
}

asio::awaitable<Answer> set_room_allow_relay(CommandContext& c) {
    auto room_id = c.args.text("roomId");
    if (!room_id) co_return std::unexpected(std::move(room_id.error()));
    auto allow = c.args.boolean("allowRelay");
    if (!allow) co_return std::unexpected(std::move(allow.error()));
    auto room = co_await find_room(*c.state, *room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    const std::string& relay_url = c.env.settings.relay_url;
    std::optional<std::string> preferred = relay_url;
    if (auto s = co_await room->set_allow_relay(*allow, std::move(preferred)); !s) {
        co_return base::fail(s.error().message());
    }
    {
        auto relays = co_await c.state->room_relays.write();
        auto it = relays->find(*room_id);
        std::optional<std::string> now = *allow ? std::optional<std::string>(relay_url) : std::nullopt;
        if (it != relays->end()) it->second.relay_url = std::move(now);
        else relays->emplace(*room_id, RoomRelay{std::move(now), c.env.settings.api_base_url});
    }
    co_return co_await status_answer(*room);
}

asio::awaitable<Answer> rename_room_member(CommandContext& c) {
    auto room_id = c.args.text("roomId");
    if (!room_id) co_return std::unexpected(std::move(room_id.error()));
    auto member_id = c.args.text("memberId");
    if (!member_id) co_return std::unexpected(std::move(member_id.error()));
    auto new_name = c.args.text("newName");
    if (!new_name) co_return std::unexpected(std::move(new_name.error()));
    auto room = co_await find_room(*c.state, *room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    if (auto s = co_await room->rename_member(std::move(*member_id), std::move(*new_name)); !s) {
        co_return base::fail(s.error().message());
    }
    co_return co_await status_answer(*room);
}

asio::awaitable<Answer> kick_room_member(CommandContext& c) {
    auto room_id = c.args.text("roomId");
    if (!room_id) co_return std::unexpected(std::move(room_id.error()));
    auto member_id = c.args.text("memberId");
    if (!member_id) co_return std::unexpected(std::move(member_id.error()));
    auto reason = c.args.optional_text("reason");
    if (!reason) co_return std::unexpected(std::move(reason.error()));
    auto room = co_await find_room(*c.state, *room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    if (auto s = co_await room->kick_member(std::move(*member_id), std::move(*reason)); !s) {
        co_return base::fail(s.error().message());
    }
    co_return co_await status_answer(*room);
}

asio::awaitable<Answer> get_room_status(CommandContext& c) {
    auto room_id = c.args.text("roomId");
    if (!room_id) co_return std::unexpected(std::move(room_id.error()));
    auto room = co_await find_room(*c.state, *room_id);
    if (!room) co_return std::unexpected(std::move(room.error()));
    co_return co_await status_answer(*room);
}

asio::awaitable<Answer> close_room(CommandContext& c) {
    auto room_id = c.args.text("roomId");
    if (!room_id) co_return std::unexpected(std::move(room_id.error()));
    auto reason = c.args.optional_text("reason");
    if (!reason) co_return std::unexpected(std::move(reason.error()));
    {
        auto relays = co_await c.state->room_relays.write();
        relays->erase(*room_id);
    }
    // The rooms lock stays taken until the room has closed, so no command
    // meets the room half closed.
    auto rooms = co_await c.state->rooms.write();
    auto node = rooms->extract(*room_id);
    if (node.empty()) co_return "false";
    std::string why = *reason ? std::move(**reason) : std::string(kDefaultCloseReason);
    co_await node.mapped().close(std::move(why));
    co_return "true";
}

}  // namespace quillmere::desktop::commands
