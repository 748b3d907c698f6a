#include "companion/app.hpp"

namespace quillmere::companion {

// Stand-in until the room handle is on main.
RoomJoiner transport_room_joiner() {
    return [](JoinParams) -> asio::awaitable<base::Result<std::shared_ptr<RoomLink>>> {
        co_return base::fail("the room transport is not built yet");
    };
}

}  // namespace quillmere::companion
