/*
 * Builds, completes and checks room ids, all around one shared prefix; only the check looks at the
 * digits.
 */
#include "protocol/room_id.hpp"

namespace quillmere::protocol {

namespace {
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool is_valid_room_id(std::string_view id) {
    // The length test comes first, so id[7], the middle "-" after "qm-" and four digits, exists.
    if (id.size() != kRoomIdPrefix.size() + 9 || !id.starts_with(kRoomIdPrefix) || id[7] != '-') return false;
    for (std::size_t i = kRoomIdPrefix.size(); i < id.size(); ++i) {
        if (i != 7 && !is_lower_hex(id[i])) return false;
    }
    return true;
}

std::string room_id_from_hex(std::string_view hex_digits) {
    std::string id(kRoomIdPrefix);
    // "1a2b3c4d5e" gives "qm-1a2b-3c4d"; the rest is dropped.
    id.append(hex_digits.substr(0, 4)).append("-").append(hex_digits.substr(4, 4));
    return id;
}

std::string with_room_id_prefix(std::string_view code) {
    if (code.starts_with(kRoomIdPrefix)) return std::string(code);
    return std::string(kRoomIdPrefix).append(code);
}

}  // namespace quillmere::protocol
