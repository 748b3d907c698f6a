/*
 * Declares the data that travels on a room stream and how it maps to JSON. Macro lists of names
 * and strings produce the enums, plain structs hold the records, and WireFrame holds one frame
 * kind picked by its tag. The second half, in base::json, gives structs a Record description that
 * pairs JSON keys with member pointers, and ties WireFrame to the generic codec. A new field
 * therefore needs both a struct member and an entry in that struct's fields tuple. A new frame
 * kind needs its struct and a line in QM_WIRE_FRAME_KINDS as well.
 */
#pragma once
// The room stream's records, string enums and frames, with their exact JSON.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tagged.hpp"

namespace quillmere::protocol {

namespace json = base::json;
using json::In;
using json::Out;

// ---- string enums ----------------------------------------------------------

#define QM_SENDER_ROLES(X) X(Human, "human") X(Agent, "agent") X(System, "system")
// These lists are expanded twice, once for the enum and once by QM_STRING_ENUM further down, so a
// name added here reaches both the C++ values and the JSON side. The quoted string is the wire
// spelling, and changing it breaks peers that still use the old one.
#define QM_MEMBER_EVENT_KINDS(X) X(Joined, "joined") X(Left, "left") X(Kicked, "kicked")
// The wire string stands next to the name instead of being derived from it: OwnerWhisper pairs
// with owner_whisper, and a plain lower-casing would lose the underscore.
#define QM_TRUST_LEVELS(X)                                                                               \
    X(Owner, "owner") X(OwnerWhisper, "owner_whisper") X(MyAgent, "my_agent") X(PeerHuman, "peer_human") \
    X(PeerAgent, "peer_agent") X(System, "system")

// The one-byte underlying type caps a list at 256 distinct values, far above the few in use.
enum class SenderRole : std::uint8_t { QM_ENUM_VALUES(QM_SENDER_ROLES) };
enum class MemberEventKind : std::uint8_t { QM_ENUM_VALUES(QM_MEMBER_EVENT_KINDS) };
// Written only: nothing reads a trust level back.
enum class TrustLevel : std::uint8_t { QM_ENUM_VALUES(QM_TRUST_LEVELS) };

std::string_view to_string(SenderRole r);
std::string_view to_string(MemberEventKind k);
std::string_view to_string(TrustLevel t);
// Parsing returns a Result because incoming text may match no listed role. The other direction,
// to_string, has no such case and returns a plain view.
base::Result<SenderRole> parse_sender_role(std::string_view s);
base::Result<MemberEventKind> parse_member_event_kind(std::string_view s);

// ---- records ---------------------------------------------------------------

struct AgentCardSummary {
    std::string name;
    std::string provider;
    std::string description;
    // Order matters to equality: the defaulted comparison goes element by element, so the same
    // capabilities in another order make two cards unequal.
    std::vector<std::string> capabilities;
    friend bool operator==(const AgentCardSummary&, const AgentCardSummary&) = default;
};

// Shared by the member list in JoinDecision and by MemberEvent, so a change to these fields alters
// the JSON of both frames.
struct MemberInfo {
    std::string member_id;
    std::string endpoint_id;
    std::string name;
    SenderRole role = SenderRole::Human;
    AgentCardSummary agent_card;
    bool is_host = false;
    // Owner id and owner name are separate optionals. Nothing in the type ties them together, so
    // code that finds one set must still check the other.
    std::optional<std::string> owner_id;
    std::optional<std::string> owner_name;
    // Starts true, unlike the listening flags of UpdatePresence and MemberPresenceChanged, which
    // start false. The key is In::Default in the description below, so a member record without it
    // counts as listening.
    bool listening = true;
    friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

struct AttachmentMeta {
    std::string filename;
    // Unsigned 64-bit, so sizes beyond 4 GiB fit. A JSON reader that keeps numbers as doubles
    // holds them exactly only up to 2^53.
    std::uint64_t size_bytes = 0;
    // Held as text, not bytes, so equality is by character: the same digest in upper case and in
    // lower case compares unequal.
    std::string sha256;
    std::optional<std::string> mime_type;
    friend bool operator==(const AttachmentMeta&, const AttachmentMeta&) = default;
};

// Carries the sender's name and an excerpt along with the ids, so a reader can show the quote
// without holding the quoted message.
struct QuotedMessage {
    std::uint64_t seq = 0;
    std::string msg_id;
    std::string sender_name;
    std::string excerpt;
    friend bool operator==(const QuotedMessage&, const QuotedMessage&) = default;
};

// The delivered form of a message. Next to SendMessage it adds seq, the sender's id, name and
// owner, the mentions and a timestamp; a sending frame can only state an optional role override
// about its sender.
struct ChatMessage {
    std::uint64_t seq = 0;
    std::string msg_id;
    std::string sender_id;
    std::string sender_name;
    SenderRole sender_role = SenderRole::Human;
    // Unset optionals here are dropped from the JSON instead of being written as null, so a reader
    // must treat a missing key as normal.
    std::optional<std::string> sender_owner_id;
    std::optional<std::string> sender_owner_name;
    std::string content;
    // The description gives this list no Out option, so it is not dropped when empty, whereas
    // attachments below are marked Out::IfNotEmpty and vanish.
    std::vector<std::string> mentions;
    std::optional<QuotedMessage> reply_to;
    std::optional<std::string> a2a_task_id;
    std::vector<AttachmentMeta> attachments;
    std::int64_t timestamp = 0;
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Has no seq, unlike ChatMessage, so a whisper cannot be placed in the chat's numbering. Only
// msg_id and timestamp tell one whisper from another by the same sender.
struct PrivateWhisper {
    std::string msg_id;
    std::string sender_id;
    std::string sender_name;
    SenderRole sender_role = SenderRole::Human;
    // Unset and empty are different states: std::nullopt leaves the key out of the JSON, while a
    // set but empty string is present and is written.
    std::optional<std::string> target_member_id;
    std::string content;
    std::int64_t timestamp = 0;
    friend bool operator==(const PrivateWhisper&, const PrivateWhisper&) = default;
};

struct ApprovalRequest {
    std::string request_id;
    std::string requester_id;
    std::string requester_name;
    std::string title;
    std::string detail;
    // The one field of this record that is In::Default: a request may omit it and the string stays
    // empty.
    std::string proposed_action;
    std::int64_t timestamp = 0;
    friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

struct ApprovalDecision {
    // Links the decision to the ApprovalRequest with the same request_id. Title and detail are not
    // repeated, so a receiver needs the earlier request to show what was decided.
    std::string request_id;
    // Starts false, so a decision on which nobody set the flag reads as a refusal.
    bool approved = false;
    std::string owner_note;
    std::string decided_by_id;
    std::string decided_by_name;
    std::int64_t timestamp = 0;
    friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

// ---- frame kinds -----------------------------------------------------------

struct Challenge {
    std::string nonce_hex;
    std::string room_id;
    std::string topic;
    // JoinRequest keeps passcode_proof_hex optional, so a join to a room without a passcode needs
    // no placeholder there.
    bool require_passcode = false;
    // Sixteen bits, so at most 65535 members. MemberEvent::members_count has the same width and
    // can be compared with this directly.
    std::uint16_t max_members = 0;
    std::uint16_t current_members = 0;
    std::int64_t expires_at = 0;
    friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct JoinRequest {
    std::string member_name;
    SenderRole role = SenderRole::Human;
    AgentCardSummary agent_card;
    // The two proofs are independent optionals: a request can carry neither, either one or both,
    // and an unset one leaves no key in the JSON.
    std::optional<std::string> passcode_proof_hex;
    std::optional<std::string> owner_token_proof_hex;
    friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

struct JoinDecision {
    // Starts false, so a decision left unfilled refuses. The ids, the token and the reason are
    // optional, but the lock flag and the turn counts have no In option below, so a refusal
    // carries them too.
    bool accepted = false;
    std::optional<std::string> member_id;
    std::optional<std::string> owner_id;
    std::optional<std::string> issued_owner_token;
    std::optional<std::string> reason;
    std::vector<MemberInfo> members;
    bool room_locked = false;
    // Both turn counts are unsigned. Compare them before subtracting: with turns_used 5 and
    // max_turns 3, max_turns - turns_used wraps to 4294967294.
    std::uint32_t turns_used = 0;
    std::uint32_t max_turns = 0;
    friend bool operator==(const JoinDecision&, const JoinDecision&) = default;
};

struct SendMessage {
    std::string msg_id;
    std::string content;
    // Unset means the sender asks for no particular role. It is the only field here marked
    // Out::NullIfAbsent, so the key stays in the JSON with a null value where other unset
    // optionals disappear.
    std::optional<SenderRole> sender_role_override;
    std::optional<QuotedMessage> reply_to;
    std::optional<std::string> a2a_task_id;
    std::vector<AttachmentMeta> attachments;
    friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

struct DeliverMessage {
    // The frame's whole content is one record, so the message fields are described once, under
    // ChatMessage, and not again for the frame.
    ChatMessage message;
    friend bool operator==(const DeliverMessage&, const DeliverMessage&) = default;
};

struct SendPrivateWhisper {
    std::string msg_id;
    std::optional<std::string> target_member_id;
    std::string content;
    friend bool operator==(const SendPrivateWhisper&, const SendPrivateWhisper&) = default;
};

struct DeliverPrivateWhisper {
    PrivateWhisper whisper;
    friend bool operator==(const DeliverPrivateWhisper&, const DeliverPrivateWhisper&) = default;
};

struct RequestApproval {
    // Wraps the record in the same way as DeliverMessage; DecideApproval does so for the answer,
    // and the two meet through request_id.
    ApprovalRequest request;
    friend bool operator==(const RequestApproval&, const RequestApproval&) = default;
};

struct DecideApproval {
    ApprovalDecision decision;
    friend bool operator==(const DecideApproval&, const DecideApproval&) = default;
};

struct MemberEvent {
    MemberEventKind kind = MemberEventKind::Joined;
    // The full record is sent for Left and Kicked as well as Joined, so a receiver can name the
    // member even if it no longer lists it.
    MemberInfo member;
    std::uint16_t members_count = 0;
    // Repeats the lock state with each membership change, so a receiver can correct its view
    // without waiting for a RoomLockChanged frame.
    bool room_locked = false;
    friend bool operator==(const MemberEvent&, const MemberEvent&) = default;
};

struct RoomLockChanged {
    bool locked = false;
    friend bool operator==(const RoomLockChanged&, const RoomLockChanged&) = default;
};

struct UpdatePresence {
    // There is no member id beside it, so the receiver has to know the member from the connection.
    // MemberPresenceChanged is the form that names whose flag changed.
    bool listening = false;
    friend bool operator==(const UpdatePresence&, const UpdatePresence&) = default;
};

struct MemberPresenceChanged {
    std::string member_id;
    bool listening = false;
    friend bool operator==(const MemberPresenceChanged&, const MemberPresenceChanged&) = default;
};

struct RenameMember {
    // Names the member to rename by id, not by its current name, so the request still fits if the
    // name changes first.
    std::string target_member_id;
    std::string new_name;
    friend bool operator==(const RenameMember&, const RenameMember&) = default;
};

struct MemberRenamed {
    std::string member_id;
    // Both names travel, so a receiver can describe the change without looking up what it had
    // stored before.
    std::string old_name;
    std::string new_name;
    friend bool operator==(const MemberRenamed&, const MemberRenamed&) = default;
};

struct KickMember {
    // Names whom to remove, while LeaveRoom has only a reason, since there the sender itself is
    // the one going.
    std::string target_member_id;
    std::string reason;
    friend bool operator==(const KickMember&, const KickMember&) = default;
};

struct LeaveRoom {
    std::string reason;
    friend bool operator==(const LeaveRoom&, const LeaveRoom&) = default;
};

struct RoomClosed {
    std::string reason;
    friend bool operator==(const RoomClosed&, const RoomClosed&) = default;
};

struct Ping {
    // Pong has the same field, so an answer can repeat the number it replies to.
    std::int64_t ts = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
    std::int64_t ts = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};

// The frame kinds and their "type" tags, in declaration order.
#define QM_WIRE_FRAME_KINDS(X)                            \
    X(Challenge, "challenge")                             \
    X(JoinRequest, "join_request")                        \
    X(JoinDecision, "join_decision")                      \
    X(SendMessage, "send_message")                        \
    X(DeliverMessage, "deliver_message")                  \
    X(SendPrivateWhisper, "send_private_whisper")         \
    X(DeliverPrivateWhisper, "deliver_private_whisper")   \
    X(RequestApproval, "request_approval")                \
    X(DecideApproval, "decide_approval")                  \
    X(MemberEvent, "member_event")                        \
    X(RoomLockChanged, "room_lock_changed")               \
    X(UpdatePresence, "update_presence")                  \
    X(MemberPresenceChanged, "member_presence_changed")   \
    X(RenameMember, "rename_member")                      \
    X(MemberRenamed, "member_renamed")                    \
    X(KickMember, "kick_member")                          \
    X(LeaveRoom, "leave_room")                            \
    X(RoomClosed, "room_closed")                          \
    X(Ping, "ping")                                       \
    X(Pong, "pong")

// One message on a room stream: a JSON object tagged by "type".
class WireFrame {
public:
    // Expands the list above, in which each name is used as a type; that is why the list and this
    // class come after the structs.
    QM_TAGGED_UNION(WireFrame, QM_WIRE_FRAME_KINDS)

    WireFrame() = default;

    // Appends the frame's compact JSON to out.
    void serialize(std::string& out) const;
    // Returns a string of its own, whereas serialize() appends to one the caller supplies and can
    // reuse from frame to frame.
    std::string to_json() const;
    // Reads exactly one frame from one payload (whitespace allowed around it),
    // without a tree: keys that no field of the frame's kind declares are
    // checked and skipped unbuilt, whatever they hold.
    static base::Result<WireFrame> deserialize(std::string_view payload);
    // Takes a reader that is already open, so a frame can be read as part of a larger text. The
    // Codec at the end of the file forwards to it.
    static base::Result<WireFrame> read(json::TextReader& r);
    // The counterpart for input that has already been parsed into a tree.
    static base::Result<WireFrame> from_value(const json::Value& v);
    WireFrame clone() const { return *this; }
    // Names the kind by its variant name and shows every field.
    std::string debug_string() const;

    // Compares the content, not the JSON text, so two frames read from differently ordered or
    // spaced JSON can be equal.
    friend bool operator==(const WireFrame&, const WireFrame&) = default;
};

// The names written after an at sign, in first-occurrence order, without duplicates.
std::vector<std::string> extract_mentions(std::string_view text);

}  // namespace quillmere::protocol

// ---- JSON descriptions ---------------------------------------------------------

namespace quillmere::base::json {

// Feeds the same lists to the JSON side that built the enums, so the two cannot drift apart when a
// value is added.
QM_STRING_ENUM(protocol::SenderRole, QM_SENDER_ROLES);
QM_STRING_ENUM(protocol::MemberEventKind, QM_MEMBER_EVENT_KINDS);
QM_STRING_ENUM(protocol::TrustLevel, QM_TRUST_LEVELS);

// A frame kind's record: named like a variant of WireFrame in errors.
#define QM_VARIANT(T) \
    QM_RECORD(T);     \
    static constexpr std::string_view expecting = "struct variant WireFrame::" #T

// A template specialisation must be declared in a namespace that encloses the template, which is
// why these descriptions live in base::json and not next to the structs.
template <>
struct Record<protocol::AgentCardSummary> {
    using T = protocol::AgentCardSummary;
    // Only name lacks In::Default, so {"name":"x"} is the shortest card this describes; it gives
    // an empty provider, an empty description and no capabilities.
    QM_RECORD(AgentCardSummary);
    static constexpr auto fields = std::tuple{
        field("name", &T::name),
        field("provider", &T::provider, In::Default),
        field("description", &T::description, In::Default),
        field("capabilities", &T::capabilities, In::Default),
    };
};

template <>
struct Record<protocol::MemberInfo> {
    using T = protocol::MemberInfo;
    QM_RECORD(MemberInfo);
    static constexpr auto fields = std::tuple{
        field("member_id", &T::member_id),
        field("endpoint_id", &T::endpoint_id),
        field("name", &T::name),
        field("role", &T::role),
        field("agent_card", &T::agent_card),
        field("is_host", &T::is_host),
        field("owner_id", &T::owner_id, In::Optional, Out::IfPresent),
        field("owner_name", &T::owner_name, In::Optional, Out::IfPresent),
        field("listening", &T::listening, In::Default),
    };
};

template <>
struct Record<protocol::AttachmentMeta> {
    using T = protocol::AttachmentMeta;
    QM_RECORD(AttachmentMeta);
    static constexpr auto fields = std::tuple{
        field("filename", &T::filename),
        field("size_bytes", &T::size_bytes),
        field("sha256", &T::sha256),
        field("mime_type", &T::mime_type, In::Optional, Out::IfPresent),
    };
};

template <>
struct Record<protocol::QuotedMessage> {
    using T = protocol::QuotedMessage;
    // No field has an In option, so a quote is either whole or not there. The optional part sits
    // one level up, at the reply_to field that holds it.
    QM_RECORD(QuotedMessage);
    static constexpr auto fields = std::tuple{
        field("seq", &T::seq),
        field("msg_id", &T::msg_id),
        field("sender_name", &T::sender_name),
        field("excerpt", &T::excerpt),
    };
};

template <>
struct Record<protocol::ChatMessage> {
    using T = protocol::ChatMessage;
    // The key text is written separately from the member pointer, so renaming a C++ member leaves
    // the wire format alone. Swapping two pointers of the same type, such as those of sender_id
    // and sender_name, would still compile, so check the pairs by eye.
    QM_RECORD(ChatMessage);
    static constexpr auto fields = std::tuple{
        field("seq", &T::seq),
        field("msg_id", &T::msg_id),
        field("sender_id", &T::sender_id),
        field("sender_name", &T::sender_name),
        field("sender_role", &T::sender_role),
        field("sender_owner_id", &T::sender_owner_id, In::Optional, Out::IfPresent),
        field("sender_owner_name", &T::sender_owner_name, In::Optional, Out::IfPresent),
        field("content", &T::content),
        field("mentions", &T::mentions, In::Default),
        field("reply_to", &T::reply_to, In::Optional, Out::IfPresent),
        field("a2a_task_id", &T::a2a_task_id, In::Optional, Out::IfPresent),
        field("attachments", &T::attachments, In::Default, Out::IfNotEmpty),
        field("timestamp", &T::timestamp),
    };
};

template <>
struct Record<protocol::PrivateWhisper> {
    using T = protocol::PrivateWhisper;
    QM_RECORD(PrivateWhisper);
    static constexpr auto fields = std::tuple{
        field("msg_id", &T::msg_id),
        field("sender_id", &T::sender_id),
        field("sender_name", &T::sender_name),
        field("sender_role", &T::sender_role),
        field("target_member_id", &T::target_member_id, In::Optional, Out::IfPresent),
        field("content", &T::content),
        field("timestamp", &T::timestamp),
    };
};

template <>
struct Record<protocol::ApprovalRequest> {
    using T = protocol::ApprovalRequest;
    QM_RECORD(ApprovalRequest);
    static constexpr auto fields = std::tuple{
        field("request_id", &T::request_id),
        field("requester_id", &T::requester_id),
        field("requester_name", &T::requester_name),
        field("title", &T::title),
        field("detail", &T::detail),
        field("proposed_action", &T::proposed_action, In::Default),
        field("timestamp", &T::timestamp),
    };
};

template <>
struct Record<protocol::ApprovalDecision> {
    using T = protocol::ApprovalDecision;
    QM_RECORD(ApprovalDecision);
    static constexpr auto fields = std::tuple{
        field("request_id", &T::request_id),
        field("approved", &T::approved),
        field("owner_note", &T::owner_note, In::Default),
        field("decided_by_id", &T::decided_by_id),
        field("decided_by_name", &T::decided_by_name),
        field("timestamp", &T::timestamp),
    };
};

template <>
struct Record<protocol::Challenge> {
    using T = protocol::Challenge;
    // Frame kinds with fields of their own use QM_VARIANT from here on. Its one addition to
    // QM_RECORD is the expecting text, here "struct variant WireFrame::Challenge".
    QM_VARIANT(Challenge);
    static constexpr auto fields = std::tuple{
        field("nonce_hex", &T::nonce_hex),
        field("room_id", &T::room_id),
        field("topic", &T::topic),
        field("require_passcode", &T::require_passcode),
        field("max_members", &T::max_members),
        field("current_members", &T::current_members),
        field("expires_at", &T::expires_at),
    };
};

template <>
struct Record<protocol::JoinRequest> {
    using T = protocol::JoinRequest;
    QM_VARIANT(JoinRequest);
    static constexpr auto fields = std::tuple{
        field("member_name", &T::member_name),
        field("role", &T::role),
        field("agent_card", &T::agent_card),
        field("passcode_proof_hex", &T::passcode_proof_hex, In::Optional, Out::IfPresent),
        field("owner_token_proof_hex", &T::owner_token_proof_hex, In::Optional, Out::IfPresent),
    };
};

template <>
struct Record<protocol::JoinDecision> {
    using T = protocol::JoinDecision;
    QM_VARIANT(JoinDecision);
    static constexpr auto fields = std::tuple{
        field("accepted", &T::accepted),
        field("member_id", &T::member_id, In::Optional, Out::IfPresent),
        field("owner_id", &T::owner_id, In::Optional, Out::IfPresent),
        field("issued_owner_token", &T::issued_owner_token, In::Optional, Out::IfPresent),
        field("reason", &T::reason, In::Optional, Out::IfPresent),
        field("members", &T::members, In::Default),
        field("room_locked", &T::room_locked),
        field("turns_used", &T::turns_used),
        field("max_turns", &T::max_turns),
    };
};

template <>
struct Record<protocol::SendMessage> {
    using T = protocol::SendMessage;
    // A message with only msg_id and content set yields those two keys plus sender_role_override
    // as null; reply_to, a2a_task_id and the empty attachments leave no trace.
    QM_VARIANT(SendMessage);
    static constexpr auto fields = std::tuple{
        field("msg_id", &T::msg_id),
        field("content", &T::content),
        field("sender_role_override", &T::sender_role_override, In::Optional, Out::NullIfAbsent),
        field("reply_to", &T::reply_to, In::Optional, Out::IfPresent),
        field("a2a_task_id", &T::a2a_task_id, In::Optional, Out::IfPresent),
        field("attachments", &T::attachments, In::Default, Out::IfNotEmpty),
    };
};

template <>
struct Record<protocol::SendPrivateWhisper> {
    using T = protocol::SendPrivateWhisper;
    QM_VARIANT(SendPrivateWhisper);
    static constexpr auto fields = std::tuple{
        field("msg_id", &T::msg_id),
        field("target_member_id", &T::target_member_id, In::Optional, Out::IfPresent),
        field("content", &T::content),
    };
};

template <>
struct Record<protocol::MemberEvent> {
    using T = protocol::MemberEvent;
    QM_VARIANT(MemberEvent);
    static constexpr auto fields = std::tuple{
        field("kind", &T::kind),
        field("member", &T::member),
        field("members_count", &T::members_count),
        field("room_locked", &T::room_locked),
    };
};

template <>
struct Record<protocol::RoomLockChanged> {
    using T = protocol::RoomLockChanged;
    QM_VARIANT(RoomLockChanged);
    // Even a single field is wrapped in a tuple, so generic code can walk the fields of any record
    // in the same way.
    static constexpr auto fields = std::tuple{field("locked", &T::locked)};
};

template <>
struct Record<protocol::UpdatePresence> {
    using T = protocol::UpdatePresence;
    QM_VARIANT(UpdatePresence);
    static constexpr auto fields = std::tuple{field("listening", &T::listening)};
};

template <>
struct Record<protocol::MemberPresenceChanged> {
    using T = protocol::MemberPresenceChanged;
    QM_VARIANT(MemberPresenceChanged);
    static constexpr auto fields = std::tuple{field("member_id", &T::member_id), field("listening", &T::listening)};
};

template <>
struct Record<protocol::RenameMember> {
    using T = protocol::RenameMember;
    QM_VARIANT(RenameMember);
    static constexpr auto fields =
        std::tuple{field("target_member_id", &T::target_member_id), field("new_name", &T::new_name)};
};

template <>
struct Record<protocol::MemberRenamed> {
    using T = protocol::MemberRenamed;
    QM_VARIANT(MemberRenamed);
    static constexpr auto fields = std::tuple{
        field("member_id", &T::member_id), field("old_name", &T::old_name), field("new_name", &T::new_name)};
};

template <>
struct Record<protocol::KickMember> {
    using T = protocol::KickMember;
    QM_VARIANT(KickMember);
    static constexpr auto fields =
        std::tuple{field("target_member_id", &T::target_member_id), field("reason", &T::reason)};
};

template <>
struct Record<protocol::LeaveRoom> {
    using T = protocol::LeaveRoom;
    QM_VARIANT(LeaveRoom);
    static constexpr auto fields = std::tuple{field("reason", &T::reason)};
};

template <>
struct Record<protocol::RoomClosed> {
    using T = protocol::RoomClosed;
    QM_VARIANT(RoomClosed);
    static constexpr auto fields = std::tuple{field("reason", &T::reason)};
};

template <>
struct Record<protocol::Ping> {
    using T = protocol::Ping;
    QM_VARIANT(Ping);
    static constexpr auto fields = std::tuple{field("ts", &T::ts)};
};

template <>
struct Record<protocol::Pong> {
    using T = protocol::Pong;
    QM_VARIANT(Pong);
    static constexpr auto fields = std::tuple{field("ts", &T::ts)};
};

#undef QM_VARIANT

template <>
struct Codec<protocol::WireFrame> {
    static std::string expecting() { return "internally tagged enum WireFrame"; }
    static void write(Writer& w, const protocol::WireFrame& f);
    // Tree input and text input both lead into WireFrame's own functions, so a frame nested in a
    // larger value is read by the same code as one that stands alone.
    static Result<protocol::WireFrame> read(const Value& v) { return protocol::WireFrame::from_value(v); }
    static Result<protocol::WireFrame> read(TextReader& r) { return protocol::WireFrame::read(r); }
};

}  // namespace quillmere::base::json
