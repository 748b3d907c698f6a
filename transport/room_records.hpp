#pragma once
// The records a room hands to the page: room events, the status snapshot,
// its byte counters and the outcome of sending a message. Written as compact
// JSON, never read back.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/tagged.hpp"
#include "guardrail/report.hpp"
#include "protocol/wire.hpp"

namespace quillmere::transport {

// Room events raised while nobody listens are lost; a listener that falls this
// far behind, in events or in bytes, loses the oldest. An event is kept only
// until every listener has it.
inline constexpr std::size_t kRoomEventCapacity = 256;
inline constexpr std::size_t kRoomEventBytes = 16 << 20;
// A member's reader gives up its thread after this many frames in a row, well
// inside the event buffer above.
inline constexpr std::uint32_t kReaderFramesPerTurn = 32;

// ---- byte counters -------------------------------------------------------------

struct NetworkStats {
    std::uint64_t p2p_e2e_bytes_sent = 0;
    std::uint64_t p2p_e2e_bytes_received = 0;
    std::uint64_t cloud_signaling_bytes = 0;
    // No message content ever goes through the HTTP service.
    std::uint64_t cloud_content_bytes = 0;
    friend bool operator==(const NetworkStats&, const NetworkStats&) = default;
};

// The live counters of one room. They only grow; adds and reads are relaxed.
class AtomicStats {
public:
    void add_sent(std::uint64_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
    void add_received(std::uint64_t n) { received_.fetch_add(n, std::memory_order_relaxed); }
    void add_cloud_signaling(std::uint64_t n) { signaling_.fetch_add(n, std::memory_order_relaxed); }

    // The three counters read one after the other.
    NetworkStats snapshot() const {
        return {sent_.load(std::memory_order_relaxed), received_.load(std::memory_order_relaxed),
                signaling_.load(std::memory_order_relaxed), 0};
    }

private:
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> signaling_{0};
};

// ---- room events ---------------------------------------------------------------

struct RoomEvent {
    struct MessageReceived {
        protocol::ChatMessage message;
        bool is_from_self = false;
        protocol::TrustLevel trust_level = protocol::TrustLevel::PeerHuman;
        guardrail::GuardrailReport inbound_guardrail;
    };
    struct PrivateWhisperReceived {
        protocol::PrivateWhisper whisper;
        bool is_from_self = false;
        protocol::TrustLevel trust_level = protocol::TrustLevel::OwnerWhisper;
    };
    struct ApprovalRequested {
        protocol::ApprovalRequest request;
    };
    struct ApprovalDecided {
        protocol::ApprovalDecision decision;
    };
    struct MemberChanged {
        protocol::MemberEventKind kind = protocol::MemberEventKind::Joined;
        protocol::MemberInfo member;
        std::uint16_t members_count = 0;
        bool room_locked = false;
    };
    struct RoomLockChanged {
        bool locked = false;
    };
    struct MemberPresenceChanged {
        std::string member_id;
        bool listening = false;
    };
    struct MemberRenamed {
        std::string member_id;
        std::string old_name;
        std::string new_name;
        bool is_self = false;
    };
    struct RoomClosed {
        std::string reason;
    };

    // The kinds and their "event" tags.
#define QM_ROOM_EVENT_KINDS(X)                               \
    X(MessageReceived, "message_received")                   \
    X(PrivateWhisperReceived, "private_whisper_received")    \
    X(ApprovalRequested, "approval_requested")               \
    X(ApprovalDecided, "approval_decided")                   \
    X(MemberChanged, "member_changed")                       \
    X(RoomLockChanged, "room_lock_changed")                  \
    X(MemberPresenceChanged, "member_presence_changed")      \
    X(MemberRenamed, "member_renamed")                       \
    X(RoomClosed, "room_closed")
    QM_TAGGED_UNION(RoomEvent, QM_ROOM_EVENT_KINDS)

