#pragma once
// Reading one bridge message from the page: {"cmd": name, "args": JSON} or
// {"cmd": name, "bytes": [0..255, ...]}. No GTK, so it is tested and fuzzed
// alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace quillmere::webview {

struct BridgeMessage {
    std::string command;
    // The arguments (an empty object when none came), or the raw bytes.
    std::variant<base::json::Value, std::vector<std::uint8_t>> body;
};

// None for anything but an object with a text "cmd".
std::optional<BridgeMessage> read_bridge_message(std::string_view text);

}  // namespace quillmere::webview
