#include "desktop/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <exception>

#include "base/runtime.hpp"

namespace quillmere::desktop {

namespace json = base::json;
namespace asio = boost::asio;

std::string room_event_payload(std::string_view room_id, const transport::RoomEvent& event) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("room_id");
    w.string(room_id);
    w.key("event");
    json::Codec<transport::RoomEvent>::write(w, event);
    w.end_object();
    return out;
}

namespace {

asio::awaitable<void> forward(Emitter emit, std::string room_id, base::BroadcastReceiver<transport::RoomEvent> rx) {
    while (true) {
        // What is already there is taken at once: one trip through the
        // executor per event lets a burst outrun the room's event buffer.
        auto ready = rx.try_receive();
        if (!ready) ready = co_await rx.receive();
        auto& next = *ready;
        if (!next) {
            if (next.error().kind == base::BroadcastError::Kind::Closed) co_return;
            // A room that went silent on the page for the rest of its life
            // would be worse than a gap.
            spdlog::warn("room {}: event forwarding fell behind, {} events lost", room_id, next.error().missed);
            continue;
        }
        try {
            emit(kRoomEventName, room_event_payload(room_id, *next));
        } catch (const std::exception& e) {
            // One event the page missed; the next ones still go.
            spdlog::warn("room {}: an event did not reach the page: {}", room_id, e.what());
        }
        if (next->get_if<transport::RoomEvent::RoomClosed>()) co_return;
    }
}

}  // namespace

void spawn_event_forwarder(Emitter emit, std::string room_id, const transport::RoomHandle& room) {
    spawn_event_forwarder(std::move(emit), std::move(room_id), room.subscribe_events());
}

void spawn_event_forwarder(Emitter emit, std::string room_id, base::BroadcastReceiver<transport::RoomEvent> events) {
    asio::co_spawn(base::runtime_executor(), forward(std::move(emit), std::move(room_id), std::move(events)),
                   asio::detached);
}

}  // namespace quillmere::desktop
