#pragma once
// The joined room as the meeting tools use it: this member's side of a room
// that another machine hosts, joined as an agent.
#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "protocol/card.hpp"
#include "protocol/wire.hpp"
#include "transport/room_handle.hpp"
#include "transport/room_records.hpp"

namespace quillmere::companion {

namespace asio = boost::asio;

class RoomLink {
public:
    virtual ~RoomLink() = default;

    virtual asio::awaitable<transport::RoomStatus> status() = 0;
    // Events raised from now on.
    virtual base::BroadcastReceiver<transport::RoomEvent> subscribe_events() = 0;
    // The outbound guardrail runs inside; a held message is an outcome, not an error.
    virtual asio::awaitable<base::Result<transport::SendOutcome>> send_message(
        std::string content, std::optional<protocol::QuotedMessage> reply_to) = 0;
    // A whisper to this member's owner.
    virtual asio::awaitable<base::Status> send_owner_whisper(std::string content) = 0;
    // Asks this member's owner under a new request id; the decision comes
    // back as a room event.
    virtual asio::awaitable<base::Result<protocol::ApprovalRequest>> request_approval(std::string title,
                                                                                     std::string detail,
                                                                                     std::string proposed_action) = 0;
    // Leaves the room (a "leave_room" goodbye); does nothing once it has closed.
    virtual asio::awaitable<void> close(std::string reason) = 0;
};

// Joins a room as an agent member: the room's transport in the program, a
// stand-in in tests.
using RoomJoiner =
    std::function<asio::awaitable<base::Result<std::shared_ptr<RoomLink>>>(transport::JoinSettings)>;

}  // namespace quillmere::companion
