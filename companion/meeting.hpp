#pragma once
// The five meeting tools of the companion and the one room they share:
// meeting_join, meeting_wait, meeting_send, meeting_request_approval and
// meeting_whisper.
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "companion/mcp_server.hpp"
#include "companion/options.hpp"
#include "companion/room_link.hpp"

namespace quillmere::companion {

namespace json = base::json;

inline constexpr std::chrono::seconds kDefaultWaitTimeout{60};
inline constexpr std::chrono::seconds kMaxWaitTimeout{300};
// Messages remembered for quoting by id.
inline constexpr std::size_t kRememberedMessages = 512;
// Reason of the goodbye when the agent's session ends.
inline constexpr std::string_view kLeaveReason = "Agent 已结束会话并退出会议";

class Meeting : public std::enable_shared_from_this<Meeting> {
public:
    // Looks a room code up in the room directory at `base_url`.
    using CardLookup = std::function<asio::awaitable<base::Result<protocol::InviteCard>>(std::string base_url,
                                                                                         std::string code)>;

    Meeting(McpOptions options, RoomJoiner joiner, CardLookup lookup);

    // Where the default member name comes from: the MCP client's own name.
    void set_client_name(std::function<std::optional<std::string>()> source);

    // The tools, each holding a share of this meeting.
    std::vector<mcp::Tool> tools();

    // Leaves the room, if one is joined and still open.
    asio::awaitable<void> leave();

    asio::awaitable<mcp::ToolResult> join(json::Value args);
    asio::awaitable<mcp::ToolResult> wait(json::Value args, mcp::CallContext& ctx);
    asio::awaitable<mcp::ToolResult> send(json::Value args);
    asio::awaitable<mcp::ToolResult> request_approval(json::Value args);
    asio::awaitable<mcp::ToolResult> whisper(json::Value args);

private:
    struct Joined;

    // The joined room, or the tool error that says why there is none.
    std::shared_ptr<Joined> current(std::string& error) const;
    asio::awaitable<base::Result<transport::JoinSettings>> resolve(json::Value args);
    std::string default_member_name() const;

    McpOptions options_;
    RoomJoiner joiner_;
    CardLookup lookup_;
    std::function<std::optional<std::string>()> client_name_;

    mutable std::mutex mu_;
    bool joining_ = false;
    std::shared_ptr<Joined> joined_;
};

}  // namespace quillmere::companion
