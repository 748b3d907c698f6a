// The room handle's operations: each in its host form, applying the room's
// rules to the shared state, and its guest form, one frame to the host.
#include "transport/room_handle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "transport/guest_session.hpp"
#include "transport/host_room.hpp"
#include "transport/room_texts.hpp"

namespace quillmere::transport {

using protocol::WireFrame;

namespace {

// Counted in code points of the trimmed name, and inclusive: 40 Chinese characters pass although
// they take 120 bytes in UTF-8, while 41 ASCII letters are refused.
constexpr std::size_t kMaxNameChars = 40;

// Into the host's queues of the listed members; returns how many took it.
asio::awaitable<std::uint64_t> queue_each(HostRoom room, std::vector<std::string> ids, WireFrame frame) {
    // The parameters are taken by value because the coroutine's frame has to own the room share,
    // the ids and the frame while snapshot_peers is awaited; references could outlive what they
    // point to.
    auto peers = co_await snapshot_peers(room, std::move(ids));
    co_return queue_to_all(room, peers, frame);
}

}  // namespace

// ---- status and accessors -----------------------------------------------------------

asio::awaitable<RoomStatus> RoomHandle::status() const {
    RoomStatus s;
    // `h` points into this handle, and a member coroutine keeps only a pointer to the handle
    // itself. The handle must therefore stay alive, with `kind` unchanged, until the awaited
    // operation has finished; the same holds for the other coroutines below.
    if (const auto* h = std::get_if<Host>(&kind)) {
        auto& r = *h->room;
        {
            // The list is copied under the read guard, and the inner block drops the guard before
            // the rest is filled in. The counters and flags are then loaded one by one, so the
            // snapshot is not a single instant: a turn or the close may fall between two of its
            // fields.
            auto members = co_await r.members.read();
            s.members = *members;
        }
        s.room_id = r.card.room_id;
        s.topic = r.card.topic;
        s.is_host = true;
        s.local_member_id = r.host_id();
        s.local_endpoint_id = r.host_member.endpoint_id;
        s.max_members = r.card.max_members;
        // Worked out from the size of the list copied above, not from the live list, so that the
        // lock state fits the member count of the same snapshot even if someone joins meanwhile.
        s.room_locked = r.locked_with(s.members.size());
        s.turns_used = r.turns_used.load();
        s.max_turns = r.card.max_turns;
        s.expires_at = r.expires_at;
        s.closed = r.closed.load();
        s.allow_relay = r.allow_relay.load();
        // A value that tests false leaves latency_ms absent, and the field is then left out of the
        // JSON. latency_from yields 1 at the least, so a measured round trip, say 35 ms, passes
        // the test and is reported.
        if (auto l = r.latency_ms.load()) s.latency_ms = l;
        s.stats = r.stats.snapshot();
        co_return s;
    }
    // `kind` has two alternatives, so a handle that is not a Host holds a Guest. With a third one,
    // this get and its like in the other methods would throw std::bad_variant_access.
    auto& g = *std::get<Guest>(kind).session;
    {
        auto members = co_await g.members.read();
        s.members = *members;
    }
    s.room_id = g.card.room_id;
    s.topic = g.card.topic;
    s.is_host = false;
    s.local_member_id = g.member_id;
    // Set in the guest form only; a host's local_owner_id stays absent and is written as null.
    s.local_owner_id = g.owner_id;
    s.local_endpoint_id = g.endpoint.id().to_string();
    s.max_members = g.card.max_members;
    // The guest reports the flag it keeps, whereas the host derives the state from the member
    // count.
    s.room_locked = g.room_locked.load();
    s.turns_used = g.turns_used.load();
    s.max_turns = g.max_turns;
    s.expires_at = g.expires_at;
    s.closed = g.closed.load();
    s.allow_relay = g.allow_relay.load();
    if (auto l = g.latency_ms.load()) s.latency_ms = l;
    s.stats = g.stats.snapshot();
    co_return s;
}

protocol::InviteCard RoomHandle::invite_card() const {
    return std::visit([](const auto& k) -> protocol::InviteCard {
        // The choice has to be made at compile time: Host has no `session` and Guest no `room`, so
        // with a plain if neither instantiation would compile. The card is returned by value and
        // stays valid after the handle is gone.
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, Host>) return k.room->card;
        else return k.session->card;
    }, kind);
}

