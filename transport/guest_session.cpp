// The guest's side of a room: the join handshake, then the writer, the
// heartbeat and the reader of the session.
#include "transport/guest_session.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "p2p/relay_url.hpp"
#include "protocol/auth.hpp"
#include "transport/room_texts.hpp"

namespace quillmere::transport {

using protocol::SenderRole;
using protocol::TrustLevel;
using protocol::WireFrame;

// Waits for space in the outgoing queue until the stalled-member limit runs out. True means the
// frame was queued for run_guest_writer, not that the host received it; false covers a closed
// queue, a frame that cannot be encoded and a missed deadline.
asio::awaitable<bool> GuestSessionInner::send_to_host(protocol::WireFrame frame) {
    auto tx = outgoing.get();
    if (!tx) co_return false;
    auto out = encode_out(frame);
    if (!out) co_return false;
    const auto deadline = SteadyClock::now() + settings.timings.stalled_member_limit;
    co_return co_await queue_until(std::move(*tx), std::move(out), deadline) == Queued::Sent;
}

// Never waits: a frame that does not fit in the queue at once is dropped. Pings and pongs go this
// way, so a slow connection holds up neither the heartbeat nor the reader.
void GuestSessionInner::offer_to_host(const protocol::WireFrame& frame) {
    auto tx = outgoing.get();
    if (!tx) return;
    if (auto out = encode_out(frame)) (void)tx->try_send(std::move(out));
}

namespace {

// "1.2.3.4:5" or "[::1]:5"; nullopt for anything else.
std::optional<p2p::SocketAddr> parse_socket_addr(std::string_view text) {
    std::string_view host;
    std::string_view port;
    // For "[::1]:5" the "]:" is found at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6.
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address without brackets is refused, since in "::1:5" the port cannot be told
        // from the address.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    std::uint16_t port_number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    // The whole text must be a number that fits 16 bits: "70000" is out of range, and "80x" stops
    // before the end.
    if (ec != std::errc{} || end != port.data() + port.size() || port.empty()) return std::nullopt;
    boost::system::error_code bad;
    auto address = asio::ip::make_address(std::string(host), bad);
    if (bad) return std::nullopt;
    if (text.starts_with('[') != address.is_v6()) return std::nullopt;
    return p2p::SocketAddr(address, port_number);
}

// Only a default policy gives way to the card's relay; a custom or disabled choice of the guest
// stands. The card's URL then passes through bind_endpoint's custom branch, where one that does
// not parse fails the join.
RelayPolicy resolve_relay(const RelayPolicy& asked, const protocol::InviteCard& card) {
    if (std::holds_alternative<RelayPolicy::Default>(asked.kind) && card.relay_url) {
        return RelayPolicy::custom(*card.relay_url);
    }
    return asked;
}

// Ends the session from inside (host gone, kicked, host's close): the local
// member's page hears it once, and the endpoint is released.
asio::awaitable<void> end_from_host(GuestSession session, std::string reason) {
    // The exchange lets exactly one closer through, whether the end comes from here or from
    // close_guest_session, so RoomClosed is raised once. Unlike that function, this one sends no
    // goodbye and does not pause.
    if (session->closed.exchange(true)) co_return;
    session->raise(RoomEvent::RoomClosed{std::move(reason)});
    session->outgoing.close();
    co_await session->endpoint.close();
}

struct Trust {
    TrustLevel level;
    bool scan;
};

// The order of the checks decides. A system message comes first and is scanned unless it carries
// our own id; then our owner, then an agent we own, then ourselves, and the rest by role. If we
// are "a1", owned by "h1", messages from "h1" and "a1" get Owner without a scan, while one from
// another human "h2" gets PeerHuman with a scan.
Trust guest_trust(const GuestSessionInner& s, const protocol::ChatMessage& m) {
    const bool from_self = m.sender_id == s.member_id;
    if (m.sender_role == SenderRole::System) return {TrustLevel::System, !from_self};
    if (s.owner_id && *s.owner_id == m.sender_id) return {TrustLevel::Owner, false};
    if (m.sender_owner_id && *m.sender_owner_id == s.member_id) return {TrustLevel::MyAgent, true};
    if (from_self) return {TrustLevel::Owner, false};
    return {m.sender_role == SenderRole::Human ? TrustLevel::PeerHuman : TrustLevel::PeerAgent, true};
}

// What one frame from the host leaves the reader to do.
enum class Next : std::uint8_t { Read, Closed };

// Applies one frame to the session state and raises the matching event. A frame kind without a
// branch here is ignored and reading goes on; only RoomClosed stops the reader.
asio::awaitable<Next> on_frame(const GuestSession& s, const WireFrame& frame) {
    if (const auto* f = frame.get_if<protocol::DeliverMessage>()) {
        // Continues the count that join_guest took from the host's decision, and our own messages
        // delivered back count as well.
        s->turns_used.fetch_add(1);
        const Trust trust = guest_trust(*s, f->message);
        auto report = trust.scan ? s->guardrail.scan_inbound(f->message.content)
                                 : clean_inbound_report(f->message.content);
        const bool from_self = f->message.sender_id == s->member_id;
        s->raise(RoomEvent::MessageReceived{f->message, from_self, trust.level, std::move(report)});
    }
    if (const auto* f = frame.get_if<protocol::DeliverPrivateWhisper>()) {
        const bool from_self = f->whisper.sender_id == s->member_id;
        const bool from_owner = s->owner_id && *s->owner_id == f->whisper.sender_id;
        // Everything not from our owner is labelled MyAgent, including our own whisper coming
        // back, which from_self tells apart.
        s->raise(RoomEvent::PrivateWhisperReceived{f->whisper, from_self,
                                                   from_owner ? TrustLevel::OwnerWhisper : TrustLevel::MyAgent});
    }
    if (const auto* f = frame.get_if<protocol::RequestApproval>()) {
        s->raise(RoomEvent::ApprovalRequested{f->request});
    }
    if (const auto* f = frame.get_if<protocol::DecideApproval>()) {
        s->raise(RoomEvent::ApprovalDecided{f->decision});
    }
    if (const auto* f = frame.get_if<protocol::MemberEvent>()) {
        s->room_locked.store(f->room_locked);
        {
            // The inner block releases the write lock before the event is raised, so a subscriber
            // that reads the member list does not have to wait for this coroutine. The presence
            // and rename branches do the same.
            auto members = co_await s->members.write();
            const auto& id = f->member.member_id;
            if (f->kind == protocol::MemberEventKind::Joined) {
                // The list may already hold this member from the join decision, so a repeated id
                // is not added again; the event is raised all the same.
                if (std::none_of(members->begin(), members->end(), [&](auto& m) { return m.member_id == id; }))
                    members->push_back(f->member);
            } else {
                // Any kind other than Joined takes the member off the list; an id not on it
                // changes nothing.
                std::erase_if(*members, [&](auto& m) { return m.member_id == id; });
            }
        }
        s->raise(RoomEvent::MemberChanged{f->kind, f->member, f->members_count, f->room_locked});
    }
    if (const auto* f = frame.get_if<protocol::RoomLockChanged>()) {
        s->room_locked.store(f->locked);
        s->raise(RoomEvent::RoomLockChanged{f->locked});
    }
    if (const auto* f = frame.get_if<protocol::MemberPresenceChanged>()) {
        {
            auto members = co_await s->members.write();
            auto it = std::find_if(members->begin(), members->end(),
                                   [&](auto& m) { return m.member_id == f->member_id; });
            if (it != members->end()) it->listening = f->listening;
        }
        s->raise(RoomEvent::MemberPresenceChanged{f->member_id, f->listening});
    }
    if (const auto* f = frame.get_if<protocol::MemberRenamed>()) {
        {
            auto members = co_await s->members.write();
            auto it = std::find_if(members->begin(), members->end(),
                                   [&](auto& m) { return m.member_id == f->member_id; });
            if (it != members->end()) it->name = f->new_name;
            // Each agent's entry holds its own copy of the owner's name. When "h1" becomes "Bo",
            // the entry of "h1" gets the new name, and each entry whose owner_id is "h1" gets it
            // as owner_name.
            for (auto& m : *members) {
                if (m.owner_id && *m.owner_id == f->member_id) m.owner_name = f->new_name;
            }
        }
        const bool is_self = f->member_id == s->member_id;
        if (is_self) s->set_member_name(f->new_name);
        s->raise(RoomEvent::MemberRenamed{f->member_id, f->old_name, f->new_name, is_self});
    }
    if (const auto* f = frame.get_if<protocol::RoomClosed>()) {
        co_await end_from_host(s, f->reason);
        co_return Next::Closed;
    }
    if (const auto* f = frame.get_if<protocol::Ping>()) {
        // Returns the host's timestamp unchanged, so the host can measure the round trip against
        // its own clock.
        const WireFrame pong = protocol::Pong{f->ts};
        s->offer_to_host(pong);
    }
    if (const auto* f = frame.get_if<protocol::Pong>()) {
        // The timestamp is the one from our own ping, so the clocks of the two sides need not
        // agree.
        s->latency_ms.store(latency_from(f->ts));
    }
    co_return Next::Read;
}

}  // namespace

// The only user of the send half once the session runs, so frames cannot interleave. It ends when
// the queue is closed and drained or a write fails, and finishes the stream in both cases.
asio::awaitable<void> run_guest_writer(GuestSession session, FrameReceiver queue, p2p::SendStream send) {
    auto st = co_await drain_queue(queue, send, [&session](std::uint64_t n) { session->stats.add_sent(n); });
    if (!st) spdlog::debug(fmt::runtime(texts::kLogGuestWriteEnded), st.error().message());
    (void)co_await send.finish();
}

// The first ping goes out at once. The closed flag is checked once a period, so after a close this
// coroutine can keep the session object alive for up to one more period.
asio::awaitable<void> run_guest_heartbeat(GuestSession session) {
    for (;;) {
        if (session->closed.load()) co_return;
        const WireFrame ping = protocol::Ping{base::unix_millis()};
        session->offer_to_host(ping);
        co_await sleep_for(session->settings.timings.heartbeat_period);
    }
}

asio::awaitable<void> run_guest_reader(GuestSession session, p2p::RecvStream recv) {
    for (std::uint32_t n = 1;; ++n) {
        // Frames already buffered are read without a pause; giving the thread
        // up now and then lets the room's event subscribers on it keep up
        // with a burst instead of falling behind their event buffer.
        if (n % kReaderFramesPerTurn == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto read = co_await read_frame(recv);
        // A read error and a plain end of stream count alike as a lost host, because a host that
        // closes the room sends RoomClosed first. After a local close the read fails too, but
        // end_from_host then finds the flag set and does nothing.
        if (!read || !*read) {
            co_await end_from_host(session, std::string(texts::kHostConnectionLost));
            co_return;
        }
        session->stats.add_received((*read)->wire_size);
        note_frame_size((*read)->wire_size);
        if (co_await on_frame(session, (*read)->frame) == Next::Closed) co_return;
    }
}

// Leaves the room from our side, in a fixed order: set the flag, queue the goodbye, close the
// queue, pause, raise the event, close the endpoint. A second call, or one after the host ended
// the session, returns at once.
asio::awaitable<void> close_guest_session(GuestSession session, std::string reason) {
    if (session->closed.exchange(true)) co_return;
    const WireFrame bye = protocol::LeaveRoom{reason};
    if (auto tx = session->outgoing.get()) {
        if (auto out = encode_out(bye)) {
            // Bounded, so a full queue towards a stuck host cannot hold up the close; the goodbye
            // is then given up.
            const auto deadline = SteadyClock::now() + session->settings.timings.close_queue_limit;
            (void)co_await queue_until(std::move(*tx), std::move(out), deadline);
        }
    }
    // The writer finishes the stream after the goodbye.
    session->outgoing.close();
    // Gives the writer time to send what is queued, as closing the endpoint right away could cut
    // the goodbye off.
    co_await sleep_for(session->settings.timings.goodbye_pause);
    session->raise(RoomEvent::RoomClosed{std::move(reason)});
    co_await session->endpoint.close();
}

// Binds an endpoint, connects to the host and runs the handshake on one stream: Challenge in,
// JoinRequest out, JoinDecision in. The session is built only after acceptance, and its three
// coroutines start last.
asio::awaitable<base::Result<RoomHandle>> RoomHandle::join_guest(JoinSettings join, RoomSettings settings) {
    if (join.card.is_expired()) co_return base::fail(std::string(texts::kCardExpired));
    const RelayPolicy policy = resolve_relay(join.relay, join.card);
    std::vector<std::string> no_protocols;
    auto bound = co_await bind_endpoint(std::move(no_protocols), policy, settings.endpoint);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    p2p::Endpoint endpoint = std::move(*bound);
    // Whatever fails below, nothing stays open.
    struct CloseOnFailure {
        // A destructor cannot await, so it starts the close as a separate coroutine holding its
        // own copy of the endpoint. Setting ep to null turns the guard off.
        p2p::Endpoint* ep;
        ~CloseOnFailure() {
            if (ep) spawn_detached([](p2p::Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(*ep));
        }
    } guard{&endpoint};

    const std::string guest_id = endpoint.id().to_string();
    auto host_id = p2p::EndpointId::parse(join.card.host_endpoint_id);
    if (!host_id) co_return base::fail(std::string(texts::kBadHostEndpointId), std::move(host_id.error()));

    p2p::EndpointAddr host{*host_id, std::nullopt, {}};
    // Without a usable relay URL the connection relies on the card's direct addresses alone.
    if (join.card.relay_url && !policy.is_disabled() && p2p::RelayUrl::parse(*join.card.relay_url)) {
        host.relay_url = join.card.relay_url;
    }
    for (const auto& text : join.card.direct_addrs) {
        // An address that does not parse is skipped rather than failing the join.
        if (auto a = parse_socket_addr(text)) host.direct_addrs.push_back(*a);
    }

    auto connection = co_await endpoint.connect(std::move(host), std::string(ROOM_ALPN));
    if (!connection) co_return base::fail(std::string(texts::kConnectFailed), std::move(connection.error()));
    // The host opens the stream and the guest accepts it; the session later uses the same two
    // halves.
    auto bi = co_await connection->accept_bi();
    if (!bi) co_return base::fail(std::string(texts::kAcceptStreamFailed), std::move(bi.error()));
    p2p::SendStream send = std::move(bi->first);
    p2p::RecvStream recv = std::move(bi->second);
    // Counted here because the session and its counters do not exist yet; the sums are added once
    // it does.
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;

    auto first = co_await read_frame(recv);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (!*first) co_return base::fail(std::string(texts::kClosedBeforeChallenge));
    bytes_received += (*first)->wire_size;
    // Points into first, which must therefore stay alive and unchanged until the challenge's
    // expiry is read further down.
    const auto* challenge = (*first)->frame.get_if<protocol::Challenge>();
    if (!challenge) {
        co_return base::fail(fmt::format(fmt::runtime(texts::kExpectedChallenge), (*first)->frame.debug_string()));
    }
    if (challenge->room_id != join.card.room_id) co_return base::fail(std::string(texts::kRoomIdMismatch));

    protocol::JoinRequest request;
    request.member_name = join.member_name;
    request.role = join.role;
    request.agent_card = join.agent_card;
    if (challenge->require_passcode) {
        if (!join.passcode) co_return base::fail(std::string(texts::kPasscodeRequired));
        // The request carries the proof, not the passcode. It is computed over the room id, both
        // endpoint ids and this challenge's nonce, so it has to be made anew for each join.
        request.passcode_proof_hex = protocol::auth::compute_passcode_proof(
            *join.passcode, challenge->room_id, join.card.host_endpoint_id, guest_id, challenge->nonce_hex);
    }
    // Independent of the passcode: a request may carry both proofs, one or none.
    if (join.owner_token) {
        request.owner_token_proof_hex = protocol::auth::compute_passcode_proof(
            *join.owner_token, challenge->room_id, join.card.host_endpoint_id, guest_id, challenge->nonce_hex);
    }
    const WireFrame request_frame = std::move(request);
    auto wrote = co_await write_frame(send, request_frame);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    bytes_sent += *wrote;

    auto second = co_await read_frame(recv);
    if (!second) co_return std::unexpected(std::move(second.error()));
    if (!*second) co_return base::fail(std::string(texts::kClosedBeforeDecision));
    bytes_received += (*second)->wire_size;
    const auto* decision = (*second)->frame.get_if<protocol::JoinDecision>();
    if (!decision) {
        co_return base::fail(fmt::format(fmt::runtime(texts::kExpectedDecision), (*second)->frame.debug_string()));
    }
    if (!decision->accepted) {
        co_return base::fail(fmt::format(fmt::runtime(texts::kJoinRefused),
                                         decision->reason.value_or(std::string(texts::kUnknownReason))));
    }

    auto [queue_tx, queue_rx] = frame_queue();
    auto session = std::make_shared<GuestSessionInner>(join.card, endpoint, std::move(queue_tx), std::move(settings));
    session->member_id = decision->member_id.value_or(std::string(texts::kFallbackGuestId));
    session->passcode = join.passcode;
    session->issued_owner_token = decision->issued_owner_token;
    session->owner_id = decision->owner_id;
    session->set_member_name(join.member_name);
    {
        auto members = co_await session->members.write();
        *members = decision->members;
    }
    // The later of the two times counts: with 1000 on the card and 1600 in the challenge, the
    // session expires at 1600.
    session->expires_at = std::max(join.card.expires_at, challenge->expires_at);
    session->stats.add_sent(bytes_sent);
    session->stats.add_received(bytes_received);
    session->turns_used.store(decision->turns_used);
    session->max_turns = decision->max_turns;
    session->guardrail.block_high_risk = join.block_high_risk;
    session->role = join.role;
    session->room_locked.store(decision->room_locked);
    session->allow_relay.store(!join.relay.is_disabled());
    // From here on the session is responsible for closing the endpoint, so the guard must not.
    guard.ep = nullptr;

    // Started only after every field above is set, since the three read the session without
    // further setup. Each holds a shared pointer that keeps the session alive, and the writer and
    // the reader each take over one half of the stream.
    spawn_detached(run_guest_writer(session, std::move(queue_rx), std::move(send)));
    spawn_detached(run_guest_heartbeat(session));
    spawn_detached(run_guest_reader(session, std::move(recv)));
    co_return RoomHandle{Guest{std::move(session)}};
}

}  // namespace quillmere::transport
