#pragma once
// The command line of `quillmere`: the sub-command `mcp` with its relay and
// directory settings, which fall back to the environment the desktop hands
// to launched agents, and then to the settings the desktop reads too.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/settings.hpp"

namespace quillmere::companion {

inline constexpr const char* kRelayEnv = "QUILLMERE_RELAY_URL";
inline constexpr const char* kSignalingEnv = "QUILLMERE_SIGNALING_URL";

struct McpOptions {
    // Relay server of this member's own endpoint; without it the card's relay.
    std::optional<std::string> relay_url;
    // Base URL of the room directory for room codes; without --signaling or
    // its variable, the HTTP service the desktop uses (QUILLMERE_API_BASE_URL
    // or the built-in one), so that an agent set up by hand looks codes up
    // where the desktop registers them.
    std::string signaling_url{base::kDefaultApiBaseUrl};
    friend bool operator==(const McpOptions&, const McpOptions&) = default;
};

struct ShowHelp {};
struct ShowVersion {};
using Command = std::variant<McpOptions, ShowHelp, ShowVersion>;

using base::EnvLookup;

// args without the program name. A flag that is given wins over the
// environment, which wins over `settings`; a value that is empty after
// trimming counts as not given. Addresses pass base::check_address.
base::Result<Command> parse_command_line(std::span<const std::string_view> args, const EnvLookup& env,
                                         const base::Settings& settings);

std::string usage_text();

}  // namespace quillmere::companion
