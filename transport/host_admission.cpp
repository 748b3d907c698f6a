// The host's side of the join handshake: challenge, one join request, the
// checks in their order, then admission or refusal; and each member's writer.
#include <algorithm>
#include <variant>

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

// What ends an admission without an error: the text the peer is told, and
// whether the room closes after telling it.
struct Refusal {
    std::string reason;
    bool closes_room = false;
};

// A connection on its way in, once challenged.
struct Arrival {
    HostRoom room;
    p2p::Connection connection;
    std::string guest_id;
    std::string nonce;
    p2p::SendStream send;
    p2p::RecvStream recv;
};

// Closes a connection that keeps its join request back: one that has sent
// nothing by the silence limit, or not all of it by the request limit. Its
// task ends as soon as the request is in (or the admission gives up).
class JoinDeadline {
public:
    JoinDeadline(asio::any_io_executor ex, const p2p::Connection& connection, const RoomTimings& t)
        : start_(SteadyClock::now()), whole_(t.join_request_limit),
          st_(std::make_shared<State>(State{asio::steady_timer(ex, start_ + std::min(t.silence_limit, whole_)),
                                            connection, false})) {
        asio::co_spawn(ex, watch(st_), asio::detached);
    }
    JoinDeadline(const JoinDeadline&) = delete;
    JoinDeadline& operator=(const JoinDeadline&) = delete;
    ~JoinDeadline() { done(); }

    // The request has begun: the whole request's limit holds from now on.
    void heard() {
        if (heard_ || st_->over) return;
        heard_ = true;
        st_->timer.expires_at(start_ + whole_);
    }
    void done() {
        if (st_->over) return;
        st_->over = true;
        st_->timer.cancel();
    }

private:
    struct State {
        asio::steady_timer timer;
        p2p::Connection connection;
        bool over;
    };
    // Runs on the admission's own executor, as every call above does.
    static asio::awaitable<void> watch(std::shared_ptr<State> st) {
        for (;;) {
            auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (st->over) co_return;
            if (!ec) break;  // else the deadline moved: wait for the new one
        }
        st->over = true;
        co_await st->connection.close(0, "no join request");
    }

    const SteadyClock::time_point start_;
    const std::chrono::milliseconds whole_;
    std::shared_ptr<State> st_;
    bool heard_ = false;
};

// The receive half as the join request is read from it: the first bytes that
// arrive tell the deadline that the peer is not silent.
struct HeardStream {
    p2p::RecvStream& recv;
    JoinDeadline& deadline;
    asio::awaitable<base::Result<std::optional<base::Bytes>>> read_exact(std::size_t n) {
        auto got = co_await recv.read_exact(n);
        deadline.heard();
        co_return got;
    }
};

// ---- the stages, in their order ---------------------------------------------------

asio::awaitable<base::Result<Arrival>> send_challenge(HostRoom room, p2p::Connection connection) {
    std::string guest_id = connection.remote_id().to_string();
    auto bi = co_await connection.open_bi();
    if (!bi) co_return std::unexpected(std::move(bi.error()));
    Arrival a{room, std::move(connection), std::move(guest_id), auth::generate_nonce_hex(), std::move(bi->first),
              std::move(bi->second)};
    std::size_t current = 0;
    {
        auto members = co_await room->members.read();
        current = members->size();
    }
    const WireFrame challenge = protocol::Challenge{a.nonce,
                                                    room->card.room_id,
                                                    room->card.topic,
                                                    room->passcode.has_value(),
                                                    room->card.max_members,
                                                    static_cast<std::uint16_t>(current),
                                                    room->expires_at};
    auto wrote = co_await write_frame(a.send, challenge);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    room->stats.add_sent(*wrote);
    co_return a;
}

// Check 1: one join request, in time and within the size limit.
asio::awaitable<base::Result<std::variant<protocol::JoinRequest, Refusal>>> read_join_request(Arrival& a) {
    using Read = std::variant<protocol::JoinRequest, Refusal>;
    const Refusal bad{std::string(texts::kBadHandshakeFrame)};
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    JoinDeadline deadline(ex, a.connection, a.room->settings.timings);
    HeardStream stream{a.recv, deadline};
    auto read = co_await read_frame(stream, kMaxJoinRequestPayload);
    deadline.done();
    if (!read && is_invalid_frame_length(read.error())) co_return Read(bad);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return base::fail(std::string(texts::kDisconnectedDuringJoin));
    a.room->stats.add_received((*read)->wire_size);
    auto* request = (*read)->frame.get_if<protocol::JoinRequest>();
    if (!request) co_return Read(bad);
    co_return Read(std::move(*request));
}

