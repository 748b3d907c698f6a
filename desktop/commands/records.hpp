#pragma once
// The records page commands take under the key `args` (read from an object
// or an array, never written) and the records five commands answer with
// (written as compact JSON with every key, absent texts as null).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "discovery/records.hpp"
#include "protocol/wire.hpp"
#include "transport/room_records.hpp"

namespace quillmere::desktop {

// ---- arguments ----------------------------------------------------------------

struct CreateRoomArgs {
    std::string topic;
    std::string host_name;
    std::uint64_t ttl_mins = 0;
    std::uint16_t max_members = 0;
    std::uint32_t max_turns = 0;
    bool require_passcode = false;
    std::optional<std::string> passcode;
    std::optional<std::string> relay_url;      // accepted, not read
    std::optional<std::string> signaling_url;  // accepted, not read
    std::optional<bool> no_relay;
};

struct JoinRoomArgs {
    std::string card;
    std::string member_name;
    std::optional<std::string> passcode;
    std::optional<std::string> owner_token;
    std::optional<std::string> relay_url;      // accepted, not read
    std::optional<std::string> signaling_url;  // accepted, not read
    std::optional<bool> no_relay;
};

struct SendMessageArgs {
    std::string room_id;
    std::string content;
    std::optional<protocol::SenderRole> role;
    std::optional<protocol::QuotedMessage> reply_to;
    std::optional<bool> allow_redacted;
    std::optional<bool> bypass_guardrail;
};

struct SendWhisperArgs {
    std::string room_id;
    std::string content;
    std::optional<std::string> target_member_id;
};

struct DecideApprovalArgs {
    std::string room_id;
    std::string request_id;
    bool approved = false;
    std::string owner_note;
};

struct PullInBotArgs {
    std::string room_id;
    std::string bot_id;
    std::optional<std::string> project_dir;
    std::optional<std::string> session_id;
};

struct AuthRegisterArgs {
    std::optional<std::string> signaling_url;  // accepted, not read
    std::string email;
    std::string password;
    std::optional<std::string> display_name;
};

struct AuthLoginArgs {
    std::optional<std::string> signaling_url;  // accepted, not read
    std::string email;
    std::string password;
};

// ---- results ------------------------------------------------------------------

struct CreateRoomResponse {
    std::string room_id;
    std::optional<std::string> passcode;
    std::string invite_uri;
    std::string wechat_prompt_card;
    std::string sandbox_dir;
    transport::RoomStatus status;
    // Whether the room directory took the card, so that the room code finds the room.
    bool room_code_registered = false;
};

struct JoinRoomResponse {
    std::string room_id;
    std::optional<std::string> passcode;
    std::string invite_uri;
    std::string wechat_prompt_card;
    bool can_pull_local_bots = false;
    std::string sandbox_dir;
    transport::RoomStatus status;
};

struct DiscoveryResponse {
    std::vector<discovery::DiscoveredBot> bots;
    std::vector<discovery::LocalProjectInfo> recent_projects;
    std::vector<discovery::CodexSessionInfo> recent_codex_sessions;
    std::string mcp_config_json;
    std::optional<std::string> default_relay_url;
    std::optional<std::string> default_signaling_url;
};

struct PullBotStartResponse {
    std::string pull_id;
    std::string bot_name;
    std::string message;
};

struct AppUpdateCheckResponse {
    std::string current_version;
    std::string latest_version;
    std::string min_supported_version;
    bool update_available = false;
    bool force_update = false;
    std::string release_notes;
    std::string download_url;
};

}  // namespace quillmere::desktop

