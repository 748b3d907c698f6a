#pragma once
// The invitation to one room: its record and JSON, the quillmere:// URI, its
// recovery from pasted text, and the prompt texts made from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "protocol/room_id.hpp"

namespace quillmere::protocol {

// Base URL of the web site that serves the skill document, no trailing slash.
// A deployment setting; the desktop passes its own value to the prompt texts.
inline constexpr std::string_view kDefaultWebSiteBase = "https://quillmere.example";

// Message of a card whose room id does not have the form of one.
inline constexpr std::string_view kInvalidRoomIdMessage = "卡片中的房间号格式无效";

struct ParsedInvite;

struct InviteCard {
    std::uint8_t version = 1;
    std::string room_id;
    std::string topic;
    std::string host_name;
    std::string host_endpoint_id;
    std::vector<std::string> direct_addrs;
    std::optional<std::string> relay_url;
    std::optional<std::string> signaling_url;
    std::int64_t expires_at = 0;
    bool require_passcode = false;
    std::uint16_t max_members = 0;
    std::uint32_t max_turns = 0;

    friend bool operator==(const InviteCard&, const InviteCard&) = default;

    // "quillmere://join?d=" and the compact JSON in unpadded URL-safe Base64.
    base::Result<std::string> to_uri() const;
    // Now (whole Unix seconds) at or past expires_at.
    bool is_expired() const;

    // Card, passcode and owner token from pasted text holding a quillmere:// URI.
    static base::Result<ParsedInvite> parse_from_text(std::string_view text);

    static std::optional<std::string> extract_passcode(std::string_view text);
    static std::optional<std::string> extract_owner_token(std::string_view text);
    // Room code after a marker, else a code-shaped word, else the whole text.
    static std::optional<std::string> extract_room_code(std::string_view text);

    // The shareable invitation text.
    base::Result<std::string> to_wechat_prompt_card(const std::optional<std::string>& passcode,
                                                    std::string_view web_site_base = kDefaultWebSiteBase) const;
    // The instruction that makes a local agent join as the owner's agent.
    base::Result<std::string> to_owner_local_prompt(const std::optional<std::string>& passcode,
                                                    std::string_view owner_token, std::string_view member_name,
                                                    std::string_view web_site_base = kDefaultWebSiteBase) const;
};

struct ParsedInvite {
    InviteCard card;
    std::optional<std::string> passcode;
    std::optional<std::string> owner_token;
};

namespace card {
std::optional<std::string> extract_passcode_from_text(std::string_view text);
std::optional<std::string> extract_owner_token_from_text(std::string_view text);
}  // namespace card

}  // namespace quillmere::protocol

namespace quillmere::base::json {

template <>
struct Record<protocol::InviteCard> {
    using C = protocol::InviteCard;
    QM_RECORD(InviteCard);
    static constexpr auto fields = std::tuple{
        field("version", &C::version),
        field("room_id", &C::room_id),
        field("topic", &C::topic),
        field("host_name", &C::host_name),
        field("host_endpoint_id", &C::host_endpoint_id),
        field("direct_addrs", &C::direct_addrs, In::Default, Out::IfNotEmpty),
        field("relay_url", &C::relay_url, In::Optional, Out::IfPresent),
        field("signaling_url", &C::signaling_url, In::Optional, Out::IfPresent),
        field("expires_at", &C::expires_at),
        field("require_passcode", &C::require_passcode),
        field("max_members", &C::max_members),
        field("max_turns", &C::max_turns),
    };
    // Every card read (URI, pasted text, room directory, page) passes here:
    // its room id later names a folder and a URL segment.
    static Status check(const C& card);
};

}  // namespace quillmere::base::json
