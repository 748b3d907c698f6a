#pragma once
// What a hosted room starts from, and the identifiers a hosted room hands out.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/wire.hpp"

namespace quillmere::transport {

// How a room's endpoint uses relay servers.
struct RelayPolicy {
    // The endpoint package's own relay list.
    struct Default {};
    // Exactly this one relay server.
    struct Custom {
        std::string url;
    };
    // No relay server (one can still be added while the room runs).
    struct Disabled {};

    std::variant<Default, Custom, Disabled> kind;

    static RelayPolicy standard() { return {Default{}}; }
    static RelayPolicy custom(std::string url) { return {Custom{std::move(url)}}; }
    static RelayPolicy disabled() { return {Disabled{}}; }
    bool is_disabled() const { return std::holds_alternative<Disabled>(kind); }
};

// The settings a hosted room starts from; the room start consumes it.
struct HostConfig {
    std::string topic;
    std::string host_name;
    protocol::AgentCardSummary agent_card;
    std::optional<std::string> passcode;
    // Base URL of the room directory; written into the card.
    std::optional<std::string> signaling_url;
    // Bearer token for registering the card.
    std::optional<std::string> auth_token;
    RelayPolicy relay_policy;
    std::uint64_t lifetime_secs = 0;
    // 0: no idle rule.
    std::uint64_t idle_timeout_secs = 0;
    std::uint32_t max_turns = 0;
    // The host included.
    std::uint16_t max_members = 0;
    bool require_passcode = false;
    bool block_high_risk = true;
    protocol::SenderRole host_role = protocol::SenderRole::Human;
};

// Identifiers are cut from the 32 hex digits of a fresh random UUID v4.
// A fresh id of the room-id form.
std::string generate_room_id();
// "own_" + 32 hex.
std::string generate_owner_token();
// "m-host-" + 6 hex.
std::string generate_host_member_id();
// "m-" + 8 hex.
std::string generate_member_id();

}  // namespace quillmere::transport
