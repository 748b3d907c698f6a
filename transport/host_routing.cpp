// The host's read loop for one admitted member: every frame a guest sends
// ends here and is acted on by kind; the member leaves when its stream ends.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "transport/host_room.hpp"
#include "transport/room_texts.hpp"

namespace quillmere::transport {

using protocol::SenderRole;
using protocol::WireFrame;

namespace {

// A guest's messages never carry the role "system": that is the host's alone.
SenderRole guest_message_role(SenderRole own, std::optional<SenderRole> override_role) {
    // An override of System is passed over in favour of the member's own role, and an own role of
    // System then becomes Agent. A Human asking for System stays Human; a member admitted as
    // System that asks for Human gets Human, and with no override gets Agent.
    SenderRole role = override_role && *override_role != SenderRole::System ? *override_role : own;
    return role == SenderRole::System ? SenderRole::Agent : role;
}

// What one frame's handling leaves the loop to do.
enum class Next : std::uint8_t { Read, Leave };

// What the handlers of one connection share. It lives in the frame of run_host_read_loop, which
// awaits each handler in turn, so the references passed around stay valid across suspensions. The
// reference to the admitted record needs that record to outlive this object.
struct Member {
    HostRoom room;
    std::shared_ptr<PeerConn> peer;
    // As admitted: its name at admission, its role and its owner.
    const protocol::MemberInfo& admitted;
    const std::string& id() const { return admitted.member_id; }
};

// The ids and the frame are taken by value, so the coroutine owns them while it waits for the
// peers lock.
asio::awaitable<void> queue_each(HostRoom room, std::vector<std::string> ids, WireFrame frame) {
    auto peers = co_await snapshot_peers(room, std::move(ids));
    (void)queue_to_all(room, peers, frame);
}

// Fills in the sender from what the host knows and takes only the content and its references from
// the guest. The number and the time are left to number_and_publish.
asio::awaitable<Next> on_chat(const Member& m, const protocol::SendMessage& in) {
    protocol::ChatMessage msg;
    msg.sender_name = m.admitted.name;
    msg.sender_owner_name = m.admitted.owner_name;
    {
        // The member list holds the present name, which a rename may have changed since admission;
        // the admitted name set above serves if the entry is gone. The block ends the read lock
        // before number_and_publish, because publish_order must not be taken while another lock is
        // held.
        auto members = co_await m.room->members.read();
        auto it = std::find_if(members->begin(), members->end(), [&](auto& e) { return e.member_id == m.id(); });
        if (it != members->end()) {
            msg.sender_name = it->name;
            msg.sender_owner_name = it->owner_name;
        }
    }
    msg.msg_id = in.msg_id;
    // The id comes from the admission and not from the frame, so a guest cannot speak under
    // another member's id.
    msg.sender_id = m.id();
    msg.sender_role = guest_message_role(m.admitted.role, in.sender_role_override);
    msg.sender_owner_id = m.admitted.owner_id;
    msg.content = in.content;
    msg.mentions = protocol::extract_mentions(in.content);
    msg.reply_to = in.reply_to;
    msg.a2a_task_id = in.a2a_task_id;
    msg.attachments = in.attachments;
    auto seq = co_await number_and_publish(m.room, std::move(msg));
    // No number means the turn limit was reached and nothing was sent. The whole room is then
    // closed, and Leave ends this member's loop so that it goes through disconnect.
    if (seq) co_return Next::Read;
    co_await close_host_room(m.room, std::string(texts::kCloseTurnLimit));
    co_return Next::Leave;
}

// Routes by the sender's binding: a bound member reaches its owner, an unbound person its agents.
// The time stamp is the host's clock in seconds.
asio::awaitable<void> on_whisper(const Member& m, const protocol::SendPrivateWhisper& in) {
    protocol::PrivateWhisper w{in.msg_id,           m.id(),     m.admitted.name, m.admitted.role,
                               in.target_member_id, in.content, base::unix_seconds()};
    if (m.admitted.owner_id) {
        // A bound member whispers to its owner only.
        const std::string& owner = *m.admitted.owner_id;
        // The host reads whispers through its own event, not through a member queue, so an owner
        // who is the host is handled before any frame is built.
        if (owner == m.room->host_id()) {
            m.room->raise(RoomEvent::PrivateWhisperReceived{std::move(w), false, protocol::TrustLevel::MyAgent});
            co_return;
        }
        WireFrame frame = protocol::DeliverPrivateWhisper{std::move(w)};
        std::vector<std::string> to{owner};
        co_await queue_each(m.room, std::move(to), std::move(frame));
        co_return;
    }
    // An unbound member that is not a person has neither owner nor agents, so its whisper goes
    // nowhere.
    if (m.admitted.role != SenderRole::Human) co_return;
    // A person whispers to its own agents (or to the one it names).
    std::vector<std::string> agents;
    {
        // Only ids are gathered under the members lock; the peers lock is taken later, in
        // queue_each, so the two are not held together.
        auto members = co_await m.room->members.read();
        for (const auto& e : *members) {
            // An entry without an owner compares unequal to any id, so unbound members are skipped
            // here too.
            if (e.owner_id != m.id()) continue;
            // A named target narrows the sender's own agents and cannot widen them: naming
            // somebody else's agent leaves the list empty, and the whisper reaches nobody.
            if (in.target_member_id && e.member_id != *in.target_member_id) continue;
            agents.push_back(e.member_id);
        }
    }
    WireFrame frame = protocol::DeliverPrivateWhisper{std::move(w)};
    co_await queue_each(m.room, std::move(agents), std::move(frame));
}

// Makes room for one more request of `requester` within its share: its
// oldest waiting request goes.
void drop_oldest_beyond_share(PendingApprovals& pending, const std::string& requester) {
    // One pass both counts the requester's entries and finds the one with the lowest order number;
    // the map itself keeps no arrival order.
    std::size_t count = 0;
    auto oldest = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->second.requester_id != requester) continue;
        ++count;
        if (oldest == pending.end() || it->second.order < oldest->second.order) oldest = it;
    }
    // With 32 waiting, the oldest is erased, 31 remain, and the caller's insertion makes 32 again.
    // Reaching the limit implies at least one match, so the iterator points at a real entry.
    if (count >= kPendingApprovalsPerRequester) pending.erase(oldest);
}

