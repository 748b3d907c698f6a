// The JSON reader: the tree parser, the checker and the tree-free reader agree
// (on what they refuse, to the error text), and what they read writes back to
// text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "webview/page_args.hpp"

namespace json = quillmere::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = json::parse(text);
    auto checked = json::check(text);
    if (tree.has_value() != checked.has_value()) std::abort();
    auto direct = json::from_json<json::Value>(text);
    if (direct.has_value() != tree.has_value()) std::abort();
    // The text reader's own scan names the same fault at the same place.
    if (!tree) {
        if (direct.error().message() != tree.error().message()) std::abort();
        return 0;
    }
    const std::string written = json::to_string(*tree);
    if (json::to_string(*direct) != written) std::abort();
    auto again = json::parse(written);
    if (!again || json::to_string(*again) != written) std::abort();
    // The page's order is a fixed point.
    const auto sorted = quillmere::webview::normalize_map_order(*tree);
    if (json::to_string(quillmere::webview::normalize_map_order(sorted)) != json::to_string(sorted)) std::abort();
    return 0;
}
