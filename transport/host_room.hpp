#pragma once
// The shared state of a hosted room and the host's tasks and rules. Internal
// to the transport: the rest of the program sees only RoomHandle.
//
// Locks: owners, members, peers and pending_approvals each sit behind their
// own async read-write lock and no task holds two at once. Frames are queued
// with no lock held, except a chat message's, which is numbered and queued
// in one step of the publish order; queueing never waits for room.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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

// One admitted member's connection, as the room's other tasks see it.
struct PeerConn {
    std::string member_id;
    std::string short_endpoint_id;
    p2p::Connection connection;
    // Set when the member was removed: its later frames are ignored.
    std::atomic<bool> removed{false};
    std::atomic<bool> dropped{false};
    // A watch on its full queue is running (or it was dropped by one).
    std::atomic<bool> watched{false};
    // Its queue was left full: its read loop waits for room before reading on.
    std::atomic<bool> behind{false};
    // The room's "room_closed" is in its queue.
    std::atomic<bool> told_closed{false};

    // Closes the connection once (the member then leaves as when its stream
    // ends); returns at once.
    void drop();
};

struct PeerLink {
    FrameSender queue;
    std::shared_ptr<PeerConn> conn;
};

struct PendingApproval {
    std::string requester_id;
    std::string owner_id;
    // Arrival order among all requests, so that a requester's oldest goes first.
    std::uint64_t order = 0;
};

// Requests one member may have waiting for its owner at once; a newer one
// pushes its oldest out.
inline constexpr std::size_t kPendingApprovalsPerRequester = 32;

// Member id -> owner token of every person present, and the host's.
using OwnerTokens = std::vector<std::pair<std::string, std::string>>;
using PeerMap = std::unordered_map<std::string, PeerLink>;
using PendingApprovals = std::unordered_map<std::string, PendingApproval>;

// Admission handshakes under way: a place among all of them (waited for, in
// the accept loop), and a share of those per source address (claimed once
// the connection's source is known, never waited for).
class AdmissionSlots {
public:
    AdmissionSlots(std::size_t total, std::size_t per_source);
    // Waits while every place is taken.
    asio::awaitable<void> acquire();
    void release();
    // Counts one more admission from `source`; false when it holds its share.
    bool claim(const std::string& source);
    void unclaim(const std::string& source);

private:
    base::Sender<char> tx_;
    base::Receiver<char> rx_;
    const std::size_t per_source_;
    std::mutex mu_;
    std::map<std::string, std::size_t, std::less<>> from_;
};

struct HostRoomInner {
    HostRoomInner(protocol::InviteCard c, p2p::Endpoint ep, RoomSettings s)
        : card(std::move(c)),
          endpoint(std::move(ep)),
          settings(std::move(s)),
          admissions(settings.max_admissions, settings.max_admissions_per_source) {}

    const protocol::InviteCard card;
    std::string owner_token;
    protocol::MemberInfo host_member;
    std::optional<std::string> passcode;
    std::optional<std::string> signaling_url;
    // Set once, before the room's tasks start: whether the directory took the card.
    bool room_code_registered = false;
    p2p::Endpoint endpoint;
    base::BroadcastSender<RoomEvent> events = room_event_channel();

    base::AsyncRwLock<OwnerTokens> owners;
    base::AsyncRwLock<std::vector<protocol::MemberInfo>> members;
    base::AsyncRwLock<PeerMap> peers;
    base::AsyncRwLock<PendingApprovals> pending_approvals;
    // Held while a chat message is numbered and queued to every member, so
    // that every member receives the messages in the order of their numbers.
    // Taken before `peers`, never while holding another lock.
    base::AsyncRwLock<std::monostate> publish_order;