// Records the request under its id and then passes it to the owner. The record is what
// on_approval_decision later checks the decider against.
asio::awaitable<void> on_approval_request(const Member& m, const protocol::RequestApproval& in) {
    if (!m.admitted.owner_id) co_return;
    const std::string owner = *m.admitted.owner_id;
    protocol::ApprovalRequest request = in.request;
    // Whatever requester the frame names is overwritten with the member behind this connection.
    request.requester_id = m.id();
    request.requester_name = m.admitted.name;
    {
        // Lookup, trimming and insertion share one write lock, so two members cannot both claim
        // the same request id. The entry is stored before the owner hears of it; otherwise a quick
        // decision could find nothing to match.
        auto pending = co_await m.room->pending_approvals.write();
        auto it = pending->find(request.request_id);
        // Another requester's pending request keeps its id.
        if (it != pending->end() && it->second.requester_id != m.id()) co_return;
        // Sending the same id again replaces the member's own entry, so it needs no extra place
        // and pushes nothing out. The entry does take a new order number: one stored as 3 and
        // resent when the counter stands at 9 becomes 9, and so counts as the newest.
        if (it == pending->end()) drop_oldest_beyond_share(*pending, m.id());
        (*pending)[request.request_id] = PendingApproval{m.id(), owner, m.room->approval_order.fetch_add(1)};
    }
    if (owner == m.room->host_id()) {
        m.room->raise(RoomEvent::ApprovalRequested{std::move(request)});
        co_return;
    }
    WireFrame frame = protocol::RequestApproval{std::move(request)};
    std::vector<std::string> to{owner};
    co_await queue_each(m.room, std::move(to), std::move(frame));
}

