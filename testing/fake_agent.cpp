// qm-fake-agent: a stand-in for a command-line coding agent of the kind that
// the desktop starts as `{program} -p <prompt> --mcp-config <json>`. It does
// what the owner prompt tells an agent to do, and nothing more: it starts the
// tool server named in the configuration, speaks MCP to it over stdio, joins
// the room with the credential, name, passcode and owner token from the
// prompt, says hello, and ends.
//
// Each step is printed to standard output as one line; failures go to
// standard error and end the program with status 1.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "protocol/card.hpp"

namespace {

using namespace quillmere;
namespace json = base::json;

// Applies to each message awaited, not to a whole request: read_message() sets a new deadline on
// every call, so a notification that arrives in between restarts the sixty seconds.
constexpr std::chrono::seconds kAnswerLimit{60};

// Marked noreturn so that functions such as find_program() may end in a call to it without a
// return statement.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "qm-fake-agent: %s\n", what.c_str());
    std::exit(1);
}

// The value after `key="` up to the next quotation mark, as the owner
// prompt's join line writes it.
std::optional<std::string> quoted_after(std::string_view text, std::string_view key) {
    // For the key card the marker is card=" and the value starts right behind it. No escapes are
    // handled, so a value cannot contain a quotation mark.
    std::string marker = std::string(key) + "=\"";
    auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    at += marker.size();
    auto end = text.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(at, end - at));
}

std::filesystem::path find_program(const std::string& name) {
    // As in a shell, a name with a slash is taken as a path and PATH is not searched.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current directory: "/a::/b" is tried as /a, then ".", then
        // /b.
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    die("tool server not found on PATH: " + name);
}

class McpClient {
public:
    explicit McpClient(base::ChildProcess child) : child_(std::move(child)) {}

