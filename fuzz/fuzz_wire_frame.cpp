// WireFrame reading from text: the tree-free reader agrees with the tree
// reader (and with the parser on malformed text), a frame read writes back to
// text that reads the same frame, and the mention scanner takes any text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/wire.hpp"

namespace json = quillmere::base::json;
using quillmere::protocol::WireFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = WireFrame::deserialize(text);
    if (auto tree = json::parse(text)) {
        auto from_tree = WireFrame::from_value(*tree);
        // The text reader may refuse what costs too much; otherwise both agree.
        const bool budget = !frame && frame.error().is(quillmere::base::ErrorKind::TooLarge);
        if (!budget) {
            if (from_tree.has_value() != frame.has_value()) std::abort();
            if (frame && !(*frame == *from_tree)) std::abort();
            if (!frame && frame.error().message() != from_tree.error().message()) std::abort();
        }
    } else {
        // Malformed text fails with the same error, whatever it holds before
        // the fault; only a number too large for a double has no tree, and
        // the text reader skips one under an undeclared key.
        const bool big_number = tree.error().is(quillmere::base::ErrorKind::TooLarge);
        if (!big_number && (frame || frame.error().message() != tree.error().message())) std::abort();
    }
    if (frame) {
        const std::string written = frame->to_json();
        auto again = WireFrame::deserialize(written);
        if (!again || !(*again == *frame)) std::abort();
        (void)frame->debug_string();
    }
    (void)quillmere::protocol::extract_mentions(text);
    return 0;
}
