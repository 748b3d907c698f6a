// Closing a hosted room, once: every member is told, the page, the directory;
// then the endpoint closes.
#include "base/clock.hpp"
#include "transport/directory.hpp"
#include "transport/host_room.hpp"

namespace quillmere::transport {

asio::awaitable<void> close_host_room(HostRoom room, std::string reason) {
    if (room->closed.exchange(true)) co_return;
    const protocol::WireFrame bye = protocol::RoomClosed{reason};
    if (auto out = encode_out(bye)) {
        auto peers = co_await snapshot_peers(room);
        // All goodbyes together wait at most the close limit: a member that
        // stopped reading does not hold up the close (the endpoint's close
        // ends its connection anyway).
        const auto deadline = SteadyClock::now() + room->settings.timings.close_queue_limit;
        for (auto& p : peers) (void)co_await queue_until(p.queue, out, deadline);
    }
    room->raise(RoomEvent::RoomClosed{std::move(reason)});
    if (room->signaling_url) co_await delete_room_on_signaling(*room->signaling_url, room->room_id());
    co_await sleep_for(room->settings.timings.goodbye_pause);
    co_await room->endpoint.close();
}

}  // namespace quillmere::transport
