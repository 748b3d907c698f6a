#pragma once
// A Model Context Protocol server over newline-delimited JSON-RPC 2.0: the
// lifecycle (initialize with version negotiation, ping), the tool list, tool
// calls with cancellation, and the JSON-RPC error forms. It knows nothing of
// rooms; the tools are handed in.
#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"

namespace quillmere::companion::mcp {

namespace asio = boost::asio;
namespace json = base::json;

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Protocol revisions this server speaks, newest first. A client asking for
// one of them gets it; any other request is answered with the newest.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};

// A line longer than this is refused unread, so a runaway client cannot make
// the server hold unbounded input.
inline constexpr std::size_t kMaxLineBytes = 4u << 20;

// What one tool call answers: one text block, and whether it is a failure
// that the model should read (a tool error, not a protocol error).
struct ToolResult {
    std::string text;
    bool is_error = false;

    static ToolResult ok(std::string text) { return {std::move(text), false}; }
    static ToolResult error(std::string text) { return {std::move(text), true}; }
};

// A call in progress as its tool sees it: a long wait should end early once
// the client cancels the call or the input ends.
class CallContext {
public:
    explicit CallContext(base::Receiver<bool> cancel) : cancel_(std::move(cancel)) {}
    // Completes once the call is cancelled. One waiter at a time.
    asio::awaitable<void> until_cancelled();

private:
    base::Receiver<bool> cancel_;
};

struct Tool {
    std::string name;
    std::string title;
    std::string description;
    json::Value input_schema;
    // `arguments` is always an object (empty when the client sent none); the
    // tool checks its own arguments and reports bad ones as a tool error.
    std::function<asio::awaitable<ToolResult>(json::Value arguments, CallContext& ctx)> call;
};

struct ServerInfo {
    std::string name;
    std::string title;
    std::string version;
    std::string instructions;
};

class Server : public std::enable_shared_from_this<Server> {
public:
    // Receives each outgoing message as one JSON text without a line feed;
    // called from any thread, one message per call.
    using Sink = std::function<void(std::string)>;

    static std::shared_ptr<Server> create(ServerInfo info, std::vector<Tool> tools, Sink sink);

    // Handles one line of input (without its line feed). Lines are handled in
    // the order given; lifecycle requests are answered before this returns,
    // tool calls run as tasks of their own. Call from one thread at a time.
    void on_line(std::string_view line);
    // A line that was cut off at kMaxLineBytes: answered as a parse error.
    void on_oversized_line();

    // The input has ended: cancels every call in flight (their answers are
    // dropped) and completes once all of them have returned.
    asio::awaitable<void> drain();

    // The client's own name from its initialize request, when it gave one.
    std::optional<std::string> client_name() const;

private:
    struct InFlight {
        base::Sender<bool> cancel;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    Server(ServerInfo info, std::vector<Tool> tools, Sink sink);

    void handle_request(const json::Value& id, std::string_view method, const json::Value* params);
    void handle_notification(std::string_view method, const json::Value* params);
    void start_tool_call(const json::Value& id, const Tool& tool, json::Value arguments);
    asio::awaitable<void> run_tool_call(json::Value id, std::string key, const Tool* tool, json::Value arguments,
                                        base::Receiver<bool> cancel, std::shared_ptr<std::atomic<bool>> cancelled,
                                        base::Sender<bool> alive);
    json::Value initialize_result(const json::Value* params);
    json::Value tools_list_result() const;

    void send_result(const json::Value& id, json::Value result);
    void send_error(const json::Value& id, int code, std::string message);

    ServerInfo info_;
    std::vector<Tool> tools_;
    Sink sink_;

    mutable std::mutex mu_;
    bool initialized_ = false;
    std::optional<std::string> client_name_;
    // Calls in flight, by the JSON text of their request id.
    std::map<std::string, InFlight> in_flight_;
    // Every call task holds a copy; drain() waits until the last is gone.
    std::optional<base::Sender<bool>> alive_;
    base::Receiver<bool> all_done_;
};

}  // namespace quillmere::companion::mcp
