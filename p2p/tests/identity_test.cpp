/*
 * Checks which endpoint ids, keys, signatures and relay addresses are accepted and which are
 * refused. Fresh identities sign a message that is then verified against their own id and
 * another's, and chosen keys are tried both as raw bytes and inside a certificate, the two ways a
 * key reaches the code under test. Relay addresses run through a table of texts with the parts
 * expected from each. The tests share no state; two helpers turn hex into bytes and wrap a raw key
 * in a certificate.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include "base/encoding.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_url.hpp"

using namespace quillmere;
using namespace quillmere::p2p;

TEST(EndpointId, ParsesOnlyTheSixtyFourHexForm) {
    std::string hex(64, 'a');
    auto ok = EndpointId::parse(hex);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->to_string(), hex);
    // Either letter case parses, but to_string() gives lower case, so two spellings of one id
    // print alike.
    auto upper = EndpointId::parse(std::string(64, 'F'));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->to_string(), std::string(64, 'f'));
    // The last three entries have the right length of 64, so only a check of each character can
    // refuse them: "zz", a trailing blank, and the x of "0x".
    for (std::string bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "zz",
                            std::string(63, 'a') + " ", "0x" + std::string(62, 'a')}) {
        EXPECT_FALSE(EndpointId::parse(bad)) << bad;
    }
}

TEST(Identity, FreshKeysSignAndVerify) {
    auto a = Identity::generate();
    auto b = Identity::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->id(), (*b)->id());
    auto msg = base::as_bytes("challenge");
    auto sig = (*a)->sign(msg);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(verify_signature((*a)->id(), msg, *sig));
    EXPECT_FALSE(verify_signature((*b)->id(), msg, *sig));
    // Differs from the signed message in its last letter only.
    EXPECT_FALSE(verify_signature((*a)->id(), base::as_bytes("challengf"), *sig));
    // One flipped bit in a copy. Byte 10 lies in the first half of the signature, the commitment;
    // S starts at byte 32.
    auto bent = *sig;
    bent[10] ^= 1;
    EXPECT_FALSE(verify_signature((*a)->id(), msg, bent));
    EXPECT_FALSE(verify_signature((*a)->id(), msg, std::span(*sig).first(63)));
}

namespace {

// Takes the decoded value without looking for an error, so pass it only text known to be valid
// hex.
base::Bytes from_hex(std::string_view hex) { return base::from_hex(hex).value(); }

// A certificate that carries `key` (32 raw Ed25519 bytes), signed by some
// other key: peers check the key it carries, not its signature.
base::Bytes certificate_with_key(const base::Bytes& key) {
    gnutls_pubkey_t pub = nullptr;
    gnutls_pubkey_init(&pub);
    // gnutls_datum_t holds a non-const pointer, hence the cast. The y argument of the import is
    // null because an Ed25519 key is a single 32-byte string, passed whole as x.
    gnutls_datum_t x{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
    EXPECT_GE(gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr), 0);
    gnutls_privkey_t signer = nullptr;
    gnutls_privkey_init(&signer);
    // A fresh key unrelated to `pub`. No secret for the carried key is needed, which is what lets
    // a point without a usable one go into a certificate.
    gnutls_privkey_generate(signer, GNUTLS_PK_EDDSA_ED25519, 0, 0);
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    unsigned char serial = 1;
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, &serial, 1);
    gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 60);
    gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 3600);
    gnutls_x509_crt_set_pubkey(crt, pub);
    // The certificate stands as its own issuer, while the signature comes from `signer`. Ed25519
    // fixes its own hash, so no digest is named.
    EXPECT_GE(gnutls_x509_crt_privkey_sign(crt, crt, signer, GNUTLS_DIG_UNKNOWN, 0), 0);
    gnutls_datum_t der{};
    EXPECT_GE(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
    // The library allocated the DER buffer, so its bytes are copied out before gnutls_free
    // releases it.
    base::Bytes out(der.data, der.data + der.size);
    gnutls_free(der.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_privkey_deinit(signer);
    gnutls_pubkey_deinit(pub);
    return out;
}

}  // namespace

// Small-order points satisfy the verification equation without a secret: the
// identity as key and commitment with S = 0 "signs" every message.
TEST(Identity, RefusesSmallOrderAndNonCanonicalKeysAndSignatures) {
    const std::string identity = "01" + std::string(62, '0');
    auto msg = base::as_bytes("challenge");
    // 64 digits of commitment and 64 of S make 64 bytes, the proper length, so the refusal cannot
    // come from the size.
    auto forged = from_hex(identity + std::string(64, '0'));
    EXPECT_FALSE(verify_signature(EndpointId::parse(identity).value(), msg, forged));

    struct Case {
        const char* name;
        std::string key_hex;
    } keys[] = {
        {"identity", identity},
        {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"order 4", std::string(64, '0')},
        {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
        {"order 8, other sign", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
        {"y = p, a second spelling of 0", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    };
    for (auto& k : keys) {
        auto bytes = from_hex(k.key_hex);
        std::array<std::uint8_t, 32> a{};
        // std::copy checks no bounds and the array holds 32 bytes: a key added to the table must
        // not exceed 64 hex digits.
        std::copy(bytes.begin(), bytes.end(), a.begin());
        EXPECT_FALSE(acceptable_point(a)) << k.name;
        // The TLS handshake learns a peer's key from its certificate.
        auto der = certificate_with_key(bytes);
        EXPECT_FALSE(id_from_certificate({der.data(), static_cast<unsigned>(der.size())})) << k.name;
    }

    // A real key passes both ways; its signature with S + L in place of S does not.
    auto me = Identity::generate().value();
    // Built by the same helper as the refused certificates, which shows that those are turned down
    // for their key and not for how they are made.
    auto der = certificate_with_key(base::Bytes(me->id().bytes().begin(), me->id().bytes().end()));
    auto id = id_from_certificate({der.data(), static_cast<unsigned>(der.size())});
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(*id, me->id());
    auto sig = me->sign(msg).value();
    // The signature has to pass before it is changed, or the refusal at the end would prove
    // nothing.
    ASSERT_TRUE(verify_signature(me->id(), msg, sig));
    // Stored lowest byte first, like S in bytes 32 to 63 of the signature, so the two are added
    // index by index from the low end.
    auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Addition in base 256: 200 + 100 with no carry is 300, so 44 is stored and 1 goes into
        // the next byte. S and L are both below 2^253, so nothing is carried out of the last byte.
        unsigned v = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    // S + L equals S modulo L, so the verification equation still holds; it takes a range check on
    // S to refuse this.
    EXPECT_FALSE(verify_signature(me->id(), msg, sig));
}

TEST(RelayUrl, ParsesHttpAndHttpsOnly) {
    // In rows with `ok` false the other fields are fillers that are not compared. `target` is "/"
    // when the text has no path, and a query straight after the host gets a slash in front, so
    // "?x" becomes "/?x".
    struct Case {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        // Accepted ports run from 1 to 65535. 73378 must fail, not turn into 7842, which is what
        // remains of it in sixteen bits.
        int port;
        const char* target;
    } cases[] = {
        {"http://127.0.0.1:3340", true, false, "127.0.0.1", 3340, "/"},
        {"https://relay.example/", true, true, "relay.example", 443, "/"},
        {"HTTPS://Relay.Example:8443/r?x=1", true, true, "relay.example", 8443, "/r?x=1"},
        {"http://[::1]:9", true, false, "::1", 9, "/"},
        {"ftp://relay.example", false, false, "", 0, ""},
        {"a few plain words", false, false, "", 0, ""},
        {"http://", false, false, "", 0, ""},
        {"https://user@relay.example", false, false, "", 0, ""},
        {"http://relay.example:0", false, false, "", 0, ""},
        // Exactly where the text says, or nowhere: no wrapped port, no host
        // cut short before something that starts no path.
        {"https://r.example:65535/", true, true, "r.example", 65535, "/"},
        {"https://r.example:73378", false, false, "", 0, ""},
        {"https://r.example:65536/relay", false, false, "", 0, ""},
        {"https://r.example:99999999999999999999", false, false, "", 0, ""},
        {"https://10.0.0.1.nip.io/relay", false, false, "", 0, ""},
        {"https://[::1].evil/", false, false, "", 0, ""},
        {"https://10.0.0.1:443.evil/", false, false, "", 0, ""},
        {"https://10.0.0.1?x", true, true, "10.0.0.1", 443, "/?x"},
        {"https://10.0.0.1", true, true, "10.0.0.1", 443, "/"},
        // A fragment stays on this side: it is no part of what is asked for.
        {"https://10.0.0.1#x", true, true, "10.0.0.1", 443, "/"},
        {"https://relay.example/r?x=1#top", true, true, "relay.example", 443, "/r?x=1"},
        {"http://relay.example:3340/#", true, false, "relay.example", 3340, "/"},
        {"https://relay.example/#a#b", false, false, "", 0, ""},
        // Percent signs in a host, valid escapes or not.
        {"http://r.example%00.evil", false, false, "", 0, ""},
        {"http://%72.example/", false, false, "", 0, ""},
        {"https://relay%2Eexample:443/", false, false, "", 0, ""},
        {"http://r.example%/", false, false, "", 0, ""},
        {"https://relay.example/a%20b", true, true, "relay.example", 443, "/a%20b"},
    };
    for (auto& c : cases) {
        auto u = RelayUrl::parse(c.text);
        // Fatal, because the fields below can be read only when parsing succeeded.
        ASSERT_EQ(bool(u), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(u->tls, c.tls) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
        // `text` keeps the input as written, with its letter case and fragment, while `host` is
        // lower-cased and `target` loses the fragment.
        EXPECT_EQ(u->text, c.text);
    }
    // Equal keys mean the same relay: letter case, a spelled-out default port, a trailing slash
    // and a fragment make no difference.
    EXPECT_EQ(RelayUrl::parse("https://relay.example")->key(), RelayUrl::parse("https://RELAY.example:443/")->key());
    EXPECT_EQ(RelayUrl::parse("https://relay.example")->key(), RelayUrl::parse("https://relay.example/#x")->key());
}
