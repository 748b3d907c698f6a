/*
 * Turns the page's JSON text into a command name plus either a JSON value or raw bytes, where a
 * "bytes" array takes precedence over "args".
 */
#include "webview/message.hpp"

namespace quillmere::webview {

namespace json = base::json;

std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
    auto parsed = json::parse(text);
    const json::Value* cmd = parsed && parsed->is_object() ? parsed->find("cmd") : nullptr;
    if (!cmd || !cmd->is_string()) return std::nullopt;
    BridgeMessage m{cmd->as_string(), json::Value(json::Object{})};
    if (const json::Value* bytes = parsed->find("bytes"); bytes && bytes->is_array()) {
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->as_array().size());
        for (const auto& b : bytes->as_array()) {
            auto n = b.to_u64();
            // An element that is not an integer from 0 to 255 becomes 0 instead of being skipped,
            // so length and positions hold: [1,300,2] reads as 1, 0, 2.
            raw.push_back(n && *n < 256 ? static_cast<std::uint8_t>(*n) : 0);
        }
        m.body = std::move(raw);
    } else if (const json::Value* args = parsed->find("args")) {
        m.body = *args;
    }
    return m;
}

}  // namespace quillmere::webview
