#include "protocol/card.hpp"

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/unicode.hpp"

namespace quillmere::protocol {
namespace {

constexpr std::string_view kUriPrefix = "quillmere://join?d=";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_valid_room_id(std::string_view id) {
    if (id.size() != 12 || !id.starts_with("qm-") || id[7] != '-') return false;
    for (std::size_t i = 3; i < id.size(); ++i) {
        if (i != 7 && !is_lower_hex(id[i])) return false;
    }
    return true;
}

base::Result<std::string> InviteCard::to_uri() const {
    std::string json = base::json::to_json(*this);
    // Texts must be UTF-8; a card that is not could never be read back.
    if (!base::is_valid_utf8(json)) {
        return base::fail("serialize invite card", base::Error("invalid UTF-8 in a card text"));
    }
    return std::string(kUriPrefix) + base::base64url_encode(base::as_bytes(json));
}

bool InviteCard::is_expired() const { return base::unix_seconds() >= expires_at; }

}  // namespace quillmere::protocol
