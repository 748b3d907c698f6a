/*
 * Turns input lines into JSON-RPC answers and runs tool calls beside the reading thread. A line is
 * parsed and checked, then treated as a notification or a request; everything but a valid tool
 * call is settled before the line handler returns. A tool call is entered in a table of running
 * calls and spawned as a coroutine, which removes its entry and answers through the sink when the
 * tool returns. One mutex guards that table, the handshake state and the sender that marks the
 * server as open. Draining cancels what is running and waits for the last call to let go of its
 * copy of that sender.
 */
#include "companion/mcp_server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "base/runtime.hpp"

namespace quillmere::companion::mcp {

// The value comes from handle_notification() or drain(). The channel has one slot, so a cancel
// that arrives before the tool starts waiting is kept for it.
asio::awaitable<void> CallContext::until_cancelled() { co_await cancel_.receive(); }

namespace {

json::Value text_content(std::string text) {
    return json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}};
}

// Accepts null and returns null for anything that is not an object, so lookups can be nested: a
// missing "clientInfo" makes the search for "name" inside it null too.
const json::Value* member(const json::Value* obj, std::string_view key) {
    return obj && obj->is_object() ? obj->find(key) : nullptr;
}

// Null is refused as an id here, so a request with "id": null gets an error and is not taken for a
// notification.
bool is_valid_id(const json::Value& id) { return id.is_string() || id.is_integer(); }

}  // namespace

std::shared_ptr<Server> Server::create(ServerInfo info, std::vector<Tool> tools, Sink sink) {
    // Plain new is needed because the constructor is private and std::make_shared could not reach
    // it. The server must be owned by a shared_ptr, since run_tool_call() uses shared_from_this().
    return std::shared_ptr<Server>(new Server(std::move(info), std::move(tools), std::move(sink)));
}

Server::Server(ServerInfo info, std::vector<Tool> tools, Sink sink)
    : info_(std::move(info)), tools_(std::move(tools)), sink_(std::move(sink)) {
    // No value is ever sent on this channel; what counts is the moment its last sender disappears.
    // alive_ is the first sender, and holding it marks the server as open to new calls.
    auto [tx, rx] = base::bounded_channel<bool>(1);
    alive_.emplace(std::move(tx));
    all_done_ = std::move(rx);
}

std::optional<std::string> Server::client_name() const {
    std::lock_guard lock(mu_);
    return client_name_;
}

// The id is null because the line was never parsed, so whatever id it carried is unknown.
void Server::on_oversized_line() {
    send_error(nullptr, kParseError, "Parse error: message longer than " + std::to_string(kMaxLineBytes) + " bytes");
}

