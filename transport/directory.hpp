#pragma once
// Client of the HTTP service's room directory: a host registers its card,
// locks and deletes its room there; a guest looks a room code up. Only the
// look-up reports errors; the host's three requests never fail their callers.
#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "protocol/card.hpp"
#include "transport/room_records.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kRegisterTimeout{5};
inline constexpr std::chrono::seconds kLookupTimeout{8};
inline constexpr std::chrono::seconds kLockTimeout{3};
inline constexpr std::chrono::seconds kDeleteTimeout{3};

// Logged (at warning level, without the cause) by the room start when the
// registration failed.
inline constexpr std::string_view kRegisterFailedWarning = "注册云端信令卡片失败，但 P2P 离线卡片仍可直接直连使用";

// The directory's answer to a look-up.
struct RoomRec {
    protocol::InviteCard card;
    bool locked = false;
};

// The base URL without its trailing slashes.
std::string_view directory_base(std::string_view base_url);
// Trimmed, lower case, with the room-id prefix in front unless it already has it.
std::string normalize_room_code(std::string_view code);

// POST {base}/v1/rooms with the card; on a 2xx answer adds the body's size to
// the counters' cloud signaling bytes. `stats` must outlive the call.
asio::awaitable<base::Status> register_room_with_signaling(std::string base_url, protocol::InviteCard card,
                                                           std::optional<std::string> auth_token,
                                                           AtomicStats& stats);

// GET {base}/v1/rooms/{code}: the card of the room, or an error whose message
// is the text for the page.
asio::awaitable<base::Result<protocol::InviteCard>> fetch_invite_card_by_code(std::string base_url,
                                                                              std::string code);

// POST {base}/v1/rooms/{room_id}/lock; the outcome is ignored.
asio::awaitable<void> lock_room_on_signaling(std::string base_url, std::string room_id);
// DELETE {base}/v1/rooms/{room_id}; the outcome is ignored.
asio::awaitable<void> delete_room_on_signaling(std::string base_url, std::string room_id);

}  // namespace quillmere::transport

namespace quillmere::base::json {

template <>
struct Record<transport::RoomRec> {
    QM_RECORD(RoomRec);
    static constexpr auto fields = std::tuple{
        field("card", &transport::RoomRec::card),
        field("locked", &transport::RoomRec::locked),
    };
};

}  // namespace quillmere::base::json
