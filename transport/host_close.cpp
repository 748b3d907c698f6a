// Closing a hosted room, once: every member is told, the page, the directory;
// then the endpoint closes.
#include "base/clock.hpp"
#include "transport/directory.hpp"
#include "transport/host_room.hpp"

namespace quillmere::transport {

bool HostRoomInner::begin_close(std::string reason) {
    std::lock_guard lock(close_mu_);
    if (closed.load()) return false;
    close_reason_ = std::move(reason);
    closed.store(true);
    return true;
}

std::string HostRoomInner::close_reason() const {
    std::lock_guard lock(close_mu_);
    return close_reason_;
}

void HostRoomInner::raise_closed(std::string reason) const {
    std::lock_guard lock(event_order_);
    raise(RoomEvent::RoomClosed{std::move(reason)});
}

bool HostRoomInner::raise_while_open(RoomEvent event) const {
    // `closed` is set before the close takes this lock to raise its event:
    // an admission that finds it clear here raises before "room_closed".
    std::lock_guard lock(event_order_);
    if (closed.load()) return false;
    raise(std::move(event));
    return true;
}

void tell_closed(const PeerLink& peer, const OutFrame& goodbye) {
    if (!peer.conn->told_closed.exchange(true)) (void)peer.queue.force_send(goodbye);
}

asio::awaitable<void> close_host_room(HostRoom room, std::string reason) {
    if (!room->begin_close(reason)) co_return;
    // Goodbyes never wait for room: a member that stopped reading does not
    // hold up the close (the endpoint's close ends its connection anyway). A
    // member admitted after this copy of the peers is told by its admission.
    const protocol::WireFrame bye = protocol::RoomClosed{reason};
    if (auto out = encode_out(bye)) {
        auto peers = co_await snapshot_peers(room);
        for (const auto& p : peers) tell_closed(p, out);
    }
    room->raise_closed(std::move(reason));
    if (room->signaling_url) co_await delete_room_on_signaling(*room->signaling_url, room->room_id());
    co_await sleep_for(room->settings.timings.goodbye_pause);
    co_await room->endpoint.close();
}

}  // namespace quillmere::transport
