// Pasted text: the invite reader and the extractors take any text, and a card
// they accept has a room id of its form and makes its prompt texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/card.hpp"

using namespace quillmere::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)InviteCard::extract_passcode(text);
    (void)InviteCard::extract_owner_token(text);
    (void)InviteCard::extract_room_code(text);
    (void)card::extract_passcode_from_text(text);
    (void)card::extract_owner_token_from_text(text);
    auto invite = InviteCard::parse_from_text(text);
    if (!invite) return 0;
    if (!is_valid_room_id(invite->card.room_id)) std::abort();
    auto uri = invite->card.to_uri();
    if (uri) {
        auto back = InviteCard::parse_from_text(*uri);
        if (!back || !(back->card == invite->card)) std::abort();
    }
    (void)invite->card.to_wechat_prompt_card(invite->passcode);
    (void)invite->card.to_owner_local_prompt(invite->passcode, "own_0123456789abcdef0123456789abcdef", "agent");
    return 0;
}
