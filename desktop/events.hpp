#pragma once
// Room events to the page: one forwarder task per open room emits each event
// of the room as "room-event" with the room's id.
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "transport/room_handle.hpp"
#include "transport/room_records.hpp"

namespace quillmere::desktop {

inline constexpr std::string_view kRoomEventName = "room-event";

// {"room_id":...,"event":{...}} in compact JSON.
std::string room_event_payload(std::string_view room_id, const transport::RoomEvent& event);

// Subscribes to the room's events now (nothing raised earlier reaches the
// page) and forwards them from a detached task until the room's
// "room_closed" event or the end of its channel. The task holds no handle,
// so it does not keep the room alive. A forwarder that fell behind logs how
// many events were lost and goes on.
void spawn_event_forwarder(Emitter emit, std::string room_id, const transport::RoomHandle& room);
// The same on a receiver taken already. An emit that throws costs that one
// event only.
void spawn_event_forwarder(Emitter emit, std::string room_id, base::BroadcastReceiver<transport::RoomEvent> events);

}  // namespace quillmere::desktop