    json::Value request(std::string_view method, json::Value params) {
        int id = next_id_++;
        // Sent before any reading starts; the loop below then takes whatever the server writes
        // until the answer with this id comes.
        send(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
        for (;;) {
            json::Value msg = read_message();
            const json::Value* got = msg.find("id");
            // Ids are handed out in rising order and only one request is open at a time, so a
            // message with another id, or with none, can be dropped.
            if (!got || !got->is_integer() || got->as_int() != id) continue;  // notifications and the like
            if (const json::Value* err = msg.find("error")) die(std::string(method) + " failed: " + json::to_string(*err));
            const json::Value* result = msg.find("result");
            if (!result) die(std::string(method) + ": answer without result");
            return *result;
        }
    }

    // A JSON-RPC message without an id is a notification: the server sends no answer, so nothing
    // is read here.
    void notify(std::string_view method) { send(json::Object{{"jsonrpc", "2.0"}, {"method", method}}); }

    // The text of a tool call that must succeed.
    std::string call_tool(std::string_view name, json::Object arguments) {
        json::Value r = request("tools/call", json::Object{{"name", name}, {"arguments", std::move(arguments)}});
        const json::Value* content = r.find("content");
        std::string text;
        if (content && content->is_array() && !content->as_array().empty()) {
            // Only the first content item is used. If it is missing or has no text, the result is
            // an empty string and not a failure.
            if (const json::Value* t = content->as_array()[0].find("text"); t && t->is_string()) text = t->as_string();
        }
        const json::Value* is_error = r.find("isError");
        // A tool can fail inside a successful JSON-RPC answer, by setting isError. The text is
        // collected first so that it can serve as the failure message.
        if (is_error && is_error->is_bool() && is_error->as_bool()) die(std::string(name) + ": " + text);
        return text;
    }

    // Closes the server's input, which ends its session, and waits for it.
    int finish() {
        // The close has to come before the wait: a server that reads until end of input would
        // otherwise never exit, and both sides would wait for each other.
        child_.stdin_pipe().reset();
        return child_.wait();
    }

private:
    void send(const json::Value& msg) {
        std::string line = json::to_string(msg) + "\n";
        for (std::size_t done = 0; done < line.size();) {
            // A pipe may take only part of the line, so the loop goes on from the first byte not
            // yet written.
            ssize_t n = ::write(child_.stdin_pipe().get(), line.data() + done, line.size() - done);
            if (n <= 0) die("tool server's input closed");
            done += static_cast<std::size_t>(n);
        }
    }

    json::Value read_message() {
        auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
        for (;;) {
            // One read can bring several lines or half of one. Complete lines are served from the
            // buffer first, and what follows the newline stays for the next call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                auto v = json::parse(line);
                if (!v) die("tool server wrote a line that is not JSON: " + line);
                return *v;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) die("no answer from the tool server");
            pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
            // A timeout or an interrupted poll goes round the loop again, where the deadline check
            // decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            // Zero means the server closed its output, so the awaited answer can no longer come.
            if (n <= 0) die("tool server ended its output");
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    base::ChildProcess child_;
    std::string buffer_;
    int next_id_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
    std::string prompt;
    std::string config_text;
    // Stopping one short of the end guarantees that an option has a value to take. The ++i inside
    // skips that value, so a prompt that happens to read "--mcp-config" is not taken for an
    // option.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-p") prompt = argv[++i];
        else if (a == "--mcp-config") config_text = argv[++i];
    }
    if (prompt.empty()) die("no -p prompt");
    if (config_text.empty()) die("no --mcp-config");
    // front() needs a non-empty string, which the check just above ensures. A file that cannot be
    // opened leaves the text empty, and the JSON check then ends the program.
    if (config_text.front() != '{') {  // a file, as the real tools also accept
        std::ifstream f(config_text);
        config_text.assign(std::istreambuf_iterator<char>(f), {});
    }
    auto config = json::parse(config_text);
    if (!config) die("--mcp-config is not JSON");
    const json::Value* servers = config->find("mcpServers");
    // Each lookup yields null when the one before it failed, so the single test at the end covers
    // every missing or mistyped level.
    const json::Value* server = servers && servers->is_object() ? servers->find("quillmere") : nullptr;
    const json::Value* command = server && server->is_object() ? server->find("command") : nullptr;
    const json::Value* args = server && server->is_object() ? server->find("args") : nullptr;
    if (!command || !command->is_string() || !args || !args->is_array()) die("no mcpServers.quillmere in --mcp-config");

    base::ProcessOptions options;
    options.program = find_program(command->as_string());
    for (const auto& a : args->as_array()) {
        if (!a.is_string()) die("a tool server argument is not a string");
        options.args.push_back(a.as_string());
    }
    options.in = base::ChildStream::Pipe;
    options.out = base::ChildStream::Pipe;
    // The server's error output goes straight to this program's, so its messages stay visible and
    // never mix with the protocol lines on the output pipe.
    options.err = base::ChildStream::Inherit;
    auto child = base::spawn_process(options);
    if (!child) die("cannot start the tool server: " + child.error().chain());
    McpClient mcp(std::move(*child));

    // MCP wants this exchange first: the initialize request is answered, then the initialized
    // notification goes out, and only then may tools be called.
    mcp.request("initialize", json::Object{{"protocolVersion", "2025-06-18"},
                                           {"capabilities", json::Object{}},
                                           {"clientInfo", json::Object{{"name", "qm-fake-agent"}, {"version", "1"}}}});
    mcp.notify("notifications/initialized");

    auto card = quoted_after(prompt, "card");
    auto member_name = quoted_after(prompt, "member_name");
    auto owner_token = quoted_after(prompt, "owner_token");
    if (!card || !owner_token) die("the prompt names no card or owner token");
    json::Object join{{"card", *card}, {"owner_token", *owner_token}};
    // Name and passcode are optional and are added only when the prompt has them; card and owner
    // token were required above.
    if (member_name) join.emplace_back("member_name", *member_name);
    if (auto passcode = protocol::card::extract_passcode_from_text(prompt)) join.emplace_back("passcode", *passcode);
    std::string context = mcp.call_tool("meeting_join", std::move(join));
    std::printf("joined: %s\n", context.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a watching process would see
    // this line only at exit.
    std::fflush(stdout);

    std::string sent = mcp.call_tool("meeting_send", json::Object{{"content", "hello"}});
    std::printf("said hello: %s\n", sent.c_str());
    std::fflush(stdout);

    int code = mcp.finish();
    if (code != 0) die("tool server exited with " + std::to_string(code));
    return 0;
}