std::optional<std::string> RoomHandle::owner_token() const {
    if (const auto* h = std::get_if<Host>(&kind)) return h->room->owner_token;
    // This is the token issued to the guest, not the one it may have proven in its JoinSettings.
    // Its presence is also what marks a guest as an owner in send_private_whisper and
    // decide_approval.
    return std::get<Guest>(kind).session->issued_owner_token;
}

std::optional<std::string> RoomHandle::passcode() const {
    if (const auto* h = std::get_if<Host>(&kind)) return h->room->passcode;
    return std::get<Guest>(kind).session->passcode;
}

bool RoomHandle::room_code_registered() const {
    const auto* h = std::get_if<Host>(&kind);
    return h && h->room->room_code_registered;
}

base::BroadcastReceiver<RoomEvent> RoomHandle::subscribe_events() const {
    // The receiver gets nothing raised before this call. A caller that wants the state and its
    // changes should subscribe first and read status() afterwards; the other way round, an event
    // between the two calls is missed.
    if (const auto* h = std::get_if<Host>(&kind)) return h->room->events.subscribe();
    return std::get<Guest>(kind).session->events.subscribe();
}

// ---- chat -------------------------------------------------------------------------------

asio::awaitable<base::Result<SendOutcome>> RoomHandle::send_message(std::string content,
                                                                   std::optional<protocol::SenderRole> role,
                                                                   std::optional<protocol::QuotedMessage> reply_to,
                                                                   bool allow_redacted, bool bypass_guardrail) const {
    const guardrail::LocalGuardrail& rail =
        is_host() ? std::get<Host>(kind).room->guardrail : std::get<Guest>(kind).session->guardrail;
    // The scan comes first in both forms, even with bypass_guardrail, so that each outcome can
    // carry the report. As it precedes the closed check, a held-back message in a closed room
    // gives the blocked outcome and not the closed failure.
    guardrail::GuardrailReport report = rail.scan_outbound(content);
    bool redacted = false;
    // What happens to a message the scan does not allow: bypass_guardrail sends the original text,
    // with `redacted` false and a report that still says not allowed; otherwise allow_redacted
    // sends redacted_text; with neither, nothing is sent. If both are set, the bypass wins.
    if (!report.allowed && !bypass_guardrail) {
        if (!allow_redacted) {
            co_return SendOutcome::BlockedByLocalGuardrail{std::move(report), std::string(texts::kGuardrailHint)};
        }
        // Copied, not moved, because the report goes back to the caller whole.
        content = report.redacted_text;
        redacted = true;
    }
    // One id serves both the message and the outcome, so it is copied into the message and moved
    // only when the outcome is built.
    std::string msg_id = new_message_id();

    if (const auto* h = std::get_if<Host>(&kind)) {
        const HostRoom& room = h->room;
        if (room->closed.load()) co_return base::fail(std::string(texts::kClosedNoSend));
        protocol::ChatMessage msg;
        msg.msg_id = msg_id;
        msg.sender_id = room->host_id();
        msg.sender_name = room->host_member.name;
        {
            auto members = co_await read_now(room->members);
            auto it = std::find_if(members->begin(), members->end(),
                                   [&](auto& m) { return m.member_id == room->host_id(); });
            // The name in the member list takes precedence; host_member.name stands in only when
            // the list has no entry for the host.
            if (it != members->end()) msg.sender_name = it->name;
        }
        msg.sender_role = role.value_or(room->host_member.role);
        // Extracted after any redaction, so the mentions match the text that is really sent.
        msg.mentions = protocol::extract_mentions(content);
        msg.content = content;
        msg.reply_to = std::move(reply_to);
        auto seq = co_await number_and_publish(room, std::move(msg));
        // fmt::runtime puts off the check of the format text from compile time to this call: its
        // placeholders must fit the two numbers given, or fmt throws format_error.
        if (!seq) {
            co_return base::fail(
                fmt::format(fmt::runtime(texts::kTurnBreaker), room->turns_used.load(), room->card.max_turns));
        }
        co_return SendOutcome::Sent{std::move(msg_id), *seq, redacted, std::move(report)};
    }

    const GuestSession& session = std::get<Guest>(kind).session;
    if (session->closed.load()) co_return base::fail(std::string(texts::kClosedNoSend));
    WireFrame frame = protocol::SendMessage{msg_id, std::move(content), role, std::move(reply_to), std::nullopt, {}};
    if (!co_await session->send_to_host(std::move(frame))) co_return base::fail(std::string(texts::kSendToHostFailed));
    co_return SendOutcome::Sent{std::move(msg_id), std::nullopt, redacted, std::move(report)};
}