    // Appends the compact JSON: "event" first, then the kind's fields.
    void write(std::string& out) const;
    std::string to_json() const;
    // About what the event takes in memory: its texts, the large ones counted.
    static std::size_t weight(const RoomEvent& event);
};

// A room's event channel with the bounds above.
inline base::BroadcastSender<RoomEvent> room_event_channel() {
    return base::BroadcastSender<RoomEvent>(kRoomEventCapacity, kRoomEventBytes, &RoomEvent::weight);
}

// ---- status snapshot -----------------------------------------------------------

struct RoomStatus {
    std::string room_id;
    std::string topic;
    bool is_host = false;
    std::string local_member_id;
    std::optional<std::string> local_owner_id;  // written as null when absent
    std::string local_endpoint_id;
    std::vector<protocol::MemberInfo> members;
    std::uint16_t max_members = 0;
    bool room_locked = false;
    std::uint32_t turns_used = 0;
    std::uint32_t max_turns = 0;
    std::int64_t expires_at = 0;
    bool closed = false;
    bool allow_relay = true;
    std::optional<std::uint32_t> latency_ms;  // left out when absent
    NetworkStats stats;

    std::string to_json() const;
};

// ---- outcome of sending a chat message --------------------------------------------

struct SendOutcome {
    struct Sent {
        std::string msg_id;
        // Null when the sender does not know it yet (a guest).
        std::optional<std::uint64_t> seq;
        bool redacted = false;
        guardrail::GuardrailReport guardrail;
    };
    struct BlockedByLocalGuardrail {
        guardrail::GuardrailReport guardrail;
        std::string hint;
    };

    // The kinds and their "status" tags.
#define QM_SEND_OUTCOME_KINDS(X) \
    X(Sent, "sent")              \
    X(BlockedByLocalGuardrail, "blocked_by_local_guardrail")
    QM_TAGGED_UNION(SendOutcome, QM_SEND_OUTCOME_KINDS)

