#pragma once
// The launch description of one agent process, the tool-server configuration
// that points agents at the companion program, and where that program is.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "discovery/context.hpp"
#include "discovery/records.hpp"

namespace quillmere::discovery {

struct BotLaunchOptions {
    std::optional<std::string> project_dir;    // trimmed here; blank counts as none
    std::optional<std::string> session_id;     // trimmed here; blank counts as none
    std::optional<std::string> relay_url;      // used as given, also when empty
    std::optional<std::string> signaling_url;  // used as given, also when empty
};

struct PreparedBotLaunch {
    std::string program;
    std::vector<std::string> args;  // one process argument each; no shell
    std::vector<std::pair<std::string, std::string>> envs;  // added in order
    std::string display_command;  // for people, not the real arguments
    std::string status_message;
    std::optional<std::string> current_dir;

    friend bool operator==(const PreparedBotLaunch&, const PreparedBotLaunch&) = default;
};

// Describes how to start `entry` so that it joins a room with `prompt`.
// Starts nothing; only tests that the project folder exists. Fails with the
// page's error text.
base::Result<PreparedBotLaunch> prepare_bot_launch_command(const DiscoveredBot& entry, std::string_view prompt,
                                                           std::string_view topic, std::string_view cli,
                                                           const BotLaunchOptions& options);

// {"mcpServers":{"quillmere":{"args":["mcp"],"command":command}}}
base::json::Value mcp_config_json(std::string_view command);

// "quillmere" next to the running executable when it is a regular file there
// (links followed), else the bare name for a search on PATH.
std::string resolve_quillmere_cli_bin(const Context& ctx);

}  // namespace quillmere::discovery