// ---- whispers and approvals ----------------------------------------------------------

asio::awaitable<base::Result<std::uint64_t>> RoomHandle::send_private_whisper(
    std::string content, std::optional<std::string> target_member_id) const {
    if (const auto* h = std::get_if<Host>(&kind)) {
        const HostRoom& room = h->room;
        if (room->closed.load()) co_return base::fail(std::string(texts::kRoomClosed));
        protocol::PrivateWhisper w{new_message_id(),  room->host_id(), room->host_member.name, room->host_member.role,
                                   target_member_id, std::move(content), base::unix_seconds()};
        std::vector<std::string> agents;
        {
            auto members = co_await room->members.read();
            for (const auto& m : *members) {
                // Picks the agents bound to the host; a member without an owner compares unequal
                // and is skipped. With A and B bound to the host and C to a guest, no target gives
                // A and B, target B gives B alone, and target C gives nobody.
                if (m.owner_id != room->host_id()) continue;
                if (target_member_id && m.member_id != *target_member_id) continue;
                agents.push_back(m.member_id);
            }
        }
        WireFrame frame = protocol::DeliverPrivateWhisper{w};
        const std::uint64_t count = co_await queue_each(room, std::move(agents), std::move(frame));
        // Raised whatever the count is, so the host's page shows its own whisper even when no
        // agent took it. The frame above holds a copy, which is why `w` can be moved here.
        room->raise(RoomEvent::PrivateWhisperReceived{std::move(w), true, protocol::TrustLevel::OwnerWhisper});
        co_return count;
    }

    const GuestSession& session = std::get<Guest>(kind).session;
    if (session->closed.load()) co_return base::fail(std::string(texts::kRoomClosed));
    // Either side of a binding may whisper: a guest that was issued an owner token, or one that
    // has an owner.
    if (!session->issued_owner_token && !session->owner_id) co_return base::fail(std::string(texts::kNotBoundNoWhisper));
    std::string msg_id = new_message_id();
    WireFrame frame = protocol::SendPrivateWhisper{msg_id, target_member_id, content};
    if (!co_await session->send_to_host(std::move(frame))) co_return base::fail(std::string(texts::kWhisperFailed));
    // Without an issued token the guest is an agent writing to its one owner, hence 1. It returns
    // before the event below, so only an owning guest sees its whisper raised locally.
    if (!session->issued_owner_token) co_return 1;
    std::uint64_t count = 0;
    {
        auto members = co_await session->members.read();
        count = static_cast<std::uint64_t>(std::count_if(members->begin(), members->end(), [&](auto& m) {
            return m.owner_id && *m.owner_id == session->member_id;
        }));
    }
    // Built after the frame was accepted, so a failed send raises no event. That is also why the
    // frame took copies of the id, target and content.
    protocol::PrivateWhisper w{std::move(msg_id),         session->member_id, session->member_name(), session->role,
                               std::move(target_member_id), std::move(content), base::unix_seconds()};
    session->raise(RoomEvent::PrivateWhisperReceived{std::move(w), true, protocol::TrustLevel::OwnerWhisper});
    co_return count;
}

