#pragma once
// The command line of `quillmere`: the sub-command `mcp` with its relay and
// directory settings, which fall back to the environment the desktop hands
// to launched agents.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace quillmere::companion {

inline constexpr const char* kRelayEnv = "QUILLMERE_RELAY_URL";
inline constexpr const char* kSignalingEnv = "QUILLMERE_SIGNALING_URL";

// The HTTP service whose room directory resolves room codes when neither
// --signaling nor the environment names one: the deployment's service, the
// same default the desktop application is built with.
inline constexpr std::string_view kDefaultSignalingUrl = "https://api.quillmere.example";

struct McpOptions {
    // Relay server of this member's own endpoint; without it the card's relay.
    std::optional<std::string> relay_url;
    // Base URL of the room directory for room codes.
    std::string signaling_url{kDefaultSignalingUrl};
    friend bool operator==(const McpOptions&, const McpOptions&) = default;
};

struct ShowHelp {};
struct ShowVersion {};
using Command = std::variant<McpOptions, ShowHelp, ShowVersion>;

using EnvLookup = std::function<const char*(const char*)>;

// args without the program name. A flag that is given wins over the
// environment; a value that is empty after trimming counts as not given.
base::Result<Command> parse_command_line(std::span<const std::string_view> args, const EnvLookup& env);

enum class UrlKind { Service, Relay };

// A service or relay address: trimmed, an absolute http or https URL (a
// relay also ws or wss) with a host; the plain forms only for a loopback
// host, since everything else travels the network in the clear.
base::Result<std::string> check_service_url(std::string_view text, UrlKind kind = UrlKind::Service);

std::string usage_text();

}  // namespace quillmere::companion
