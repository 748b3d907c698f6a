#pragma once
// The one handle through which the program works with a room: a room hosted
// on this machine, or a session in a room hosted elsewhere. Copies share the
// room; releasing a handle never closes it. The room's own tasks hold further
// shares and end by themselves once the room is closed.
//
// Every operation exists in a host form, which applies the room's rules to
// the shared state, and a guest form, which asks the host with one frame and
// returns once the frame is queued. Failures carry the text for the page as
// their message.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "protocol/card.hpp"
#include "protocol/wire.hpp"
#include "transport/endpoint_binding.hpp"
#include "transport/host_config.hpp"
#include "transport/room_records.hpp"

namespace quillmere::transport {

namespace asio = boost::asio;

struct HostRoomInner;
struct GuestSessionInner;

// The periods and limits of a room. The defaults are the product's; tests
// shorten them.
struct RoomTimings {
    // Host: one ping to one guest per period. Guest: one ping to the host.
    std::chrono::milliseconds heartbeat_period{4000};
    // Host: how often expiry and idle time are checked.
    std::chrono::milliseconds watchdog_period{5000};
    // Host: a connection that has sent nothing this long after its handshake
    // is closed; one that has begun its join request has until the next limit.
    std::chrono::milliseconds silence_limit{2000};
    // Host: a connection that has not sent its whole join request by then is closed.
    std::chrono::milliseconds join_request_limit{10000};
    // A member whose frame queue stays full this long without taking a frame
    // has stopped reading and is dropped (host); the host is given up on (guest).
    std::chrono::milliseconds stalled_member_limit{5000};
    // Guest: how long the goodbye frame may wait for queue room when leaving.
    std::chrono::milliseconds close_queue_limit{500};
    // Closing: the pause that lets goodbye frames leave before the endpoint closes.
    std::chrono::milliseconds goodbye_pause{60};
};

struct RoomSettings {
    EndpointSettings endpoint;
    RoomTimings timings;
    // Host: admission handshakes under way at once; further connections wait
    // in the endpoint's own accept queue.
    std::size_t max_admissions = 64;
    // Host: of those, at most this many from one source address (a relayed
    // peer counts by its endpoint id); more from there are closed at once.
    std::size_t max_admissions_per_source = 8;
};

// What a guest joins with.
struct JoinSettings {
    protocol::InviteCard card;
    std::string member_name;
    protocol::AgentCardSummary agent_card;
    // Proven only when the host asks for a passcode.
    std::optional<std::string> passcode;
    // When given, the join proves it and the host binds this member to the
    // token's owner.
    std::optional<std::string> owner_token;
    // `Default` means the card's relay when it names one.
    RelayPolicy relay;
    bool block_high_risk = true;
    protocol::SenderRole role = protocol::SenderRole::Human;
};

class RoomHandle {
public:
    struct Host {
        std::shared_ptr<HostRoomInner> room;
    };
    struct Guest {
        std::shared_ptr<GuestSessionInner> session;
    };
    std::variant<Host, Guest> kind;

    // Binds a new endpoint, issues the card, passcode and owner token,
    // registers the card with the room directory when one is configured and
    // starts the accept loop, heartbeat and watchdog. Fails only in the bind.
    static asio::awaitable<base::Result<RoomHandle>> start_host(HostConfig config, RoomSettings settings = {});
    // Binds a new endpoint, connects to the card's host and passes its
    // admission; the handle exists once the host has admitted the member.
    static asio::awaitable<base::Result<RoomHandle>> join_guest(JoinSettings join, RoomSettings settings = {});

    bool is_host() const { return std::holds_alternative<Host>(kind); }

    // A snapshot as seen from the local member; answers also after the close.
    asio::awaitable<RoomStatus> status() const;
    // The card issued (host) or joined with (guest).
    protocol::InviteCard invite_card() const;
    // Host: the room owner token. Guest: the token the host issued to this
    // member, if any.
    std::optional<std::string> owner_token() const;
    // Host: the room's passcode, if it has one. Guest: the one it joined with.
    std::optional<std::string> passcode() const;
    // Host: whether the room directory took the card at the start, so that
    // its room code finds the room. Guest: false.
    bool room_code_registered() const;
    // Sees every event raised from now on (256 kept for a slow receiver).
    base::BroadcastReceiver<RoomEvent> subscribe_events() const;

    // The outbound guardrail always scans `content`; a held-back message is
    // the "blocked_by_local_guardrail" outcome, not an error.
    asio::awaitable<base::Result<SendOutcome>> send_message(std::string content,
                                                           std::optional<protocol::SenderRole> role,
                                                           std::optional<protocol::QuotedMessage> reply_to,
                                                           bool allow_redacted, bool bypass_guardrail) const;
    // Between an owner and its agents. Returns how many recipients it went to
    // (guest bound to an owner: 1).
    asio::awaitable<base::Result<std::uint64_t>> send_private_whisper(
        std::string content, std::optional<std::string> target_member_id) const;
    // An owner decides one of its agents' requests; returns the decision sent.
    asio::awaitable<base::Result<protocol::ApprovalDecision>> decide_approval(std::string request_id, bool approved,
                                                                             std::string owner_note) const;
    // Host only.
    asio::awaitable<base::Status> set_manual_lock(bool locked) const;
    // At most 40 characters after trimming.
    asio::awaitable<base::Status> rename_member(std::string member_id, std::string new_name) const;
    // Without a reason the removed member is told "主人已将该 Agent 请出会议".
    asio::awaitable<base::Status> kick_member(std::string member_id, std::optional<std::string> reason) const;
    // Relay fallback on (with the preferred URL, else the card's) or off.
    asio::awaitable<base::Status> set_allow_relay(bool allow, std::optional<std::string> preferred_relay_url) const;

    // The agent member's side (the companion program): ask the owner for
    // approval with a new request id, and report whether it is listening.
    // Guest forms only; the host has no owner and is always listening.
    asio::awaitable<base::Result<protocol::ApprovalRequest>> request_approval(std::string title, std::string detail,
                                                                             std::string proposed_action) const;
    asio::awaitable<base::Status> update_presence(bool listening) const;

    // Ends the room for this program, once: a host tells every member and
    // the directory, a guest tells the host it leaves; then the endpoint
    // closes. Later calls return at once.
    asio::awaitable<void> close(std::string reason) const;
};

}  // namespace quillmere::transport
