/*
 * Draws every random value from OpenSSL through random_bytes, which ends the process on failure,
 * so random_below and Uuid::new_v4 have no error to report.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>

#include "base/encoding.hpp"

namespace quillmere::base {

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("fatal: no secure random source\n", stderr);
        std::abort();
    }
}

std::uint64_t random_below(std::uint64_t bound) {
    // Rejection sampling: draws past the largest multiple of bound are retried.
    std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
    for (;;) {
        std::uint64_t x;
        random_bytes({reinterpret_cast<std::uint8_t*>(&x), sizeof x});
        // For bound 10, UINT64_MAX leaves remainder 5, so the six draws from limit up are retried
        // and 0 to 9 stay equally likely.
        if (x < limit) return x % bound;
    }
}

Uuid Uuid::new_v4() {
    Uuid u;
    random_bytes(u.bytes);
    // The high nibble becomes the version: a drawn 0xAB turns into 0x4B.
    u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
    u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
    return u;
}

std::string Uuid::simple() const { return to_hex(bytes); }

std::string Uuid::hyphenated() const {
    std::string s = simple();
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

}  // namespace quillmere::base