asio::awaitable<base::Result<protocol::ApprovalDecision>> RoomHandle::decide_approval(std::string request_id,
                                                                                     bool approved,
                                                                                     std::string owner_note) const {
    if (const auto* h = std::get_if<Host>(&kind)) {
        const HostRoom& room = h->room;
        std::string requester;
        {
            // Lookup, owner check and removal happen under one write guard. Of two decisions on
            // the same request, the second therefore finds no entry and fails with
            // kNoPendingApproval.
            auto pending = co_await room->pending_approvals.write();
            auto it = pending->find(request_id);
            if (it == pending->end()) {
                co_return base::fail(fmt::format(fmt::runtime(texts::kNoPendingApproval), request_id));
            }
            // Someone else's agent: its own owner decides, so the entry stays.
            if (it->second.owner_id != room->host_id()) co_return base::fail(std::string(texts::kNotYourAgent));
            // Has to be copied out before the erase, which destroys the entry `it` refers to.
            requester = it->second.requester_id;
            pending->erase(it);
        }
        protocol::ApprovalDecision d{std::move(request_id), approved, std::move(owner_note),
                                     room->host_id(),       room->host_member.name, base::unix_seconds()};
        std::vector<std::string> to{requester};
        auto peers = co_await snapshot_peers(room, std::move(to));
        // One id was asked for, so an empty result means the requester has no connection; past
        // this check peers.front() is valid.
        if (peers.empty()) co_return base::fail(std::string(texts::kRequesterOffline));
        auto out = encode_out(WireFrame(protocol::DecideApproval{d}));
        // A frame that cannot be encoded and a queue that does not take it end in the same
        // failure. In both cases the event below is not raised, so the page shows no decision that
        // was not queued.
        if (!out || !queue_to(room, peers.front(), std::move(out))) {
            co_return base::fail(std::string(texts::kDecisionToAgentFailed));
        }
        room->raise(RoomEvent::ApprovalDecided{d});
        co_return d;
    }

    const GuestSession& session = std::get<Guest>(kind).session;
    // A guest keeps no list of pending requests here: it checks only that it is an owner and
    // passes the request id on as given.
    if (!session->issued_owner_token) co_return base::fail(std::string(texts::kOnlyOwnerDecides));
    protocol::ApprovalDecision d{std::move(request_id), approved,
                                 std::move(owner_note), session->member_id,
                                 session->member_name(), base::unix_seconds()};
    WireFrame frame = protocol::DecideApproval{d};
    if (!co_await session->send_to_host(std::move(frame))) {
        co_return base::fail(std::string(texts::kDecisionToHostFailed));
    }
    session->raise(RoomEvent::ApprovalDecided{d});
    co_return d;
}

asio::awaitable<base::Result<protocol::ApprovalRequest>> RoomHandle::request_approval(std::string title,
                                                                                     std::string detail,
                                                                                     std::string proposed_action) const {
    const auto* g = std::get_if<Guest>(&kind);
    // A host gets the same answer as a guest without an owner, since neither has anyone to ask.
    if (!g) co_return base::fail(std::string(texts::kNotBoundNoApproval));
    const GuestSession& session = g->session;
    if (session->closed.load()) co_return base::fail(std::string(texts::kRoomClosed));
    if (!session->owner_id) co_return base::fail(std::string(texts::kNotBoundNoApproval));
    protocol::ApprovalRequest request{new_message_id(), session->member_id,         session->member_name(),
                                      std::move(title), std::move(detail),          std::move(proposed_action),
                                      base::unix_seconds()};
    WireFrame frame = protocol::RequestApproval{request};
    if (!co_await session->send_to_host(std::move(frame))) {
        co_return base::fail(std::string(texts::kApprovalRequestFailed));
    }
    // No event is raised; the caller gets the request back with its new id, which a later
    // ApprovalDecision can be matched against.
    co_return request;
}

asio::awaitable<base::Status> RoomHandle::update_presence(bool listening) const {
    const auto* g = std::get_if<Guest>(&kind);
    if (!g) co_return base::fail(std::string(texts::kHostHasNoPresence));
    const GuestSession& session = g->session;
    if (session->closed.load()) co_return base::fail(std::string(texts::kRoomClosed));
    WireFrame frame = protocol::UpdatePresence{listening};
    if (!co_await session->send_to_host(std::move(frame))) co_return base::fail(std::string(texts::kPresenceFailed));
    co_return base::Status{};
}

