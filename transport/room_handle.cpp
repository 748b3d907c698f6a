#include "transport/room_handle.hpp"

// The interface stands; the room itself lands next. Until then every
// operation that needs a room fails.
namespace quillmere::transport {

namespace {
constexpr std::string_view kNotYet = "会议功能尚未就绪";
}  // namespace

asio::awaitable<base::Result<RoomHandle>> RoomHandle::start_host(HostConfig, RoomSettings) {
    co_return base::fail(std::string(kNotYet));
}

asio::awaitable<base::Result<RoomHandle>> RoomHandle::join_guest(JoinSettings, RoomSettings) {
    co_return base::fail(std::string(kNotYet));
}

asio::awaitable<RoomStatus> RoomHandle::status() const { co_return RoomStatus{}; }
protocol::InviteCard RoomHandle::invite_card() const { return {}; }
std::optional<std::string> RoomHandle::owner_token() const { return std::nullopt; }
std::optional<std::string> RoomHandle::passcode() const { return std::nullopt; }
base::BroadcastReceiver<RoomEvent> RoomHandle::subscribe_events() const {
    return base::BroadcastSender<RoomEvent>(kRoomEventCapacity).subscribe();
}

asio::awaitable<base::Result<SendOutcome>> RoomHandle::send_message(std::string, std::optional<protocol::SenderRole>,
                                                                   std::optional<protocol::QuotedMessage>, bool,
                                                                   bool) const {
    co_return base::fail(std::string(kNotYet));
}
asio::awaitable<base::Result<std::uint64_t>> RoomHandle::send_private_whisper(std::string,
                                                                             std::optional<std::string>) const {
    co_return base::fail(std::string(kNotYet));
}
asio::awaitable<base::Result<protocol::ApprovalDecision>> RoomHandle::decide_approval(std::string, bool,
                                                                                     std::string) const {
    co_return base::fail(std::string(kNotYet));
}
asio::awaitable<base::Status> RoomHandle::set_manual_lock(bool) const { co_return base::fail(std::string(kNotYet)); }
asio::awaitable<base::Status> RoomHandle::rename_member(std::string, std::string) const {
    co_return base::fail(std::string(kNotYet));
}
asio::awaitable<base::Status> RoomHandle::kick_member(std::string, std::optional<std::string>) const {
    co_return base::fail(std::string(kNotYet));
}
asio::awaitable<base::Status> RoomHandle::set_allow_relay(bool, std::optional<std::string>) const {
    co_return base::fail(std::string(kNotYet));
}
asio::awaitable<base::Result<protocol::ApprovalRequest>> RoomHandle::request_approval(std::string, std::string,
                                                                                     std::string) const {
    co_return base::fail(std::string(kNotYet));
}
asio::awaitable<base::Status> RoomHandle::update_presence(bool) const { co_return base::fail(std::string(kNotYet)); }
asio::awaitable<void> RoomHandle::close(std::string) const { co_return; }

}  // namespace quillmere::transport