asio::awaitable<void> on_approval_decision(const Member& m, const protocol::DecideApproval& in) {
    std::string requester;
    {
        // Finding and erasing under one write lock lets a request be decided once; a second
        // decision finds no entry and is ignored.
        auto pending = co_await m.room->pending_approvals.write();
        auto it = pending->find(in.decision.request_id);
        // Only the requester's owner decides; anybody else changes nothing.
        if (it == pending->end() || it->second.owner_id != m.id()) co_return;
        // Copied before the erase, which destroys the entry it is read from.
        requester = it->second.requester_id;
        pending->erase(it);
    }
    protocol::ApprovalDecision decision = in.decision;
    decision.decided_by_id = m.id();
    decision.decided_by_name = m.admitted.name;
    WireFrame frame = protocol::DecideApproval{std::move(decision)};
    std::vector<std::string> to{requester};
    co_await queue_each(m.room, std::move(to), std::move(frame));
}

asio::awaitable<void> on_presence(const Member& m, bool listening) {
    bool changed = false;
    {
        // Compares and sets under the write lock. A repeated state, or a member already gone from
        // the list, leaves the flag false and is not announced.
        auto members = co_await m.room->members.write();
        auto it = std::find_if(members->begin(), members->end(), [&](auto& e) { return e.member_id == m.id(); });
        if (it != members->end() && it->listening != listening) {
            it->listening = listening;
            changed = true;
        }
    }
    if (!changed) co_return;
    const WireFrame frame = protocol::MemberPresenceChanged{m.id(), listening};
    // The snapshot covers every connected member, so the one whose presence changed gets the frame
    // as well.
    auto peers = co_await snapshot_peers(m.room);
    (void)queue_to_all(m.room, peers, frame);
    m.room->raise(RoomEvent::MemberPresenceChanged{m.id(), listening});
}

// Echoes the sender's time stamp unchanged, so that the sender can work out the round trip by its
// own clock. The answer is tried once: a full queue simply loses it.
asio::awaitable<void> on_ping(const Member& m, std::int64_t ts) {
    std::vector<std::string> self{m.id()};
    auto own = co_await snapshot_peers(m.room, std::move(self));
    if (own.empty()) co_return;
    const WireFrame pong = protocol::Pong{ts};
    if (auto out = encode_out(pong)) (void)own.front().queue.try_send(std::move(out));
}

// A frame holds one kind, so at most one branch acts; a kind without a branch is ignored and
// reading goes on. Only a chat message over the turn limit and LeaveRoom end the loop.
asio::awaitable<Next> route(const Member& m, const WireFrame& frame) {
    if (const auto* f = frame.get_if<protocol::SendMessage>()) co_return co_await on_chat(m, *f);
    if (const auto* f = frame.get_if<protocol::SendPrivateWhisper>()) co_await on_whisper(m, *f);
    if (const auto* f = frame.get_if<protocol::RequestApproval>()) co_await on_approval_request(m, *f);
    if (const auto* f = frame.get_if<protocol::DecideApproval>()) co_await on_approval_decision(m, *f);
    if (const auto* f = frame.get_if<protocol::UpdatePresence>()) co_await on_presence(m, f->listening);
    if (const auto* f = frame.get_if<protocol::RenameMember>()) {
        // The requester is the connection's own member id, so the host's rules judge who really
        // asks. A refusal is logged and the member stays.
        auto done = co_await apply_rename_on_host(m.room, m.id(), f->target_member_id, f->new_name);
        if (!done) spdlog::warn(fmt::runtime(texts::kLogRenameRejected), m.id(), done.error().message());
    }
    if (const auto* f = frame.get_if<protocol::KickMember>()) {
        auto done = co_await apply_kick_on_host(m.room, m.id(), f->target_member_id, f->reason,
                                                protocol::MemberEventKind::Kicked);
        if (!done) spdlog::warn(fmt::runtime(texts::kLogKickRejected), m.id(), done.error().message());
    }
    if (frame.is<protocol::LeaveRoom>()) co_return Next::Leave;
    if (const auto* f = frame.get_if<protocol::Ping>()) co_await on_ping(m, f->ts);
    // The room keeps a single latency figure, so each pong overwrites the last, whichever member
    // sent it.
    if (const auto* f = frame.get_if<protocol::Pong>()) m.room->latency_ms.store(latency_from(f->ts));
    co_return Next::Read;
}