// Check 2.
std::optional<Refusal> check_room_open(const HostRoomInner& room) {
    if (room.closed.load() || room.card.is_expired()) return Refusal{std::string(texts::kRoomEndedOrExpired)};
    return std::nullopt;
}

// Check 3, which refuses nobody: the owner whose token the request proves, if any.
asio::awaitable<std::optional<std::string>> find_owner(const Arrival& a, const protocol::JoinRequest& request) {
    if (!request.owner_token_proof_hex) co_return std::nullopt;
    auto& room = *a.room;
    auto owners = co_await room.owners.read();
    for (const auto& [member_id, token] : *owners) {
        if (auth::verify_passcode_proof(token, room.room_id(), room.card.host_endpoint_id, a.guest_id, a.nonce,
                                        *request.owner_token_proof_hex))
            co_return member_id;
    }
    co_return std::nullopt;
}

// Check 4: the passcode, for a peer that is not owner-bound. Failed proofs in
// a row close the room at the third.
std::optional<Refusal> check_passcode(const Arrival& a, const protocol::JoinRequest& request, bool owner_bound) {
    auto& room = *a.room;
    if (owner_bound || !room.passcode) return std::nullopt;
    const bool ok = request.passcode_proof_hex &&
                    auth::verify_passcode_proof(*room.passcode, room.room_id(), room.card.host_endpoint_id,
                                                a.guest_id, a.nonce, *request.passcode_proof_hex);
    if (ok) {
        room.failed_passcodes.store(0);
        return std::nullopt;
    }
    const std::uint32_t failures = room.failed_passcodes.fetch_add(1) + 1;
    return Refusal{std::string(texts::kWrongPasscode), failures >= 3};
}

// A seat taken in the member list.
struct Seat {
    protocol::MemberInfo record;
    std::vector<protocol::MemberInfo> members;  // right after the admission
    bool locked = false;
    std::optional<std::string> issued_token;
};

// Checks 5 and 6, and the seat, in one step of the member list: two
// admissions cannot both take the last seat.
asio::awaitable<std::variant<Seat, Refusal>> take_seat(const Arrival& a, const protocol::JoinRequest& request,
                                                       const std::optional<std::string>& owner_id) {
    auto& room = *a.room;
    const bool owner_bound = owner_id.has_value();
    Seat seat;
    auto& r = seat.record;
    r.member_id = generate_member_id();
    r.endpoint_id = a.guest_id;
    r.name = request.member_name;
    r.role = request.role;
    r.agent_card = request.agent_card;
    r.is_host = false;
    r.owner_id = owner_id;
    r.listening = true;
    // Issued only to a person who is not bound to an owner, and stored only
    // once the peer is admitted.
    if (request.role == protocol::SenderRole::Human && !owner_bound) seat.issued_token = generate_owner_token();

    auto members = co_await room.members.write();
    if (!owner_bound && room.manual_lock.load()) co_return Refusal{std::string(texts::kManuallyLocked)};
    if (members->size() >= room.card.max_members) {
        co_return Refusal{fmt::format(fmt::runtime(texts::kRoomFull), members->size(), room.card.max_members)};
    }
    if (owner_id) {
        auto owner = std::find_if(members->begin(), members->end(), [&](auto& m) { return m.member_id == *owner_id; });
        if (owner != members->end()) r.owner_name = owner->name;
    }
    members->push_back(r);
    seat.locked = room.locked_with(members->size());
    seat.members = *members;
    co_return seat;
}

// ---- the outcomes -------------------------------------------------------------------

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

asio::awaitable<base::Status> refuse(Arrival& a, Refusal refusal) {
    co_await reject_peer(a.room, a.send, std::move(refusal.reason));
    if (refusal.closes_room) co_await close_host_room(a.room, std::string(texts::kClosePasscodeAttempts));
    co_return base::Status{};
}

// Takes an admitted member out again, telling nobody.
asio::awaitable<void> remove_admitted(HostRoom room, std::string member_id) {
    {
        auto members = co_await room->members.write();
        std::erase_if(*members, [&](auto& m) { return m.member_id == member_id; });
    }
    {
        auto peers = co_await room->peers.write();
        peers->erase(member_id);
    }
    co_await forget_member(room, member_id);
}

