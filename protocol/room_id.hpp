#pragma once
// The form of a room id: "qm-" and two groups of four lower-case hex digits
// joined by "-" ("qm-1a2b-3c4d"). Room ids name folders and URL segments, so
// whatever makes, checks or completes one uses this header.
#include <string>
#include <string_view>

namespace quillmere::protocol {

inline constexpr std::string_view kRoomIdPrefix = "qm-";

// Every use of a room id as a folder name or URL segment must pass this first.
bool is_valid_room_id(std::string_view room_id);

// The room id made of the first eight of `hex_digits` (lower-case hex, at
// least eight of them).
std::string room_id_from_hex(std::string_view hex_digits);

// A room code as typed or pasted, with the prefix put in front unless it
// already starts with it; the code itself is not checked.
std::string with_room_id_prefix(std::string_view code);

}  // namespace quillmere::protocol