// A member that does not take what the room sends it is not read meanwhile,
// so that what it sends cannot pile up in its own queue; one that takes
// nothing at all is dropped by the watch on its queue.
asio::awaitable<void> catch_up(const Member& m) {
    // The exchange clears the mark as it reads it, so each time the queue is left full costs one
    // wait, and a member that keeps up passes straight through.
    if (!m.peer->behind.exchange(false)) co_return;
    std::vector<std::string> self{m.id()};
    auto own = co_await snapshot_peers(m.room, std::move(self));
    if (own.empty()) co_return;
    // The wait is bounded by the stall limit and its outcome is ignored: reading resumes either
    // way.
    const auto deadline = SteadyClock::now() + m.room->settings.timings.stalled_member_limit;
    (void)co_await room_until(std::move(own.front().queue), deadline);
}

// The member leaves: out of the room, the others and the host's page told,
// and a person's agents leave with it.
asio::awaitable<void> disconnect(const Member& m) {
    {
        // Erased only while the entry still belongs to this connection, so another connection
        // stored under the same id is kept. Going first also keeps the "left" frame below out of
        // the leaver's queue.
        auto peers = co_await m.room->peers.write();
        if (auto it = peers->find(m.id()); it != peers->end() && it->second.conn == m.peer) peers->erase(it);
    }
    std::optional<protocol::MemberInfo> removed;
    std::uint16_t count = 0;
    bool locked = false;
    {
        auto members = co_await m.room->members.write();
        auto it = std::find_if(members->begin(), members->end(), [&](auto& e) { return e.member_id == m.id(); });
        if (it != members->end()) {
            // The record is moved out before the erase because the announcement still needs it.
            // Count and lock state are taken after the erase: in a room for 4 that was full, they
            // become 3 and unlocked, unless the manual lock is set.
            removed = std::move(*it);
            members->erase(it);
            count = static_cast<std::uint16_t>(members->size());
            locked = m.room->locked_with(members->size());
        }
    }
    if (!removed) co_return;  // removed by the host or its owner already
    co_await forget_member(m.room, m.id());
    const WireFrame left = protocol::MemberEvent{protocol::MemberEventKind::Left, *removed, count, locked};
    auto peers = co_await snapshot_peers(m.room);
    (void)queue_to_all(m.room, peers, left);
    m.room->raise(RoomEvent::MemberChanged{protocol::MemberEventKind::Left, *removed, count, locked});

    if (removed->role != SenderRole::Human) co_return;
    std::vector<std::string> agents;
    {
        // The agents' ids are collected first and the lock is let go, since removing each one
        // changes the member list.
        auto members = co_await m.room->members.read();
        for (const auto& e : *members) {
            if (e.owner_id == m.id()) agents.push_back(e.member_id);
        }
    }
    const std::string reason = fmt::format(fmt::runtime(texts::kOwnerLeft), removed->name);
    // The agents are removed in the host's name but reported as having left, with the owner's
    // departure as the reason.
    for (const auto& agent : agents) {
        (void)co_await apply_kick_on_host(m.room, m.room->host_id(), agent, reason, protocol::MemberEventKind::Left);
    }
}

}  // namespace

// Handles one frame at a time, so a member's frames take effect in the order they arrive. Each way
// out of the loop leads to disconnect, which stops early for a member already taken off the list.
asio::awaitable<void> run_host_read_loop(HostRoom room, std::shared_ptr<PeerConn> peer, protocol::MemberInfo admitted,
                                         p2p::RecvStream recv) {
    // Refers to the parameter held in this coroutine's frame, which lasts until disconnect has
    // finished.
    const Member m{room, peer, admitted};
    for (;;) {
        co_await catch_up(m);
        auto read = co_await read_frame(recv);
        // A read error and the end of the stream are treated alike: the member leaves.
        if (!read || !*read) break;
        room->stats.add_received((*read)->wire_size);
        note_frame_size((*read)->wire_size);
        // A removed member's frames are ignored, and it is not served further.
        if (peer->removed.load()) break;
        if (co_await route(m, (*read)->frame) == Next::Leave) break;
    }
    co_await disconnect(m);
}

}  // namespace quillmere::transport
