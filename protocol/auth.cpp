/*
 * Passcodes and nonces come from the random source in base; making and checking a proof share one
 * HMAC-SHA256 path. A proof is checked by computing the expected one again from the same secret,
 * room, two endpoint ids and nonce, then comparing the hex texts. Nothing is kept between calls,
 * so the caller holds the nonce until the proof comes back.
 */
#include "protocol/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"

namespace quillmere::protocol::auth {

// Adding 100000 to 0..899999 gives 100000..999999, so no passcode has a leading zero that a number
// would lose.
std::string generate_passcode() { return std::to_string(100000 + base::random_below(900000)); }

std::string generate_nonce_hex() {
    std::array<std::uint8_t, 32> nonce;
    base::random_bytes(nonce);
    return base::to_hex(nonce);
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    static const std::uint8_t kEmpty = 0;
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // OpenSSL wants a non-null key pointer even for an empty key.
    const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
    const std::uint8_t* m = message.empty() ? &kEmpty : message.data();
    if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(), out.data(), &len) == nullptr ||
        len != out.size()) {
        // Only a broken crypto library gets here; a made-up proof would be worse.
        std::fputs("fatal: HMAC-SHA256 unavailable\n", stderr);
        std::abort();
    }
    return out;
}

std::string compute_passcode_proof(std::string_view secret, std::string_view room_id,
                                   std::string_view host_endpoint_id, std::string_view guest_endpoint_id,
                                   std::string_view nonce_hex) {
    std::string message;
    // The 3 counts the separators pushed below; the label brings its own "|".
    message.reserve(kProofLabel.size() + room_id.size() + host_endpoint_id.size() + guest_endpoint_id.size() +
                    nonce_hex.size() + 3);
    message.append(kProofLabel);
    // Without separators, fields "ab", "c" and "a", "bc" would give the same message and so the
    // same proof.
    message.append(room_id).push_back('|');
    message.append(host_endpoint_id).push_back('|');
    message.append(guest_endpoint_id).push_back('|');
    message.append(nonce_hex);
    return base::to_hex(hmac_sha256(base::as_bytes(secret), base::as_bytes(message)));
}

bool verify_passcode_proof(std::string_view secret, std::string_view room_id, std::string_view host_endpoint_id,
                           std::string_view guest_endpoint_id, std::string_view nonce_hex, std::string_view proof) {
    std::string expected = compute_passcode_proof(secret, room_id, host_endpoint_id, guest_endpoint_id, nonce_hex);
    std::string_view given = base::trim_white_space(proof);
    // CRYPTO_memcmp reads expected.size() bytes from both sides, so a proof that is not 64
    // characters long must leave here.
    if (given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quillmere::protocol::auth