asio::awaitable<base::Status> admit(Arrival a, Seat seat, AdmissionSlot slot) {
    HostRoom room = a.room;
    const protocol::MemberInfo& record = seat.record;
    const std::string& member_id = record.member_id;
    if (seat.issued_token) {
        auto owners = co_await room->owners.write();
        owners->emplace_back(member_id, *seat.issued_token);
    }
    auto [queue_tx, queue_rx] = frame_queue();
    auto peer = std::make_shared<PeerConn>();
    peer->member_id = member_id;
    peer->short_endpoint_id = a.connection.remote_id().short_string();
    peer->connection = a.connection;
    PeerLink link{std::move(queue_tx), peer};
    {
        auto peers = co_await room->peers.write();
        peers->insert_or_assign(member_id, link);
    }
    // A close that copied the peers before this member was in has not told
    // it; one that comes later finds it in `peers`.
    const bool closing = room->closed.load();

    protocol::JoinDecision decision;
    decision.accepted = true;
    decision.member_id = member_id;
    decision.owner_id = record.owner_id;
    decision.issued_owner_token = seat.issued_token;
    decision.members = seat.members;
    decision.room_locked = seat.locked;
    decision.turns_used = room->turns_used.load();
    decision.max_turns = room->card.max_turns;
    const WireFrame acceptance = std::move(decision);
    auto wrote = co_await write_frame(a.send, acceptance);
    if (!wrote) {
        co_await remove_admitted(room, member_id);
        co_return std::unexpected(std::move(wrote.error()));
    }
    room->stats.add_sent(*wrote);
    slot.release();

    if (closing) {
        // Admitted into a room that is closing: it hears the close's reason
        // after its acceptance, and nobody hears of its joining.
        const WireFrame bye = protocol::RoomClosed{room->close_reason()};
        if (auto out = encode_out(bye)) tell_closed(link, out);
        co_await remove_admitted(room, member_id);
        link = PeerLink();
        co_await run_peer_writer(room, std::move(peer), std::move(queue_rx), std::move(a.send));
        co_return base::Status{};
    }

    if (seat.locked && room->signaling_url) co_await lock_room_on_signaling(*room->signaling_url, room->room_id());

    const auto count = static_cast<std::uint16_t>(seat.members.size());
    {
        auto others = co_await snapshot_peers(room);
        std::erase_if(others, [&](auto& p) { return p.conn->member_id == member_id; });
        const WireFrame joined = protocol::MemberEvent{protocol::MemberEventKind::Joined, record, count, seat.locked};
        (void)queue_to_all(room, others, joined);
    }
    (void)room->raise_while_open(RoomEvent::MemberChanged{protocol::MemberEventKind::Joined, record, count, seat.locked});
    spdlog::info(fmt::runtime(texts::kLogJoined), room->room_id(), member_id, record.owner_id.has_value());

    spawn_detached(run_peer_writer(room, peer, std::move(queue_rx), std::move(a.send)));
    link = PeerLink();  // only the entry in `peers` keeps the queue open
    co_await run_host_read_loop(room, std::move(peer), record, std::move(a.recv));
    co_return base::Status{};
}

}  // namespace

asio::awaitable<base::Status> handle_host_peer(HostRoom room, p2p::Connection connection, AdmissionSlot slot) {
    auto challenged = co_await send_challenge(room, std::move(connection));
    if (!challenged) co_return std::unexpected(std::move(challenged.error()));
    Arrival& a = *challenged;

    auto read = co_await read_join_request(a);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (auto* refusal = std::get_if<Refusal>(&*read)) co_return co_await refuse(a, std::move(*refusal));
    const auto& request = std::get<protocol::JoinRequest>(*read);

    if (auto refusal = check_room_open(*room)) co_return co_await refuse(a, std::move(*refusal));
    const auto owner_id = co_await find_owner(a, request);
    if (auto refusal = check_passcode(a, request, owner_id.has_value())) co_return co_await refuse(a, std::move(*refusal));
    auto seat = co_await take_seat(a, request, owner_id);
    if (auto* refusal = std::get_if<Refusal>(&seat)) co_return co_await refuse(a, std::move(*refusal));

    co_return co_await admit(std::move(a), std::get<Seat>(std::move(seat)), std::move(slot));
}

asio::awaitable<void> run_peer_writer(HostRoom room, std::shared_ptr<PeerConn> peer, FrameReceiver queue,
                                      p2p::SendStream send) {
    (void)co_await drain_queue(queue, send, [&room](std::uint64_t n) { room->stats.add_sent(n); });
    (void)co_await send.finish();
    (void)peer;
}

}  // namespace quillmere::transport
