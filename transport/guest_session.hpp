#pragma once
// The shared state of a joined room and its three tasks: the writer (the only
// task that writes to the host), the heartbeat and the reader (the only task
// that reads, mirroring the member list and raising the room events).
// Internal to the transport.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/async_rwlock.hpp"
#include "base/channel.hpp"
#include "guardrail/guardrail.hpp"
#include "p2p/endpoint.hpp"
#include "protocol/card.hpp"
#include "protocol/wire.hpp"
#include "transport/peer_queue.hpp"
#include "transport/room_common.hpp"
#include "transport/room_handle.hpp"
#include "transport/room_records.hpp"

namespace quillmere::transport {

struct GuestSessionInner {
    GuestSessionInner(protocol::InviteCard c, p2p::Endpoint ep, FrameSender tx, RoomSettings s)
        : card(std::move(c)), endpoint(std::move(ep)), outgoing(std::move(tx)), settings(std::move(s)) {}

    const protocol::InviteCard card;
    std::string member_id;
    std::optional<std::string> passcode;
    std::optional<std::string> issued_owner_token;
    std::optional<std::string> owner_id;
    p2p::Endpoint endpoint;
    // Every frame to the host; closed when the session ends, so that the
    // writer finishes the stream after what is queued.
    SenderSlot outgoing;
    base::BroadcastSender<RoomEvent> events = room_event_channel();
    base::AsyncRwLock<std::vector<protocol::MemberInfo>> members;
    std::int64_t expires_at = 0;
    AtomicStats stats;
    std::atomic<std::uint32_t> turns_used{0};
    std::uint32_t max_turns = 0;
    std::atomic<std::uint32_t> latency_ms{0};
    guardrail::LocalGuardrail guardrail;
    protocol::SenderRole role = protocol::SenderRole::Human;
    std::atomic<bool> room_locked{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> allow_relay{true};
    const RoomSettings settings;

    std::string member_name() const {
        std::shared_lock lock(name_mu_);
        return member_name_;
    }
    void set_member_name(std::string name) {
        std::unique_lock lock(name_mu_);
        member_name_ = std::move(name);
    }
    void raise(RoomEvent event) const { (void)events.send(event); }

    // Queues a frame to the host, waiting for room at most the stall limit.
    // False when the writer has ended, the session is closing or the host
    // has stopped reading.
    asio::awaitable<bool> send_to_host(protocol::WireFrame frame);
    // Puts a frame in only if there is room at once.
    void offer_to_host(const protocol::WireFrame& frame);

private:
    mutable std::shared_mutex name_mu_;
    std::string member_name_;
};

using GuestSession = std::shared_ptr<GuestSessionInner>;

asio::awaitable<void> run_guest_writer(GuestSession session, FrameReceiver queue, p2p::SendStream send);
asio::awaitable<void> run_guest_heartbeat(GuestSession session);
asio::awaitable<void> run_guest_reader(GuestSession session, p2p::RecvStream recv);

asio::awaitable<void> close_guest_session(GuestSession session, std::string reason);

}  // namespace quillmere::transport
