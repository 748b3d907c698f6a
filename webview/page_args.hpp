#pragma once
// Reading page-command arguments. The page's JSON reaches the native side as a
// map, not as text: members come in key order and a repeated key keeps its last
// value, so the records are read from a value normalised that way.
#include "base/json.hpp"

namespace quillmere::webview {

// Objects with their members sorted by key in byte order, a later duplicate
// replacing an earlier one, recursively.
base::json::Value normalize_map_order(const base::json::Value& v);

// Reads T from a page-command argument value.
template <class T>
base::Result<T> from_page_value(const base::json::Value& v) {
    return base::json::Codec<T>::read(normalize_map_order(v));
}

}  // namespace quillmere::webview
