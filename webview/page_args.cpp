/*
 * Rebuilds a JSON value bottom-up so that objects at any depth have sorted, unique keys, while
 * arrays keep their element order and scalars are copied as they are.
 */
#include "webview/page_args.hpp"

#include <functional>
#include <map>
#include <string>

namespace quillmere::webview {

namespace json = base::json;

json::Value normalize_map_order(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::Array: {
            json::Array out;
            out.reserve(v.as_array().size());
            for (const auto& e : v.as_array()) out.push_back(normalize_map_order(e));
            return json::Value(std::move(out));
        }
        case json::Value::Kind::Object: {
            // Assigning over an existing key makes the later duplicate win: {"b":1,"a":2,"b":3}
            // becomes {"a":2,"b":3}.
            std::map<std::string, json::Value, std::less<>> sorted;
            for (const auto& [k, e] : v.as_object()) sorted.insert_or_assign(k, normalize_map_order(e));
            json::Object out;
            out.reserve(sorted.size());
            for (auto& [k, e] : sorted) out.emplace_back(k, std::move(e));
            return json::Value(std::move(out));
        }
        default:
            return v;
    }
}

}  // namespace quillmere::webview
