#include "companion/app.hpp"

namespace quillmere::companion {

namespace {

// The guest session of the room transport, joined as an agent member.
class TransportRoom final : public RoomLink {
public:
    explicit TransportRoom(transport::RoomHandle handle) : handle_(std::move(handle)) {}

    asio::awaitable<transport::RoomStatus> status() override { return handle_.status(); }

    base::BroadcastReceiver<transport::RoomEvent> subscribe_events() override { return handle_.subscribe_events(); }

    asio::awaitable<base::Result<transport::SendOutcome>> send_message(
        std::string content, std::optional<protocol::QuotedMessage> reply_to) override {
        // Never redacted or let through: a held message goes back to the agent.
        return handle_.send_message(std::move(content), std::nullopt, std::move(reply_to), false, false);
    }

    asio::awaitable<base::Status> send_owner_whisper(std::string content) override {
        auto sent = co_await handle_.send_private_whisper(std::move(content), std::nullopt);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return base::Status{};
    }

    asio::awaitable<base::Result<protocol::ApprovalRequest>> request_approval(std::string title, std::string detail,
                                                                             std::string proposed_action) override {
        return handle_.request_approval(std::move(title), std::move(detail), std::move(proposed_action));
    }

    asio::awaitable<void> close(std::string reason) override { return handle_.close(std::move(reason)); }

private:
    transport::RoomHandle handle_;
};

}  // namespace

RoomJoiner transport_room_joiner(transport::RoomSettings settings) {
    return [settings](transport::JoinSettings join) -> asio::awaitable<base::Result<std::shared_ptr<RoomLink>>> {
        auto handle = co_await transport::RoomHandle::join_guest(std::move(join), settings);
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        co_return std::make_shared<TransportRoom>(std::move(*handle));
    };
}

}  // namespace quillmere::companion