    std::int64_t expires_at = 0;
    std::atomic<std::uint64_t> message_seq{0};
    std::atomic<std::int64_t> last_activity{0};
    AtomicStats stats;
    std::atomic<std::uint32_t> turns_used{0};
    std::atomic<std::uint32_t> failed_passcodes{0};
    std::atomic<std::uint32_t> latency_ms{0};
    std::atomic<std::uint64_t> approval_order{0};
    guardrail::LocalGuardrail guardrail;
    std::atomic<bool> manual_lock{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> allow_relay{true};

    const RoomSettings settings;
    std::uint64_t idle_timeout_secs = 0;
    AdmissionSlots admissions;

    const std::string& host_id() const { return host_member.member_id; }
    const std::string& room_id() const { return card.room_id; }
    bool locked_with(std::size_t member_count) const {
        return manual_lock.load() || member_count >= card.max_members;
    }
    void raise(RoomEvent event) const { (void)events.send(event); }

    // Sets `closed` with the reason, once; false when the room was closed already.
    bool begin_close(std::string reason);
    // The reason the room was closed with (empty while open).
    std::string close_reason() const;
    // Raises the close's "room_closed", after which no event of an admission
    // reaches the page.
    void raise_closed(std::string reason) const;
    // Raises an admission's event unless the room has closed; false then.
    bool raise_while_open(RoomEvent event) const;

private:
    mutable std::mutex close_mu_;
    std::string close_reason_;
    // Orders the close's "room_closed" against the events of admissions.
    mutable std::mutex event_order_;
};

using HostRoom = std::shared_ptr<HostRoomInner>;

// The lock without giving up the thread when it is free, else in turn. A
// burst of messages sent on the host's thread then reaches the members'
// queues before their writers run, and goes out in shared stream writes.
template <class T>
asio::awaitable<typename base::AsyncRwLock<T>::ReadGuard> read_now(base::AsyncRwLock<T>& lock) {
    if (auto g = lock.try_read()) co_return std::move(g);
    co_return co_await lock.read();
}
template <class T>
asio::awaitable<typename base::AsyncRwLock<T>::WriteGuard> write_now(base::AsyncRwLock<T>& lock) {
    if (auto g = lock.try_write()) co_return std::move(g);
    co_return co_await lock.write();
}

// ---- queueing to members ------------------------------------------------------------

// The sending ends of every connected member, or of the listed ones (in the
// list's order), copied under a short read lock.
asio::awaitable<std::vector<PeerLink>> snapshot_peers(HostRoom room);
asio::awaitable<std::vector<PeerLink>> snapshot_peers(HostRoom room, std::vector<std::string> member_ids);
// Queues one frame to one member without waiting: a member whose queue then
// is full is watched, and dropped once it has taken nothing for the stall
// limit; one whose queue is past catching up is dropped at once. False when
// the member's writer has ended.
bool queue_to(const HostRoom& room, const PeerLink& peer, OutFrame frame);
// The fan-out: one frame to each. Returns how many took it.
std::size_t queue_to_all(const HostRoom& room, const std::vector<PeerLink>& peers, const protocol::WireFrame& frame);
// Puts the room's "room_closed" into a member's queue, once per member.
void tell_closed(const PeerLink& peer, const OutFrame& goodbye);

// ---- the host's rules -----------------------------------------------------------------

// Delivers a numbered message to every connected member, then raises the
// host's own "message_received".
asio::awaitable<void> broadcast_from_host(HostRoom room, protocol::ChatMessage message);
// Takes the next turn, numbers and time-stamps the message and broadcasts it,
// as one step in the room's publish order. nullopt when the turn limit is
// reached (nothing is sent).
asio::awaitable<std::optional<std::uint64_t>> number_and_publish(HostRoom room, protocol::ChatMessage message);
asio::awaitable<base::Status> apply_rename_on_host(HostRoom room, std::string requester_id, std::string target_id,
                                                   std::string new_name);
asio::awaitable<base::Status> apply_kick_on_host(HostRoom room, std::string requester_id, std::string target_id,
                                                 std::string reason, protocol::MemberEventKind kind);
// Takes the next turn unless the limit is reached, in one atomic step.
bool take_turn(HostRoomInner& room);
// What a member leaves behind when it goes: its owner token and its
// approval requests.
asio::awaitable<void> forget_member(HostRoom room, std::string member_id);

// ---- the host's tasks -------------------------------------------------------------------

// A place taken among the admissions under way, and the share of its
// source once claimed; both are given back once the admission has decided.
class AdmissionSlot {
public:
    explicit AdmissionSlot(HostRoom room) : room_(std::move(room)) {}
    AdmissionSlot(AdmissionSlot&& o) noexcept : room_(std::move(o.room_)), source_(std::move(o.source_)) {}
    AdmissionSlot(const AdmissionSlot&) = delete;
    AdmissionSlot& operator=(const AdmissionSlot&) = delete;
    AdmissionSlot& operator=(AdmissionSlot&&) = delete;
    ~AdmissionSlot() { release(); }
    // False when the source already holds its share of the admissions.
    bool claim_source(std::string source);
    void release();

private:
    HostRoom room_;
    std::optional<std::string> source_;
};

asio::awaitable<void> run_host_accept_loop(HostRoom room);
// Admission, then the member's read loop. Errors are transport failures
// before a decision; a refusal is no error.
asio::awaitable<base::Status> handle_host_peer(HostRoom room, p2p::Connection connection, AdmissionSlot slot);
// The member's read loop after its admission (the connection task's second half).
asio::awaitable<void> run_host_read_loop(HostRoom room, std::shared_ptr<PeerConn> peer, protocol::MemberInfo admitted,
                                         p2p::RecvStream recv);
asio::awaitable<void> run_peer_writer(HostRoom room, std::shared_ptr<PeerConn> peer, FrameReceiver queue,
                                      p2p::SendStream send);
asio::awaitable<void> run_host_heartbeat(HostRoom room);
asio::awaitable<void> run_host_watchdog(HostRoom room);

asio::awaitable<void> close_host_room(HostRoom room, std::string reason);

}  // namespace quillmere::transport
