#pragma once
// The one application state: the rooms this desktop hosts or has joined, and
// the relay settings each was opened with. Each map sits behind its own async
// read-write lock, held for one map operation only (close_room alone keeps
// the rooms lock while its room closes); the two are never held together.
#include <map>
#include <optional>
#include <string>

#include "base/async_rwlock.hpp"
#include "transport/room_handle.hpp"

namespace quillmere::desktop {

namespace asio = boost::asio;

struct RoomRelay {
    // None when relaying is switched off for the room.
    std::optional<std::string> relay_url;
    // The HTTP service the room uses for the room directory.
    std::optional<std::string> directory_base_url;
    friend bool operator==(const RoomRelay&, const RoomRelay&) = default;
};

struct DesktopState {
    base::AsyncRwLock<std::map<std::string, transport::RoomHandle>> rooms;
    base::AsyncRwLock<std::map<std::string, RoomRelay>> room_relays;
};

inline constexpr std::string_view kRoomNotFound = "未找到活跃房间: {}";

// The shared look-up of the room commands: a copy of the handle, taken under
// the read lock; an id not there fails with the page's text.
asio::awaitable<base::Result<transport::RoomHandle>> find_room(DesktopState& state, const std::string& room_id);

}  // namespace quillmere::desktop
