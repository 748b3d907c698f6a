// The host's rules that change what every member sees: publishing a chat
// message, renaming and removing a member; and queueing frames to members.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "transport/host_room.hpp"
#include "transport/room_texts.hpp"

namespace quillmere::transport {

using protocol::MemberEventKind;
using protocol::SenderRole;
using protocol::TrustLevel;

void PeerConn::drop() {
    // Only the first caller gets past the exchange, so the connection is closed once however many
    // senders give up on the member. The coroutine takes its own copy of the connection and does
    // not need this object to live on.
    if (dropped.exchange(true)) return;
    spawn_detached([](p2p::Connection c) -> asio::awaitable<void> {
        co_await c.close(0, "stopped reading");
    }(connection));
}

// Copies the links so that the caller can queue frames without holding the lock on `peers`. A copy
// carries a sender too, so a writer that waits for its last sender to go also waits for the
// snapshot to be dropped.
asio::awaitable<std::vector<PeerLink>> snapshot_peers(HostRoom room) {
    std::vector<PeerLink> out;
    auto peers = co_await read_now(room->peers);
    out.reserve(peers->size());
    for (const auto& [id, link] : *peers) out.push_back(link);
    co_return out;
}

// The result follows the order of the given ids and skips an id without a link, so it can be
// shorter than the request; an id given twice yields its link twice.
asio::awaitable<std::vector<PeerLink>> snapshot_peers(HostRoom room, std::vector<std::string> member_ids) {
    std::vector<PeerLink> out;
    auto peers = co_await read_now(room->peers);
    for (const auto& id : member_ids) {
        if (auto it = peers->find(id); it != peers->end()) out.push_back(it->second);
    }
    co_return out;
}

namespace {

// A member whose queue is full, watched until it has room again: once it has
// taken no frame for the stall limit it has stopped reading and is dropped.
// Nobody waits for it meanwhile.
asio::awaitable<void> watch_stalled(HostRoom room, PeerLink peer) {
    const auto limit = room->settings.timings.stalled_member_limit;
    // Eight looks per limit: 8000 ms gives a step of 1000 ms. A limit under 8 ms would round down
    // to 0 and make the loop spin, hence the floor of 1 ms.
    const auto step = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(limit / 8),
                               std::chrono::milliseconds(1));
    std::uint64_t taken = peer.queue.load().taken;
    auto last_taken = SteadyClock::now();
    for (;;) {
        co_await sleep_for(step);
        if (peer.queue.is_closed()) co_return;
        if (peer.queue.has_room()) {
            // The mark is cleared before the second look at the queue. A sender that fills the
            // queue while the mark is still set starts no watch, so without that second look the
            // member would stay full and unwatched.
            peer.conn->watched.store(false);
            // Full again in between, and nobody else started a watch: go on.
            if (peer.queue.has_room() || peer.conn->watched.exchange(true)) co_return;
            continue;
        }
        const auto now = SteadyClock::now();
        // Any frame taken since the last look restarts the clock, so a slow reader is kept and
        // only one that takes nothing for the whole limit is dropped.
        if (const auto t = peer.queue.load().taken; t != taken) {
            taken = t;
            last_taken = now;
        } else if (now - last_taken >= limit) {
            spdlog::warn(fmt::runtime(texts::kLogStalled), peer.conn->member_id);
            peer.conn->drop();
            co_return;  // still marked watched: no further watch for it
        }
    }
}

}  // namespace

// Queues without waiting, even past the point where the queue counts as full. False means only
// that the queue is closed; a member that this very frame gets dropped still counts as true.
bool queue_to(const HostRoom& room, const PeerLink& peer, OutFrame frame) {
    if (peer.queue.force_send(std::move(frame)) == base::TrySend::Closed) return false;
    if (peer.queue.has_room()) return true;
    peer.conn->behind.store(true);
    // A member too far behind is dropped at once. One that is merely full gets a single watch,
    // since the exchange lets just the first sender start it.
    if (beyond_catching_up(peer.queue.load())) {
        if (!peer.conn->dropped.load()) spdlog::warn(fmt::runtime(texts::kLogTooFarBehind), peer.conn->member_id);
        peer.conn->drop();
    } else if (!peer.conn->watched.exchange(true)) {
        spawn_detached(watch_stalled(room, peer));
    }
    return true;
}

