#pragma once
// Cryptographically secure randomness and version-4 UUIDs.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quillmere::base {

// Fills the buffer from the OS CSPRNG (OpenSSL); aborts if none is available,
// since every id and nonce depends on it.
void random_bytes(std::span<std::uint8_t> out);

// Uniform in [0, bound) without modulo bias; bound > 0.
std::uint64_t random_below(std::uint64_t bound);

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid new_v4();
    // 8-4-4-4-12 lower-case hex, 36 characters.
    std::string hyphenated() const;
    // 32 lower-case hex digits.
    std::string simple() const;
};

}  // namespace quillmere::base
