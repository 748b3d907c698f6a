/*
 * Checks the keyed proof in layers: first the bare HMAC against published vectors, then whole
 * proofs against fixed digests, then that changing an input changes the proof, and last which
 * variations of a received proof the verifier accepts. The proof tests share one set of room,
 * host, guest and nonce, so a failure points at the value a case changes. The generators are
 * random and have no fixed answers; their tests check form, range and spread instead.
 */
#include "protocol/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/encoding.hpp"

using namespace quillmere;
namespace auth = protocol::auth;

namespace {

// Inputs of the known-answer proofs below: ids and nonce are SHA-256 of "host",
// "guest" and "nonce", only to look like real values.
constexpr std::string_view kRoom = "qm-1a2b-3c4d";
constexpr std::string_view kHost = "4740ae6347b0172c01254ff55bae5aff5199f4446e7f6d643d40185b3f475145";
constexpr std::string_view kGuest = "84983c60f7daadc1cb8698621f802c0d9f9a3c3c295c810748fb048115c186ec";
constexpr std::string_view kNonce = "78377b525757b494427f89014f97d79928f3938d14eb51e20fb5dec9834eb304";

std::string hex_hmac(const base::Bytes& key, std::string_view msg) {
    return base::to_hex(auth::hmac_sha256(key, base::as_bytes(msg)));
}

}  // namespace

TEST(Hmac, Rfc4231Vectors) {
    base::Bytes key4;
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<std::uint8_t>(i));
    struct Case {
        base::Bytes key;
        std::string data;
        std::string mac;
    } cases[] = {
        {base::Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {base::Bytes(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {base::Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {base::Bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The keys are 4, 20, 25 and 131 bytes long, so both sides of the 64-byte block are covered;
    // printing the data tells which vector failed.
    for (const auto& c : cases) EXPECT_EQ(hex_hmac(c.key, c.data), c.mac) << c.data;
    // Truncated vector (test case 5): the first 128 bits.
    EXPECT_EQ(hex_hmac(base::Bytes(20, 0x0c), "Test With Truncation").substr(0, 32), "a3b6167473100ee06e0c796c2955552b");
}

TEST(PasscodeProof, KnownAnswers) {
    // Computed with: printf '%s' "quillmere-passcode-v1|$ROOM|$HOST|$GUEST|$NONCE" | openssl dgst -sha256 -hmac $SECRET
    EXPECT_EQ(auth::compute_passcode_proof("482913", kRoom, kHost, kGuest, kNonce),
              "c7d43912ade731ad8bc1a39091a4e5d38603832a8d693ab37fc4cc747fc67ff7");
    EXPECT_EQ(auth::compute_passcode_proof("own_0123456789abcdef0123456789abcdef", kRoom, kHost, kGuest, kNonce),
              "a6ff408c5c4e835e6e2b6d26a7a75ecdbf0bd32974c3c97a421397339aa2dba0");
    // A secret longer than the 64-byte block is hashed first.
    EXPECT_EQ(auth::compute_passcode_proof(std::string(100, 'k'), kRoom, kHost, kGuest, kNonce),
              "69e77ba98eba852af93bdbdab3997712ec5abe8c729847bd50b0bb1646666de9");
}

TEST(PasscodeProof, EveryInputMatters) {
    const std::string base = auth::compute_passcode_proof("482913", kRoom, kHost, kGuest, kNonce);
    // A set keeps equal proofs once, so the count of 8 below holds only if the unchanged proof and
    // the seven variants all differ from one another, not just from the first.
    std::set<std::string> proofs = {
        base,
        auth::compute_passcode_proof("482913 ", kRoom, kHost, kGuest, kNonce),  // secret not trimmed
        auth::compute_passcode_proof("482914", kRoom, kHost, kGuest, kNonce),
        auth::compute_passcode_proof("482913", "qm-1a2b-3c4e", kHost, kGuest, kNonce),
        auth::compute_passcode_proof("482913", kRoom, kGuest, kHost, kNonce),  // ids swapped
        auth::compute_passcode_proof("482913", kRoom, kHost, kHost, kNonce),
        auth::compute_passcode_proof("482913", kRoom, kHost, kGuest, std::string(64, '0')),
        auth::compute_passcode_proof("", kRoom, kHost, kGuest, kNonce),
    };
    EXPECT_EQ(proofs.size(), 8u);
}

TEST(PasscodeProof, Verify) {
    const std::string proof = auth::compute_passcode_proof("482913", kRoom, kHost, kGuest, kNonce);
    std::string upper = proof;
    // unsigned char keeps std::toupper away from negative values, which it does not accept.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    struct Case {
        std::string name;
        std::string proof;
        bool ok;
    } cases[] = {
        {"exact", proof, true},
        {"spaces", "  " + proof + " ", true},
        {"tab and newline", "\t" + proof + "\r\n", true},
        {"ideographic space", "\u3000" + proof, true},
        {"upper case", upper, false},
        {"63 characters", proof.substr(0, 63), false},
        {"65 characters", proof + "0", false},
        {"empty", "", false},
        {"inner space", proof.substr(0, 32) + " " + proof.substr(32, 31), false},
        {"last digit changed", proof.substr(0, 63) + (proof.back() == '0' ? "1" : "0"), false},
    };
    // The inner-space case is 32 + 1 + 31 = 64 characters, so it gets past the length test and is
    // refused by the comparison itself, as are the upper-case and changed-digit ones; 63, 65 and 0
    // characters stop at the length.
    for (const auto& c : cases) {
        EXPECT_EQ(auth::verify_passcode_proof("482913", kRoom, kHost, kGuest, kNonce, c.proof), c.ok) << c.name;
    }
    // The host checks with its own view: the guest's proof over swapped ids fails.
    EXPECT_FALSE(auth::verify_passcode_proof("482913", kRoom, kGuest, kHost, kNonce, proof));
    // White space is trimmed from the proof but not from the secret, so a secret with a trailing
    // space is a different key.
    EXPECT_FALSE(auth::verify_passcode_proof("482913 ", kRoom, kHost, kGuest, kNonce, proof));
}

TEST(Passcode, SixDigitsOverTheWholeRange) {
    // Both start beyond the opposite end of the range, so the first draw replaces them.
    int lowest = 1'000'000, highest = 0;
    std::set<int> first_digits;
    for (int i = 0; i < 200'000; ++i) {
        std::string p = auth::generate_passcode();
        // ASSERT leaves the test at once, so std::stoi below never meets text that is not a
        // number.
        ASSERT_EQ(p.size(), 6u) << p;
        ASSERT_EQ(p.find_first_not_of("0123456789"), std::string::npos) << p;
        int v = std::stoi(p);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
        first_digits.insert(p[0] - '0');
    }
    EXPECT_GE(lowest, 100000);
    EXPECT_LE(highest, 999999);
    // With 200k uniform draws both ends lie within a few hundred of the bounds.
    EXPECT_LT(lowest, 100000 + 500);
    // One draw hits the top 500 of 900000 values with chance 1 in 1800, so 200000 draws give about
    // 111 hits, and a miss on all is practically impossible.
    EXPECT_GT(highest, 999999 - 500);
    // The digits 1 to 9 all appear, and 0 cannot with a lower bound of 100000.
    EXPECT_EQ(first_digits.size(), 9u);
}

TEST(Nonce, SixtyFourFreshHexDigits) {
    std::string a = auth::generate_nonce_hex(), b = auth::generate_nonce_hex();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two equal nonces of 32 random bytes are so unlikely that equality means the source repeats
    // itself.
    EXPECT_NE(a, b);
}
