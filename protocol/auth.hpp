#pragma once
// Passcodes, nonces and the keyed proof that stands for a passcode or an
// owner token on the wire: neither secret ever leaves the machine.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::protocol::auth {

// Starts every proof message; host and guest must agree on it byte for byte.
inline constexpr std::string_view kProofLabel = "quillmere-passcode-v1|";
static_assert(kProofLabel.size() == 22 && kProofLabel.back() == '|');

// Six decimal digits, uniform over 100000..999999.
std::string generate_passcode();
// 32 random bytes as 64 lower-case hex digits.
std::string generate_nonce_hex();

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HMAC-SHA256 keyed with the secret over label, room id, host endpoint id,
// guest endpoint id and nonce, joined by "|"; 64 lower-case hex digits.
std::string compute_passcode_proof(std::string_view secret, std::string_view room_id,
                                   std::string_view host_endpoint_id, std::string_view guest_endpoint_id,
                                   std::string_view nonce_hex);

// Surrounding white space of the proof is ignored; otherwise exact, compared
// in constant time.
bool verify_passcode_proof(std::string_view secret, std::string_view room_id, std::string_view host_endpoint_id,
                           std::string_view guest_endpoint_id, std::string_view nonce_hex, std::string_view proof);

}  // namespace quillmere::protocol::auth