// The frame is encoded once and the members' queues share the same immutable bytes. If encoding
// fails, nobody gets the frame and the result is 0; otherwise it is the number of queues that were
// still open.
std::size_t queue_to_all(const HostRoom& room, const std::vector<PeerLink>& peers, const protocol::WireFrame& frame) {
    auto encoded = encode_frame(frame);
    if (!encoded) {
        for (const auto& p : peers) spdlog::warn(fmt::runtime(texts::kLogOversize), p.conn->member_id, encoded.error().message());
        return 0;
    }
    note_frame_size(encoded->wire_size());
    auto out = std::make_shared<const EncodedFrame>(std::move(*encoded));
    std::size_t taken = 0;
    for (const auto& p : peers) taken += queue_to(room, p, out);
    return taken;
}

bool take_turn(HostRoomInner& room) {
    std::uint32_t used = room.turns_used.load();
    do {
        if (used >= room.card.max_turns) return false;
    } while (!room.turns_used.compare_exchange_weak(used, used + 1));
    return true;
}

namespace {

// How the host's own event rates a message, and whether its text goes through the guardrail first.
struct Trust {
    TrustLevel level;
    bool scan;
};

// The first matching test wins, so the order matters: a System role is settled before any id is
// compared, and an agent owned by the host is MyAgent, unscanned, before its role is looked at.
Trust host_trust(const HostRoomInner& room, const protocol::ChatMessage& m) {
    const std::string& host = room.host_id();
    if (m.sender_role == SenderRole::System) return {TrustLevel::System, m.sender_id != host};
    if (m.sender_owner_id && *m.sender_owner_id == host) return {TrustLevel::MyAgent, false};
    if (m.sender_id == host) return {TrustLevel::Owner, false};
    if (m.sender_role == SenderRole::Human) return {TrustLevel::PeerHuman, true};
    return {TrustLevel::PeerAgent, true};
}

}  // namespace

asio::awaitable<void> broadcast_from_host(HostRoom room, protocol::ChatMessage message) {
    const protocol::WireFrame frame = protocol::DeliverMessage{message};
    auto peers = co_await snapshot_peers(room);
    (void)queue_to_all(room, peers, frame);
    // The frame is already queued to the members by now: the scan only fills the report in the
    // host's event and holds nothing back.
    const Trust trust = host_trust(*room, message);
    auto report = trust.scan ? room->guardrail.scan_inbound(message.content) : clean_inbound_report(message.content);
    // Worked out before the event is built, because `message` is moved into it and its sender id
    // cannot be read afterwards.
    const bool from_self = message.sender_id == room->host_id();
    room->raise(RoomEvent::MessageReceived{std::move(message), from_self, trust.level, std::move(report)});
}

asio::awaitable<std::optional<std::uint64_t>> number_and_publish(HostRoom room, protocol::ChatMessage message) {
    // Held until the frame is queued and the event raised, so that two messages cannot reach a
    // member's queue in the reverse order of their numbers.
    auto order = co_await write_now(room->publish_order);
    // Taken before the number, so a message refused for lack of turns leaves no gap in the
    // sequence.
    if (!take_turn(*room)) co_return std::nullopt;
    message.seq = room->message_seq.fetch_add(1) + 1;
    const std::int64_t now = base::unix_seconds();
    room->last_activity.store(std::max<std::int64_t>(now, 0));
    message.timestamp = now;
    const std::uint64_t seq = message.seq;
    co_await broadcast_from_host(room, std::move(message));
    co_return seq;
}

