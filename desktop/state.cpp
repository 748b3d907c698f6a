/*
 * Looks a room up by its exact id and returns a copy of the handle, so that callers use the room
 * after the map's lock is released.
 */
#include "desktop/state.hpp"

#include <fmt/format.h>

namespace quillmere::desktop {

asio::awaitable<base::Result<transport::RoomHandle>> find_room(DesktopState& state, const std::string& room_id) {
    auto rooms = co_await state.rooms.read();
    auto it = rooms->find(room_id);
    if (it == rooms->end()) co_return base::fail(fmt::format(fmt::runtime(kRoomNotFound), room_id));
    transport::RoomHandle copy = it->second;
    co_return copy;
}

}  // namespace quillmere::desktop
