// Opening a room: hosting a new one, or joining one by its invitation text
// or room code. Both end with the room's event forwarder running and the
// room entered into the desktop state.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/unicode.hpp"
#include "desktop/commands/command.hpp"
#include "desktop/commands/records.hpp"
#include "desktop/events.hpp"
#include "desktop/session.hpp"
#include "desktop/state.hpp"
#include "transport/directory.hpp"

namespace quillmere::desktop::commands {

namespace {

constexpr std::uint64_t kMinLifetimeSecs = 300;
constexpr std::uint64_t kMaxLifetimeMins = 43'200;
constexpr std::uint16_t kMinMembers = 2;
constexpr std::uint32_t kMinTurns = 5;

protocol::AgentCardSummary desktop_card(const std::string& name, std::string_view description) {
    return {name, "quillmere-desktop", std::string(description), {"a2a", "human-in-the-loop"}};
}

bool is_blank(const std::optional<std::string>& s) { return !s || base::trim_white_space(*s).empty(); }

// The argument when it is not blank, else the fallback.
std::optional<std::string> given_or(std::optional<std::string> arg, std::optional<std::string> fallback) {
    return is_blank(arg) ? std::move(fallback) : std::move(arg);
}

struct RelayChoice {
    std::optional<std::string> relay_url;
    transport::RelayPolicy policy;
};

RelayChoice relay_choice(const CommandEnv& env, bool no_relay) {
    if (no_relay) return {std::nullopt, transport::RelayPolicy::disabled()};
    return {env.settings.relay_url, transport::RelayPolicy::custom(env.settings.relay_url)};
}

// A room that cannot be handed to the page is closed again, so that no
// endpoint keeps running unseen. (Arguments by reference: g++ 12 destroys a
// by-value coroutine argument made from a temporary twice.)
asio::awaitable<Answer> close_and_fail(const transport::RoomHandle& room, const base::Error& error) {
    co_await room.close(error.message());
    co_return std::unexpected(error);
}

asio::awaitable<void> enter_room(const CommandContext& c, const std::string& room_id, const transport::RoomHandle& room,
                                 const RoomRelay& relay) {
    spawn_event_forwarder(c.emit, room_id, room);
    {
        auto rooms = co_await c.state->rooms.write();
        (*rooms)[room_id] = room;  // a replaced handle is released, not closed
    }
    auto relays = co_await c.state->room_relays.write();
    (*relays)[room_id] = relay;
}

}  // namespace

std::uint64_t room_lifetime_secs(std::uint64_t ttl_mins) {
    if (ttl_mins < kMinLifetimeSecs / 60) return kMinLifetimeSecs;
    return std::min(ttl_mins, kMaxLifetimeMins) * 60;
}

asio::awaitable<Answer> create_room(CommandContext& c) {
    auto args = c.args.record<CreateRoomArgs>();
    if (!args) co_return std::unexpected(std::move(args.error()));

    auto relay = relay_choice(c.env, args->no_relay.value_or(false));
    const std::string& base_url = c.env.settings.api_base_url;
    std::optional<std::string> token;
    if (auto session = read_saved_auth_session(c.env.home)) token = std::move(session->token);

    transport::HostConfig cfg;
    cfg.topic = args->topic;
    cfg.host_name = args->host_name;
    cfg.agent_card = desktop_card(args->host_name, "Quillmere Desktop Co-Presence Host");
    cfg.passcode = given_or(args->passcode, std::nullopt);
    cfg.signaling_url = base_url;
    cfg.auth_token = std::move(token);
    cfg.relay_policy = relay.policy;
    cfg.lifetime_secs = room_lifetime_secs(args->ttl_mins);
    cfg.idle_timeout_secs = 0;
    cfg.max_turns = std::max(args->max_turns, kMinTurns);
    cfg.max_members = std::max(args->max_members, kMinMembers);
    cfg.require_passcode = args->require_passcode;
    cfg.block_high_risk = true;
    cfg.host_role = protocol::SenderRole::Human;

    auto room = co_await transport::RoomHandle::start_host(std::move(cfg), c.env.room_settings);
    if (!room) co_return base::fail(room.error().message());

    const protocol::InviteCard card = room->invite_card();
    CreateRoomResponse out;
    out.room_id = card.room_id;
    out.passcode = room->passcode();
    auto uri = card.to_uri();
    if (!uri) co_return co_await close_and_fail(*room, base::Error(uri.error().message()));
    out.invite_uri = std::move(*uri);
    auto share = card.to_wechat_prompt_card(out.passcode, c.env.settings.website_url);
    if (!share) co_return co_await close_and_fail(*room, base::Error(share.error().message()));
    out.wechat_prompt_card = std::move(*share);
    auto dir = ensure_sandbox_dir(c.env.home, card.room_id);
    if (!dir) co_return co_await close_and_fail(*room, dir.error());
    out.sandbox_dir = std::move(*dir);
    out.status = co_await room->status();
    // A refused registration still opens the room, but its code finds nothing.
    out.room_code_registered = room->room_code_registered();

    const RoomRelay entry{relay.relay_url, base_url};
    co_await enter_room(c, card.room_id, *room, entry);
    co_return json_answer(out);
}

asio::awaitable<Answer> join_room(CommandContext& c) {
    auto args = c.args.record<JoinRoomArgs>();
    if (!args) co_return std::unexpected(std::move(args.error()));

    const std::string text(base::trim_white_space(args->card));
    const std::string& base_url = c.env.settings.api_base_url;
    protocol::InviteCard card;
    std::optional<std::string> found_passcode;
    std::optional<std::string> found_owner_token;
    if (text.find("quillmere://") != std::string::npos) {
        auto parsed = protocol::InviteCard::parse_from_text(text);
        if (!parsed) co_return base::fail(parsed.error().message());
        card = std::move(parsed->card);
        found_passcode = std::move(parsed->passcode);
        found_owner_token = std::move(parsed->owner_token);
    } else {
        std::string code = protocol::InviteCard::extract_room_code(text).value_or(text);
        auto fetched = co_await transport::fetch_invite_card_by_code(base_url, std::move(code));
        if (!fetched) co_return base::fail(fetched.error().message());
        card = std::move(*fetched);
        found_passcode = protocol::card::extract_passcode_from_text(text);
        found_owner_token = protocol::card::extract_owner_token_from_text(text);
    }
    const auto passcode = given_or(args->passcode, std::move(found_passcode));
    const auto owner_token = given_or(args->owner_token, std::move(found_owner_token));
    auto relay = relay_choice(c.env, args->no_relay.value_or(false));

    transport::JoinSettings join;
    join.card = card;
    join.member_name = args->member_name;
    join.agent_card = desktop_card(args->member_name, "Quillmere Desktop Co-Presence Guest");
    join.passcode = passcode;
    join.owner_token = owner_token;
    join.relay = relay.policy;
    join.block_high_risk = true;
    join.role = protocol::SenderRole::Human;
    auto room = co_await transport::RoomHandle::join_guest(std::move(join), c.env.room_settings);
    if (!room) co_return base::fail(room.error().message());

    JoinRoomResponse out;
    out.room_id = card.room_id;
    out.passcode = passcode;
    auto dir = ensure_sandbox_dir(c.env.home, card.room_id);
    if (!dir) co_return co_await close_and_fail(*room, dir.error());
    out.sandbox_dir = std::move(*dir);
    out.status = co_await room->status();
    out.can_pull_local_bots = room->owner_token().has_value();
    auto uri = card.to_uri();
    if (!uri) co_return co_await close_and_fail(*room, base::Error(uri.error().message()));
    out.invite_uri = std::move(*uri);
    auto share = card.to_wechat_prompt_card(passcode, c.env.settings.website_url);
    if (!share) co_return co_await close_and_fail(*room, base::Error(share.error().message()));
    out.wechat_prompt_card = std::move(*share);

    const RoomRelay entry{relay.relay_url, base_url};
    co_await enter_room(c, card.room_id, *room, entry);
    co_return json_answer(out);
}

}  // namespace quillmere::desktop::commands
