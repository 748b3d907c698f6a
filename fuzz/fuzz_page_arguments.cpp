// A bridge message from the page, then its arguments read as the records that
// commands take.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "protocol/card.hpp"
#include "protocol/wire.hpp"
#include "webview/message.hpp"
#include "webview/page_args.hpp"

namespace json = quillmere::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = quillmere::webview::read_bridge_message(text);
    // Input that is no bridge message is an ordinary outcome, as is a body holding another
    // alternative of the variant, for which get_if gives null.
    if (!message) return 0;
    const auto* args = std::get_if<json::Value>(&message->body);
    if (!args) return 0;
    const json::Value* inner = args->is_object() ? args->find("args") : nullptr;
    // Each body is read twice, whole and through its "args" member; inner stays null when the body
    // is no object or lacks that member, and is then skipped.
    for (const json::Value* v : {args, inner}) {
        if (!v) continue;
        if (auto card = quillmere::webview::from_page_value<quillmere::protocol::InviteCard>(*v)) {
            // A card that reads successfully must already carry a valid room id, so callers need
            // not check again.
            if (!quillmere::protocol::is_valid_room_id(card->room_id)) std::abort();
        }
        (void)quillmere::webview::from_page_value<quillmere::protocol::WireFrame>(*v);
        (void)quillmere::webview::from_page_value<quillmere::protocol::ChatMessage>(*v);
    }
    return 0;
}