void Server::on_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) return;

    auto parsed = json::parse(line);
    if (!parsed) {
        send_error(nullptr, kParseError, "Parse error: " + parsed.error().message());
        return;
    }
    const json::Value& msg = *parsed;
    if (msg.is_array()) {
        send_error(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
        return;
    }
    if (!msg.is_object()) {
        send_error(nullptr, kInvalidRequest, "Invalid Request: a message must be a JSON object");
        return;
    }
    const json::Value* id = msg.find("id");
    const json::Value* method = msg.find("method");
    const json::Value* version = msg.find("jsonrpc");
    // Errors found before the id itself is checked still echo it where possible: with "id": 7 and
    // no "jsonrpc" the error carries 7, with "id": true it carries null.
    const json::Value reply_id = id && is_valid_id(*id) ? *id : json::Value(nullptr);

    if (!version || !version->is_string() || version->as_string() != "2.0") {
        send_error(reply_id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
        return;
    }
    if (!method) {
        // A response to a request of ours; this server sends none.
        if (msg.find("result") || msg.find("error")) return;
        send_error(reply_id, kInvalidRequest, "Invalid Request: no \"method\"");
        return;
    }
    if (!method->is_string()) {
        send_error(reply_id, kInvalidRequest, "Invalid Request: \"method\" must be a string");
        return;
    }
    const json::Value* params = msg.find("params");
    // Without an id there is nobody to answer, so this branch comes before the checks on "params"
    // and a malformed notification stays silent.
    if (!id) {
        handle_notification(method->as_string(), params);
        return;
    }
    if (!is_valid_id(*id)) {
        send_error(nullptr, kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
        return;
    }
    if (params && !params->is_object()) {
        send_error(*id, kInvalidParams, "Invalid params: \"params\" must be an object");
        return;
    }
    handle_request(*id, method->as_string(), params);
}

void Server::handle_notification(std::string_view method, const json::Value* params) {
    if (method != "notifications/cancelled") return;  // initialized and the rest need nothing
    const json::Value* request_id = member(params, "requestId");
    if (!request_id || !is_valid_id(*request_id)) return;
    std::lock_guard lock(mu_);
    // The key is the id's JSON text, quotes included, so the number 7 and the string "7" name
    // different calls.
    auto it = in_flight_.find(json::to_string(*request_id));
    if (it == in_flight_.end()) return;
    // The flag is set before the wake-up: a tool woken first could return and have its answer sent
    // before the flag was seen. The send result is ignored because a full slot means a cancel is
    // already waiting.
    it->second.cancelled->store(true);
    (void)it->second.cancel.try_send(true);
}

void Server::handle_request(const json::Value& id, std::string_view method, const json::Value* params) {
    spdlog::debug("mcp request {}", method);
    if (method == "initialize") {
        {
            std::lock_guard lock(mu_);
            // The flag is tested here and set later in initialize_result() under a separate lock.
            // That holds together only because lines are handled by one thread at a time.
            if (initialized_) {
                send_error(id, kInvalidRequest, "Invalid Request: already initialized");
                return;
            }
        }
        const json::Value* version = member(params, "protocolVersion");
        if (!version || !version->is_string()) {
            send_error(id, kInvalidParams, "Invalid params: \"protocolVersion\" must be a string");
            return;
        }
        send_result(id, initialize_result(params));
        return;
    }
    // Stands above the handshake check, so a ping is answered even before initialize.
    if (method == "ping") {
        send_result(id, json::Object{});
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (!initialized_) {
            send_error(id, kInvalidRequest, "Invalid Request: the server is not initialized yet");
            return;
        }
    }
    if (method == "tools/list") {
        send_result(id, tools_list_result());
        return;
    }
    if (method == "tools/call") {
        const json::Value* name = member(params, "name");
        if (!name || !name->is_string()) {
            send_error(id, kInvalidParams, "Invalid params: \"name\" must be a string");
            return;
        }
        // tools_ is not changed after construction, so the address of the tool found here stays
        // valid for as long as the server exists.
        auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name->as_string(); });
        if (tool == tools_.end()) {
            send_error(id, kInvalidParams, "Unknown tool: " + name->as_string());
            return;
        }
        const json::Value* arguments = member(params, "arguments");
        if (arguments && !arguments->is_null() && !arguments->is_object()) {
            send_error(id, kInvalidParams, "Invalid params: \"arguments\" must be an object");
            return;
        }
        start_tool_call(id, *tool, arguments && arguments->is_object() ? *arguments : json::Value(json::Object{}));
        return;
    }
    send_error(id, kMethodNotFound, "Method not found: " + std::string(method));
}

json::Value Server::initialize_result(const json::Value* params) {
    // Dereferences without a check: handle_request() has already made sure that "protocolVersion"
    // is present and a string.
    const std::string& asked = member(params, "protocolVersion")->as_string();
    std::string_view version = kProtocolVersions.front();
    if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), asked) != kProtocolVersions.end()) {
        // For example, "2025-03-26" is in the list and is echoed, while an unlisted "2023-01-01"
        // is answered with "2025-11-25".
        version = asked;
    }
    const json::Value* client_name = member(member(params, "clientInfo"), "name");
    {
        std::lock_guard lock(mu_);
        initialized_ = true;
        if (client_name && client_name->is_string() && !client_name->as_string().empty()) {
            client_name_ = client_name->as_string();
        }
    }
    return json::Object{
        {"protocolVersion", version},
        {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
        {"serverInfo", json::Object{{"name", info_.name}, {"title", info_.title}, {"version", info_.version}}},
        {"instructions", info_.instructions},
    };
}