    // Appends the compact JSON: "status" first, then the kind's fields.
    void write(std::string& out) const;
    std::string to_json() const;
};

}  // namespace quillmere::transport

// ---- JSON descriptions -------------------------------------------------------------

namespace quillmere::base::json {

template <>
struct Record<transport::NetworkStats> {
    using T = transport::NetworkStats;
    QM_RECORD(NetworkStats);
    static constexpr auto fields = std::tuple{
        field("p2p_e2e_bytes_sent", &T::p2p_e2e_bytes_sent),
        field("p2p_e2e_bytes_received", &T::p2p_e2e_bytes_received),
        field("cloud_signaling_bytes", &T::cloud_signaling_bytes),
        field("cloud_content_bytes", &T::cloud_content_bytes),
    };
};

template <>
struct Record<transport::RoomStatus> {
    using T = transport::RoomStatus;
    QM_RECORD(RoomStatus);
    static constexpr auto fields = std::tuple{
        field("room_id", &T::room_id),
        field("topic", &T::topic),
        field("is_host", &T::is_host),
        field("local_member_id", &T::local_member_id),
        field("local_owner_id", &T::local_owner_id, In::Optional, Out::NullIfAbsent),
        field("local_endpoint_id", &T::local_endpoint_id),
        field("members", &T::members),
        field("max_members", &T::max_members),
        field("room_locked", &T::room_locked),
        field("turns_used", &T::turns_used),
        field("max_turns", &T::max_turns),
        field("expires_at", &T::expires_at),
        field("closed", &T::closed),
        field("allow_relay", &T::allow_relay),
        field("latency_ms", &T::latency_ms, In::Optional, Out::IfPresent),
        field("stats", &T::stats),
    };
};

template <>
struct Record<transport::RoomEvent::MessageReceived> {
    using T = transport::RoomEvent::MessageReceived;
    QM_RECORD(MessageReceived);
    static constexpr auto fields = std::tuple{
        field("message", &T::message),
        field("is_from_self", &T::is_from_self),
        field("trust_level", &T::trust_level),
        field("inbound_guardrail", &T::inbound_guardrail),
    };
};

template <>
struct Record<transport::RoomEvent::PrivateWhisperReceived> {
    using T = transport::RoomEvent::PrivateWhisperReceived;
    QM_RECORD(PrivateWhisperReceived);
    static constexpr auto fields = std::tuple{
        field("whisper", &T::whisper),
        field("is_from_self", &T::is_from_self),
        field("trust_level", &T::trust_level),
    };
};

template <>
struct Record<transport::RoomEvent::ApprovalRequested> {
    using T = transport::RoomEvent::ApprovalRequested;
    QM_RECORD(ApprovalRequested);
    static constexpr auto fields = std::tuple{field("request", &T::request)};
};

template <>
struct Record<transport::RoomEvent::ApprovalDecided> {
    using T = transport::RoomEvent::ApprovalDecided;
    QM_RECORD(ApprovalDecided);
    static constexpr auto fields = std::tuple{field("decision", &T::decision)};
};

template <>
struct Record<transport::RoomEvent::MemberChanged> {
    using T = transport::RoomEvent::MemberChanged;
    QM_RECORD(MemberChanged);
    static constexpr auto fields = std::tuple{
        field("kind", &T::kind),
        field("member", &T::member),
        field("members_count", &T::members_count),
        field("room_locked", &T::room_locked),
    };
};

template <>
struct Record<transport::RoomEvent::RoomLockChanged> {
    using T = transport::RoomEvent::RoomLockChanged;
    QM_RECORD(RoomLockChanged);
    static constexpr auto fields = std::tuple{field("locked", &T::locked)};
};

template <>
struct Record<transport::RoomEvent::MemberPresenceChanged> {
    using T = transport::RoomEvent::MemberPresenceChanged;
    QM_RECORD(MemberPresenceChanged);
    static constexpr auto fields = std::tuple{
        field("member_id", &T::member_id),
        field("listening", &T::listening),
    };
};

template <>
struct Record<transport::RoomEvent::MemberRenamed> {
    using T = transport::RoomEvent::MemberRenamed;
    QM_RECORD(MemberRenamed);
    static constexpr auto fields = std::tuple{
        field("member_id", &T::member_id),
        field("old_name", &T::old_name),
        field("new_name", &T::new_name),
        field("is_self", &T::is_self),
    };
};

template <>
struct Record<transport::RoomEvent::RoomClosed> {
    using T = transport::RoomEvent::RoomClosed;
    QM_RECORD(RoomClosed);
    static constexpr auto fields = std::tuple{field("reason", &T::reason)};
};

template <>
struct Record<transport::SendOutcome::Sent> {
    using T = transport::SendOutcome::Sent;
    QM_RECORD(Sent);
    static constexpr auto fields = std::tuple{
        field("msg_id", &T::msg_id),
        field("seq", &T::seq, In::Optional, Out::NullIfAbsent),
        field("redacted", &T::redacted),
        field("guardrail", &T::guardrail),
    };
};

template <>
struct Record<transport::SendOutcome::BlockedByLocalGuardrail> {
    using T = transport::SendOutcome::BlockedByLocalGuardrail;
    QM_RECORD(BlockedByLocalGuardrail);
    static constexpr auto fields = std::tuple{
        field("guardrail", &T::guardrail),
        field("hint", &T::hint),
    };
};

// Written inside other records (the page's event payload, command results).
template <>
struct Codec<transport::RoomEvent> {
    static std::string expecting() { return "enum RoomEvent"; }
    static void write(Writer& w, const transport::RoomEvent& e);
};

template <>
struct Codec<transport::SendOutcome> {
    static std::string expecting() { return "enum SendOutcome"; }
    static void write(Writer& w, const transport::SendOutcome& o);
};

}  // namespace quillmere::base::json