namespace quillmere::base::json {

template <>
struct Record<desktop::CreateRoomArgs> {
    using T = desktop::CreateRoomArgs;
    QM_RECORD(CreateRoomArgs);
    static constexpr auto fields = std::tuple{
        field("topic", &T::topic),
        field("host_name", &T::host_name),
        field("ttl_mins", &T::ttl_mins),
        field("max_members", &T::max_members),
        field("max_turns", &T::max_turns),
        field("require_passcode", &T::require_passcode),
        field("passcode", &T::passcode, In::Optional),
        field("relay_url", &T::relay_url, In::Optional),
        field("signaling_url", &T::signaling_url, In::Optional),
        field("no_relay", &T::no_relay, In::Optional),
    };
};

template <>
struct Record<desktop::JoinRoomArgs> {
    using T = desktop::JoinRoomArgs;
    QM_RECORD(JoinRoomArgs);
    static constexpr auto fields = std::tuple{
        field("card", &T::card),
        field("member_name", &T::member_name),
        field("passcode", &T::passcode, In::Optional),
        field("owner_token", &T::owner_token, In::Optional),
        field("relay_url", &T::relay_url, In::Optional),
        field("signaling_url", &T::signaling_url, In::Optional),
        field("no_relay", &T::no_relay, In::Optional),
    };
};

template <>
struct Record<desktop::SendMessageArgs> {
    using T = desktop::SendMessageArgs;
    QM_RECORD(SendMessageArgs);
    static constexpr auto fields = std::tuple{
        field("room_id", &T::room_id),
        field("content", &T::content),
        field("role", &T::role, In::Optional),
        field("reply_to", &T::reply_to, In::Optional),
        field("allow_redacted", &T::allow_redacted, In::Optional),
        field("bypass_guardrail", &T::bypass_guardrail, In::Optional),
    };
};

template <>
struct Record<desktop::SendWhisperArgs> {
    using T = desktop::SendWhisperArgs;
    QM_RECORD(SendWhisperArgs);
    static constexpr auto fields = std::tuple{
        field("room_id", &T::room_id),
        field("content", &T::content),
        field("target_member_id", &T::target_member_id, In::Optional),
    };
};

template <>
struct Record<desktop::DecideApprovalArgs> {
    using T = desktop::DecideApprovalArgs;
    QM_RECORD(DecideApprovalArgs);
    static constexpr auto fields = std::tuple{
        field("room_id", &T::room_id),
        field("request_id", &T::request_id),
        field("approved", &T::approved),
        field("owner_note", &T::owner_note),
    };
};

template <>
struct Record<desktop::PullInBotArgs> {
    using T = desktop::PullInBotArgs;
    QM_RECORD(PullInBotArgs);
    static constexpr auto fields = std::tuple{
        field("room_id", &T::room_id),
        field("bot_id", &T::bot_id),
        field("project_dir", &T::project_dir, In::Optional),
        field("session_id", &T::session_id, In::Optional),
    };
};

template <>
struct Record<desktop::AuthRegisterArgs> {
    using T = desktop::AuthRegisterArgs;
    QM_RECORD(AuthRegisterArgs);
    static constexpr auto fields = std::tuple{
        field("signaling_url", &T::signaling_url, In::Optional),
        field("email", &T::email),
        field("password", &T::password),
        field("display_name", &T::display_name, In::Optional),
    };
};

template <>
struct Record<desktop::AuthLoginArgs> {
    using T = desktop::AuthLoginArgs;
    QM_RECORD(AuthLoginArgs);
    static constexpr auto fields = std::tuple{
        field("signaling_url", &T::signaling_url, In::Optional),
        field("email", &T::email),
        field("password", &T::password),
    };
};

template <>
struct Record<desktop::CreateRoomResponse> {
    using T = desktop::CreateRoomResponse;
    QM_RECORD(CreateRoomResponse);
    static constexpr auto fields = std::tuple{
        field("room_id", &T::room_id),
        field("passcode", &T::passcode, In::Optional, Out::NullIfAbsent),
        field("invite_uri", &T::invite_uri),
        field("wechat_prompt_card", &T::wechat_prompt_card),
        field("sandbox_dir", &T::sandbox_dir),
        field("status", &T::status),
        field("room_code_registered", &T::room_code_registered),
    };
};

template <>
struct Record<desktop::JoinRoomResponse> {
    using T = desktop::JoinRoomResponse;
    QM_RECORD(JoinRoomResponse);
    static constexpr auto fields = std::tuple{
        field("room_id", &T::room_id),
        field("passcode", &T::passcode, In::Optional, Out::NullIfAbsent),
        field("invite_uri", &T::invite_uri),
        field("wechat_prompt_card", &T::wechat_prompt_card),
        field("can_pull_local_bots", &T::can_pull_local_bots),
        field("sandbox_dir", &T::sandbox_dir),
        field("status", &T::status),
    };
};

template <>
struct Record<desktop::DiscoveryResponse> {
    using T = desktop::DiscoveryResponse;
    QM_RECORD(DiscoveryResponse);
    static constexpr auto fields = std::tuple{
        field("bots", &T::bots),
        field("recent_projects", &T::recent_projects),
        field("recent_codex_sessions", &T::recent_codex_sessions),
        field("mcp_config_json", &T::mcp_config_json),
        field("default_relay_url", &T::default_relay_url, In::Optional, Out::NullIfAbsent),
        field("default_signaling_url", &T::default_signaling_url, In::Optional, Out::NullIfAbsent),
    };
};

template <>
struct Record<desktop::PullBotStartResponse> {
    using T = desktop::PullBotStartResponse;
    QM_RECORD(PullBotStartResponse);
    static constexpr auto fields = std::tuple{
        field("pull_id", &T::pull_id),
        field("bot_name", &T::bot_name),
        field("message", &T::message),
    };
};

template <>
struct Record<desktop::AppUpdateCheckResponse> {
    using T = desktop::AppUpdateCheckResponse;
    QM_RECORD(AppUpdateCheckResponse);
    static constexpr auto fields = std::tuple{
        field("current_version", &T::current_version),
        field("latest_version", &T::latest_version),
        field("min_supported_version", &T::min_supported_version),
        field("update_available", &T::update_available),
        field("force_update", &T::force_update),
        field("release_notes", &T::release_notes),
        field("download_url", &T::download_url),
    };
};

}  // namespace quillmere::base::json