json::Value Server::tools_list_result() const {
    json::Array list;
    for (const Tool& t : tools_) {
        list.push_back(json::Object{
            {"name", t.name},
            {"title", t.title},
            {"description", t.description},
            {"inputSchema", t.input_schema},
        });
    }
    return json::Object{{"tools", std::move(list)}};
}

// The call is registered before its task is spawned, so a cancellation on the very next line
// already finds it.
void Server::start_tool_call(const json::Value& id, const Tool& tool, json::Value arguments) {
    std::string key = json::to_string(id);
    auto [cancel_tx, cancel_rx] = base::bounded_channel<bool>(1);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::optional<base::Sender<bool>> alive;
    {
        std::lock_guard lock(mu_);
        // drain() empties alive_, and from then on new calls are refused.
        if (!alive_) {
            send_error(id, kInternalError, "Internal error: the server is shutting down");
            return;
        }
        if (in_flight_.contains(key)) {
            send_error(id, kInvalidRequest, "Invalid Request: a request with this id is still running");
            return;
        }
        in_flight_.emplace(key, InFlight{std::move(cancel_tx), cancelled});
        // Copied under the same lock as the check above; otherwise drain() could reset alive_ in
        // between and miss this call.
        alive = *alive_;
    }
    spdlog::debug("mcp tool call {}", tool.name);
    // Each call on a strand of its own: its waits, their cancellation and
    // their completions never run at the same time on two threads.
    asio::co_spawn(asio::make_strand(base::runtime_executor()),
                   run_tool_call(id, std::move(key), &tool, std::move(arguments), std::move(cancel_rx),
                                 std::move(cancelled), std::move(*alive)),
                   asio::detached);
}

// Takes its data by value because the coroutine outlives the parsed message. `tool` stays a
// pointer into the server's table, which `self` keeps in existence.
asio::awaitable<void> Server::run_tool_call(json::Value id, std::string key, const Tool* tool, json::Value arguments,
                                            base::Receiver<bool> cancel, std::shared_ptr<std::atomic<bool>> cancelled,
                                            base::Sender<bool> alive) {
    // Keeps the server (and so the tool table) alive while the call runs.
    auto self = shared_from_this();
    CallContext ctx(std::move(cancel));
    std::optional<ToolResult> result;
    std::string failure;
    try {
        result = co_await tool->call(std::move(arguments), ctx);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    {
        std::lock_guard lock(mu_);
        // Removed before the answer goes out, so a client that reuses the id as soon as it reads
        // the answer is not told that the call is still running.
        in_flight_.erase(key);
    }
    // With the entry gone, neither a notification nor drain() can reach the flag any more, so the
    // value read here is final.
    if (cancelled->load()) co_return;  // a cancelled request gets no answer
    // An empty result means that the tool threw. Failures it reports itself arrive as a result
    // with is_error set and go out as a normal answer.
    if (!result) {
        spdlog::error("tool {} failed: {}", tool->name, failure);
        send_error(id, kInternalError, "Internal error: " + failure);
        co_return;
    }
    send_result(id, json::Object{{"content", text_content(std::move(result->text))}, {"isError", result->is_error}});
    (void)alive;
}

// With two calls running there are three senders; the reset leaves two, and the wait ends when the
// second call finishes. With none running it ends at once. Cancelling and resetting share one
// lock, so no call can start between them.
asio::awaitable<void> Server::drain() {
    {
        std::lock_guard lock(mu_);
        for (auto& [key, call] : in_flight_) {
            call.cancelled->store(true);
            (void)call.cancel.try_send(true);
        }
        alive_.reset();
    }
    co_await all_done_.receive();
}

void Server::send_result(const json::Value& id, json::Value result) {
    sink_(json::to_string(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
}

// Some callers hold mu_ at this point, and the mutex is not recursive. Neither this function nor
// the sink may therefore call anything that locks it, such as client_name().
void Server::send_error(const json::Value& id, int code, std::string message) {
    sink_(json::to_string(json::Object{
        {"jsonrpc", "2.0"},
        {"id", id},
        {"error", json::Object{{"code", code}, {"message", std::move(message)}}},
    }));
}

}  // namespace quillmere::companion::mcp