// The host, the member itself or its owner may rename it. A name that is blank after trimming is
// an error, while the name it already has succeeds without telling anybody.
asio::awaitable<base::Status> apply_rename_on_host(HostRoom room, std::string requester_id, std::string target_id,
                                                   std::string new_name) {
    const std::string name(base::trim_white_space(new_name));
    if (name.empty()) co_return base::fail(std::string(texts::kEmptyName));
    const bool by_host = requester_id == room->host_id();
    std::string old_name;
    {
        auto members = co_await room->members.write();
        auto it = std::find_if(members->begin(), members->end(), [&](auto& m) { return m.member_id == target_id; });
        if (it == members->end()) co_return base::fail(fmt::format(fmt::runtime(texts::kMemberNotFound), target_id));
        const bool allowed = by_host || requester_id == target_id || (it->owner_id && *it->owner_id == requester_id);
        if (!allowed) co_return base::fail(std::string(texts::kRenameNotAllowed));
        if (it->name == name) co_return base::Status{};
        old_name = std::exchange(it->name, name);
        if (it->role == SenderRole::Human) {
            // Agents' records hold a copy of their owner's name, made when they joined. Updating
            // the copies under the same write lock keeps a reader from seeing the new name beside
            // the old one.
            for (auto& m : *members) {
                if (m.owner_id && *m.owner_id == target_id) m.owner_name = name;
            }
        }
    }
    const protocol::WireFrame frame = protocol::MemberRenamed{target_id, old_name, name};
    auto peers = co_await snapshot_peers(room);
    (void)queue_to_all(room, peers, frame);
    const bool is_self = target_id == room->host_id();
    room->raise(RoomEvent::MemberRenamed{std::move(target_id), std::move(old_name), name, is_self});
    co_return base::Status{};
}

// Only the host or the target's owner may remove it; being the target gives no right here, unlike
// in a rename. A target no longer in the list counts as success, so a repeated removal sends no
// second event.
asio::awaitable<base::Status> apply_kick_on_host(HostRoom room, std::string requester_id, std::string target_id,
                                                 std::string reason, MemberEventKind kind) {
    if (target_id == room->host_id()) co_return base::fail(std::string(texts::kCannotKickHost));
    const bool by_host = requester_id == room->host_id();
    protocol::MemberInfo removed;
    std::uint16_t count = 0;
    bool locked = false;
    {
        auto members = co_await room->members.write();
        auto it = std::find_if(members->begin(), members->end(), [&](auto& m) { return m.member_id == target_id; });
        if (it == members->end()) co_return base::Status{};
        const bool allowed = by_host || (it->owner_id && *it->owner_id == requester_id);
        if (!allowed) co_return base::fail(std::string(texts::kKickNotAllowed));
        removed = std::move(*it);
        members->erase(it);
        // Count and lock state are read after the erase, under the same lock, so the event
        // describes the room without the member.
        count = static_cast<std::uint16_t>(members->size());
        locked = room->locked_with(members->size());
    }
    // A removed person's agents may no longer bind to it.
    co_await forget_member(room, target_id);
    std::optional<PeerLink> link;
    {
        auto peers = co_await room->peers.write();
        if (auto it = peers->find(target_id); it != peers->end()) {
            // Taking the link out of `peers` before the later snapshot means the removed member
            // gets the goodbye but not the event about itself.
            link = std::move(it->second);
            peers->erase(it);
        }
    }
    if (link) {
        // Its read loop ignores what it sends from now on; its writer sends
        // the goodbye, then finishes the stream once this last sender goes.
        link->conn->removed.store(true);
        const protocol::WireFrame bye = protocol::RoomClosed{reason};
        if (auto out = encode_out(bye)) (void)queue_to(room, *link, std::move(out));
        link.reset();
    }
    const protocol::WireFrame event = protocol::MemberEvent{kind, removed, count, locked};
    auto peers = co_await snapshot_peers(room);
    (void)queue_to_all(room, peers, event);
    room->raise(RoomEvent::MemberChanged{kind, std::move(removed), count, locked});
    co_return base::Status{};
}

// With its token gone from `owners`, find_owner can no longer match a join request to this member.
// Approvals it had asked for go as well; an id unknown to both lists changes nothing.
asio::awaitable<void> forget_member(HostRoom room, std::string member_id) {
    {
        auto owners = co_await room->owners.write();
        std::erase_if(*owners, [&](auto& entry) { return entry.first == member_id; });
    }
    auto pending = co_await room->pending_approvals.write();
    std::erase_if(*pending, [&](auto& entry) { return entry.second.requester_id == member_id; });
}

}  // namespace quillmere::transport
