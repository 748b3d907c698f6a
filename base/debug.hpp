/*
 * Picks one formatting branch per type at compile time and appends to a single shared string.
 * Records, optionals and ranges recurse into their contents through the same function, so nested
 * values need no code of their own. Field and enum names come from the Record and Enum
 * descriptions that the JSON code uses too.
 */
#pragma once
// Debug text of records and enums for diagnostics: the type name, then each
// field's name and value in declaration order. Never parsed.
#include <string>

#include "base/json.hpp"

namespace quillmere::base {

template <class T>
void debug_append(std::string& out, const T& v);

namespace detail {

inline void debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace detail

template <class T>
void debug_append(std::string& out, const T& v) {
    using json::Enum;
    using json::Record;
    // Branch order matters: a string also has begin() and end() and would print as a list, and
    // bool is integral too, so it would print as 1 or 0.
    if constexpr (std::is_same_v<T, std::string>) {
        detail::debug_quoted(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (json::IsEnum<T>) {
        out += json::enum_entry(Enum<T>::debug_names, v);
    } else if constexpr (json::IsRecord<T>) {
        out += Record<T>::debug_name;
        out += " { ";
        bool first = true;
        json::detail::for_each_field<T>([&](const auto& f, auto) {
            if (!first) out += ", ";
            first = false;
            out += f.name;
            out += ": ";
            debug_append(out, v.*(f.member));
        });
        out += " }";
    } else if constexpr (requires { v.has_value(); *v; }) {
        // The wrapper keeps nesting visible: an optional holding an empty optional prints
        // Some(None), not None.
        if (v) {
            out += "Some(";
            debug_append(out, *v);
            out += ")";
        } else {
            out += "None";
        }
    } else if constexpr (requires { v.begin(); v.end(); }) {
        out += "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            debug_append(out, e);
        }
        out += "]";
    } else {
        // A type that matches no branch above must be one json::to_string accepts, or the template
        // does not compile.
        out += json::to_string(v);
    }
}

template <class T>
std::string debug_string(const T& v) {
    std::string out;
    debug_append(out, v);
    return out;
}

}  // namespace quillmere::base
