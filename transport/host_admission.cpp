// The host's side of the join handshake: challenge, one join request, the
// checks in their order, then admission or refusal; and each member's writer.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "protocol/auth.hpp"
#include "transport/directory.hpp"
#include "transport/host_room.hpp"
#include "transport/room_texts.hpp"

namespace quillmere::transport {

namespace auth = protocol::auth;
using protocol::WireFrame;

namespace {

// Nothing a stranger sends before its admission may be larger.
constexpr std::uint32_t kMaxJoinRequestPayload = 64 * 1024;

asio::awaitable<void> reject_peer(HostRoom room, p2p::SendStream& send, std::string reason) {
    protocol::JoinDecision refusal;
    refusal.accepted = false;
    refusal.reason = std::move(reason);
    refusal.room_locked = true;
    refusal.turns_used = room->turns_used.load();
    refusal.max_turns = room->card.max_turns;
    const WireFrame frame = std::move(refusal);
    auto wrote = co_await write_frame(send, frame);
    if (!wrote) co_return;
    room->stats.add_sent(*wrote);
    (void)co_await send.finish();
}

// Closes a connection whose join request has not come within the limit. It
// holds only a weak share, so an answered connection is not kept alive.
asio::awaitable<void> drop_if_silent(std::weak_ptr<p2p::Connection> waiting, std::chrono::milliseconds limit) {
    co_await sleep_for(limit);
    if (auto conn = waiting.lock()) co_await conn->close(0, "no join request");
}

// The owner whose token the proof was made with, if any.
asio::awaitable<std::optional<std::string>> find_owner(HostRoom room, const std::string& proof,
                                                       const std::string& guest_id, const std::string& nonce) {
    auto owners = co_await room->owners.read();
    for (const auto& [member_id, token] : *owners) {
        if (auth::verify_passcode_proof(token, room->room_id(), room->card.host_endpoint_id, guest_id, nonce, proof))
            co_return member_id;
    }
    co_return std::nullopt;
}

asio::awaitable<void> remove_admitted(HostRoom room, std::string member_id, bool issued_token) {
    {
        auto members = co_await room->members.write();
        std::erase_if(*members, [&](auto& m) { return m.member_id == member_id; });
    }
    {
        auto peers = co_await room->peers.write();
        peers->erase(member_id);
    }
    if (issued_token) {
        auto owners = co_await room->owners.write();
        std::erase_if(*owners, [&](auto& entry) { return entry.first == member_id; });
    }
}

}  // namespace

asio::awaitable<base::Status> handle_host_peer(HostRoom room, p2p::Connection connection, AdmissionSlot slot) {
    const std::string guest_id = connection.remote_id().to_string();
    auto bi = co_await connection.open_bi();
    if (!bi) co_return std::unexpected(std::move(bi.error()));
    p2p::SendStream send = std::move(bi->first);
    p2p::RecvStream recv = std::move(bi->second);
    const std::string nonce = auth::generate_nonce_hex();

    std::size_t current = 0;
    {
        auto members = co_await room->members.read();
        current = members->size();
    }
    const WireFrame challenge = protocol::Challenge{nonce,
                                                    room->card.room_id,
                                                    room->card.topic,
                                                    room->passcode.has_value(),
                                                    room->card.max_members,
                                                    static_cast<std::uint16_t>(current),
                                                    room->expires_at};
    auto wrote = co_await write_frame(send, challenge);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    room->stats.add_sent(*wrote);

    // The join request: within the time limit and the size limit.
    auto waiting = std::make_shared<p2p::Connection>(connection);
    spawn_detached(drop_if_silent(waiting, room->settings.timings.join_request_limit));
    auto read = co_await read_frame(recv, kMaxJoinRequestPayload);
    waiting.reset();
    if (!read && is_invalid_frame_length(read.error())) {
        co_await reject_peer(room, send, std::string(texts::kBadHandshakeFrame));
        co_return base::Status{};
    }
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return base::fail(std::string(texts::kDisconnectedDuringJoin));
    room->stats.add_received((*read)->wire_size);

    const auto* request = (*read)->frame.get_if<protocol::JoinRequest>();
    if (!request) {
        co_await reject_peer(room, send, std::string(texts::kBadHandshakeFrame));
        co_return base::Status{};
    }
    if (room->closed.load() || room->card.is_expired()) {
        co_await reject_peer(room, send, std::string(texts::kRoomEndedOrExpired));
        co_return base::Status{};
    }

    std::optional<std::string> owner_id;
    if (request->owner_token_proof_hex) {
        owner_id = co_await find_owner(room, *request->owner_token_proof_hex, guest_id, nonce);
    }
    const bool owner_bound = owner_id.has_value();

    if (!owner_bound && room->passcode) {
        const bool ok = request->passcode_proof_hex &&
                        auth::verify_passcode_proof(*room->passcode, room->room_id(), room->card.host_endpoint_id,
                                                    guest_id, nonce, *request->passcode_proof_hex);
        if (!ok) {
            const std::uint32_t failures = room->failed_passcodes.fetch_add(1) + 1;
            co_await reject_peer(room, send, std::string(texts::kWrongPasscode));
            if (failures >= 3) co_await close_host_room(room, std::string(texts::kClosePasscodeAttempts));
            co_return base::Status{};
        }
        room->failed_passcodes.store(0);
    }

    // Admission.
    std::optional<std::string> owner_name;
    if (owner_id) {
        auto members = co_await room->members.read();
        auto it = std::find_if(members->begin(), members->end(), [&](auto& m) { return m.member_id == *owner_id; });
        if (it != members->end()) owner_name = it->name;
    }
    const std::string member_id = generate_member_id();
    // Issued only to a person who is not bound to an owner, and stored only
    // once the peer is admitted.
    std::optional<std::string> issued_token;
    if (request->role == protocol::SenderRole::Human && !owner_bound) issued_token = generate_owner_token();

    protocol::MemberInfo record;
    record.member_id = member_id;
    record.endpoint_id = guest_id;
    record.name = request->member_name;
    record.role = request->role;
    record.agent_card = request->agent_card;
    record.is_host = false;
    record.owner_id = owner_id;
    record.owner_name = owner_name;
    record.listening = true;

    std::vector<protocol::MemberInfo> snapshot;
    bool locked = false;
    std::optional<std::string> refusal;
    {
        auto members = co_await room->members.write();
        if (!owner_bound && room->manual_lock.load()) {
            refusal = std::string(texts::kManuallyLocked);
        } else if (members->size() >= room->card.max_members) {
            refusal = fmt::format(fmt::runtime(texts::kRoomFull), members->size(), room->card.max_members);
        } else {
            members->push_back(record);
            locked = room->locked_with(members->size());
            snapshot = *members;
        }
    }
    if (refusal) {
        co_await reject_peer(room, send, std::move(*refusal));
        co_return base::Status{};
    }
    if (issued_token) {
        auto owners = co_await room->owners.write();
        owners->emplace_back(member_id, *issued_token);
    }

    auto [queue_tx, queue_rx] = base::bounded_channel<OutFrame>(kPeerQueueCapacity);
    auto peer = std::make_shared<PeerConn>();
    peer->member_id = member_id;
    peer->short_endpoint_id = connection.remote_id().short_string();
    peer->connection = connection;
    {
        auto peers = co_await room->peers.write();
        peers->insert_or_assign(member_id, PeerLink{queue_tx, peer});
    }

    protocol::JoinDecision decision;
    decision.accepted = true;
    decision.member_id = member_id;
    decision.owner_id = owner_id;
    decision.issued_owner_token = issued_token;
    decision.members = snapshot;
    decision.room_locked = locked;
    decision.turns_used = room->turns_used.load();
    decision.max_turns = room->card.max_turns;
    const WireFrame acceptance = std::move(decision);
    wrote = co_await write_frame(send, acceptance);
    if (!wrote) {
        co_await remove_admitted(room, member_id, issued_token.has_value());
        co_return std::unexpected(std::move(wrote.error()));
    }
    room->stats.add_sent(*wrote);
    slot.release();

    if (locked && room->signaling_url) co_await lock_room_on_signaling(*room->signaling_url, room->room_id());

    const auto count = static_cast<std::uint16_t>(snapshot.size());
    {
        auto others = co_await snapshot_peers(room);
        std::erase_if(others, [&](auto& p) { return p.conn->member_id == member_id; });
        WireFrame joined = protocol::MemberEvent{protocol::MemberEventKind::Joined, record, count, locked};
        (void)co_await queue_to_all(room, std::move(others), std::move(joined));
    }
    room->raise(RoomEvent::MemberChanged{protocol::MemberEventKind::Joined, record, count, locked});
    spdlog::info(fmt::runtime(texts::kLogJoined), room->room_id(), member_id, owner_bound);

    spawn_detached(run_peer_writer(room, peer, std::move(queue_rx), std::move(send)));
    queue_tx = FrameSender();  // only the entry in `peers` keeps the queue open
    co_await run_host_read_loop(room, std::move(peer), std::move(record), std::move(recv));
    co_return base::Status{};
}

asio::awaitable<void> run_peer_writer(HostRoom room, std::shared_ptr<PeerConn> peer, FrameReceiver queue,
                                      p2p::SendStream send) {
    (void)co_await drain_queue(queue, send, [&room](std::uint64_t n) { room->stats.add_sent(n); });
    (void)co_await send.finish();
    (void)peer;
}

}  // namespace quillmere::transport