// ---- lock, rename, removal, relay ---------------------------------------------------

asio::awaitable<base::Status> RoomHandle::set_manual_lock(bool locked) const {
    const auto* h = std::get_if<Host>(&kind);
    if (!h) co_return base::fail(std::string(texts::kOnlyHostLocks));
    const HostRoom& room = h->room;
    // Stored before the announcement, so that whoever reacts to the frame or the event meets the
    // new state. The old value is not compared: setting the same state twice announces it twice.
    room->manual_lock.store(locked);
    auto peers = co_await snapshot_peers(room);
    const WireFrame frame = protocol::RoomLockChanged{locked};
    (void)queue_to_all(room, peers, frame);
    room->raise(RoomEvent::RoomLockChanged{locked});
    co_return base::Status{};
}

asio::awaitable<base::Status> RoomHandle::rename_member(std::string member_id, std::string new_name) const {
    // Trimmed before both checks, so a name of blanks counts as empty and surrounding blanks do
    // not use up the limit. The checks stand before the split and so cover the host and the guest
    // form.
    std::string name(base::trim_white_space(new_name));
    if (name.empty()) co_return base::fail(std::string(texts::kEmptyName));
    if (base::count_code_points(name) > kMaxNameChars) co_return base::fail(std::string(texts::kNameTooLong));
    if (const auto* h = std::get_if<Host>(&kind)) {
        co_return co_await apply_rename_on_host(h->room, h->room->host_id(), std::move(member_id), std::move(name));
    }
    const GuestSession& session = std::get<Guest>(kind).session;
    if (session->closed.load()) co_return base::fail(std::string(texts::kRoomClosed));
    WireFrame frame = protocol::RenameMember{std::move(member_id), std::move(name)};
    if (!co_await session->send_to_host(std::move(frame))) {
        co_return base::fail(std::string(texts::kRenameRequestFailed));
    }
    co_return base::Status{};
}

asio::awaitable<base::Status> RoomHandle::kick_member(std::string member_id, std::optional<std::string> reason) const {
    // The default replaces only an absent reason; an empty string that was given is passed on as
    // it is.
    std::string why = reason ? std::move(*reason) : std::string(texts::kDefaultKickReason);
    if (const auto* h = std::get_if<Host>(&kind)) {
        co_return co_await apply_kick_on_host(h->room, h->room->host_id(), std::move(member_id), std::move(why),
                                              protocol::MemberEventKind::Kicked);
    }
    const GuestSession& session = std::get<Guest>(kind).session;
    if (session->closed.load()) co_return base::fail(std::string(texts::kRoomClosed));
    WireFrame frame = protocol::KickMember{std::move(member_id), std::move(why)};
    if (!co_await session->send_to_host(std::move(frame))) co_return base::fail(std::string(texts::kKickRequestFailed));
    co_return base::Status{};
}

asio::awaitable<base::Status> RoomHandle::set_allow_relay(bool allow, std::optional<std::string> preferred_relay_url) const {
    if (const auto* h = std::get_if<Host>(&kind)) {
        const HostRoom& room = h->room;
        // Unlike the operations above, both forms act on this program's own endpoint: no frame is
        // built, and the two calls differ only in whose endpoint, card and settings they pass.
        co_return co_await switch_relay(room->endpoint, room->card.relay_url, room->allow_relay, allow,
                                        std::move(preferred_relay_url), room->settings.endpoint.relay_online_wait);
    }
    const GuestSession& session = std::get<Guest>(kind).session;
    co_return co_await switch_relay(session->endpoint, session->card.relay_url, session->allow_relay, allow,
                                    std::move(preferred_relay_url), session->settings.endpoint.relay_online_wait);
}

// ---- closing ---------------------------------------------------------------------------

asio::awaitable<void> RoomHandle::close(std::string reason) const {
    if (const auto* h = std::get_if<Host>(&kind)) {
        co_await close_host_room(h->room, std::move(reason));
        co_return;
    }
    co_await close_guest_session(std::get<Guest>(kind).session, std::move(reason));
}

}  // namespace quillmere::transport
