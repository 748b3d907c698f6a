#pragma once
// UTF-8 decoding and the Unicode White_Space set.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at s[i] and advances i past it. Invalid or truncated
// sequences yield U+FFFD and advance by one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Decodes the code point that ends just before s[i] and moves i to its start
// (i > 0). Invalid sequences yield U+FFFD and move back one byte.
char32_t prev_code_point(std::string_view s, std::size_t& i);

void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8, each maximal ill-formed subpart shown as one U+FFFD
// (file names, form fields and tool output are bytes, the page wants text).
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property (25 code points).
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Strips White_Space code points from both ends.
std::string_view trim_white_space(std::string_view s);

// Number of Unicode scalar values.
std::size_t count_code_points(std::string_view s);

}  // namespace quillmere::base
