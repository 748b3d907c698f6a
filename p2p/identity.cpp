/*
 * Creates an Ed25519 key with a self-signed certificate for TLS, signs and verifies with such
 * keys, and reads a peer's id out of its certificate. generate either returns a complete Identity
 * or an error, and the destructor frees whatever had been made by then. Ids of our own key and of
 * peer certificates both come from id_from_pubkey, which applies acceptable_point;
 * verify_signature applies the same test to the key and to the signature's first half.
 */
#include "p2p/identity.hpp"

#include <algorithm>
#include <array>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

namespace quillmere::p2p {
namespace {

base::Error tls_error(const char* what, int rv) {
    return base::Error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

// The y coordinates of the eight points of small order (x = 0 or a root of -1;
// both signs of x share a y), little-endian without the sign bit.
constexpr std::array<std::array<std::uint8_t, 32>, 5> small_order_y = {{
    {},                                                                   // y = 0
    {1},                                                                  // y = 1
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // y = p - 1
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
}};

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// a < b for 32-byte little-endian numbers.
bool less_le(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
    // Starts at index 31, the most significant byte, so the first difference decides. Equal
    // numbers give false, which makes a scalar equal to the group order fail.
    for (std::size_t i = 32; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

base::Result<EndpointId> id_from_pubkey(gnutls_pubkey_t pub) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    // The flag stops GnuTLS from prepending a zero byte, which would break the 32-byte size check
    // in from_bytes.
    int rv = gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ);
    if (rv < 0) return std::unexpected(tls_error("export public key", rv));
    auto id = curve == GNUTLS_ECC_CURVE_ED25519
                  ? EndpointId::from_bytes({x.data, x.size})
                  : base::Result<EndpointId>(base::fail("peer key is not Ed25519"));
    // from_bytes has copied x by now. Both buffers are freed whatever the curve; for Ed25519 y
    // stays null, which is harmless to free.
    gnutls_free(x.data);
    gnutls_free(y.data);
    if (id && !acceptable_point(id->bytes())) return base::fail("peer key is not a usable Ed25519 key");
    return id;
}

}  // namespace

// The range test covers the 19 values from p = 2^255 - 19 up to 2^255 - 1, whose lowest byte runs
// from 0xed to 0xff. With 0xec there the number is p - 1, which the table catches instead.
bool acceptable_point(std::span<const std::uint8_t, 32> p) {
    std::array<std::uint8_t, 32> y;
    std::copy(p.begin(), p.end(), y.begin());
    // Drops the sign of x, so one table entry covers both points sharing a y: a 1, then zeros,
    // then 0x80 at the end becomes y = 1 and is refused.
    y[31] &= 0x7f;
    // y >= 2^255 - 19 is a second spelling of a smaller y.
    if (y[31] == 0x7f && y[0] >= 0xed && std::all_of(y.begin() + 1, y.begin() + 31, [](auto b) { return b == 0xff; }))
        return false;
    // Points of small order satisfy the verification equation for many
    // messages at once: a key or commitment among them proves nothing.
    return std::find(small_order_y.begin(), small_order_y.end(), y) == small_order_y.end();
}

base::Result<std::shared_ptr<Identity>> Identity::generate() {
    std::shared_ptr<Identity> self(new Identity());
    int rv = gnutls_x509_privkey_init(&self->x509_key_);
    if (rv >= 0) rv = gnutls_x509_privkey_generate(self->x509_key_, GNUTLS_PK_EDDSA_ED25519, 0, 0);
    if (rv < 0) return std::unexpected(tls_error("generate key", rv));
    rv = gnutls_privkey_init(&self->key_);
    // With flags 0, key_ refers to x509_key_ without copying or owning it, so x509_key_ has to
    // outlive key_.
    if (rv >= 0) rv = gnutls_privkey_import_x509(self->key_, self->x509_key_, 0);
    if (rv < 0) return std::unexpected(tls_error("import key", rv));

    gnutls_pubkey_t pub = nullptr;
    rv = gnutls_pubkey_init(&pub);
    if (rv >= 0) rv = gnutls_pubkey_import_privkey(pub, self->key_, 0, 0);
    if (rv < 0) {
        if (pub) gnutls_pubkey_deinit(pub);
        return std::unexpected(tls_error("public key", rv));
    }
    auto id = id_from_pubkey(pub);
    gnutls_pubkey_deinit(pub);
    if (!id) return std::unexpected(id.error());
    self->id_ = *id;

    // The certificate only carries the key; peers pin the key, not a chain.
    rv = gnutls_x509_crt_init(&self->crt_);
    if (rv < 0) return std::unexpected(tls_error("certificate", rv));
    std::uint8_t serial[16];
    fill_random(serial);
    // A set top bit would make the DER integer negative, and certificate serials must be positive.
    serial[0] &= 0x7f;
    // Validity starts an hour before now, which tolerates a clock that lags by less than that, and
    // ends after ten years of 365 days.
    std::time_t now = std::time(nullptr);
    const char* cn = "quillmere endpoint";
    // The chain stops at the first failure with its code still in rv. Signing comes last because
    // the signature covers the fields set before it; the certificate is passed twice as it is its
    // own issuer. Ed25519 fixes its own hash, so no digest is named.
    if ((rv = gnutls_x509_crt_set_version(self->crt_, 3)) < 0 ||
        (rv = gnutls_x509_crt_set_serial(self->crt_, serial, sizeof serial)) < 0 ||
        (rv = gnutls_x509_crt_set_activation_time(self->crt_, now - 3600)) < 0 ||
        (rv = gnutls_x509_crt_set_expiration_time(self->crt_, now + 10L * 365 * 86400)) < 0 ||
        (rv = gnutls_x509_crt_set_dn_by_oid(self->crt_, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                            static_cast<unsigned>(std::char_traits<char>::length(cn)))) < 0 ||
        (rv = gnutls_x509_crt_set_key(self->crt_, self->x509_key_)) < 0 ||
        (rv = gnutls_x509_crt_sign2(self->crt_, self->crt_, self->x509_key_, GNUTLS_DIG_UNKNOWN, 0)) < 0) {
        return std::unexpected(tls_error("self-signed certificate", rv));
    }
    rv = gnutls_certificate_allocate_credentials(&self->cred_);
    if (rv >= 0) rv = gnutls_certificate_set_x509_key(self->cred_, &self->crt_, 1, self->x509_key_);
    if (rv < 0) return std::unexpected(tls_error("credentials", rv));
    return self;
}

Identity::~Identity() {
    // Credentials and key_ go before x509_key_, which key_ still refers to. The null checks let a
    // half-built object from generate be destroyed.
    if (cred_) gnutls_certificate_free_credentials(cred_);
    if (crt_) gnutls_x509_crt_deinit(crt_);
    if (key_) gnutls_privkey_deinit(key_);
    if (x509_key_) gnutls_x509_privkey_deinit(x509_key_);
}

base::Result<base::Bytes> Identity::sign(std::span<const std::uint8_t> message) const {
    // gnutls_datum_t has no const pointer; signing only reads the message.
    gnutls_datum_t data{const_cast<unsigned char*>(message.data()), static_cast<unsigned>(message.size())};
    gnutls_datum_t sig{};
    int rv = gnutls_privkey_sign_data2(key_, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig);
    if (rv < 0) return std::unexpected(tls_error("sign", rv));
    base::Bytes out(sig.data, sig.data + sig.size);
    gnutls_free(sig.data);
    return out;
}

bool verify_signature(const EndpointId& id, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    // Only the canonical, prime-order forms: the library's own check lets a
    // small-order key with a matching forged signature through.
    if (signature.size() != 64 || !acceptable_point(id.bytes())) return false;
    // The first half is the commitment, the second the scalar S. Adding the group order to S would
    // satisfy the same equation, so bounding it leaves a single valid spelling. The size check
    // above must come first, as first and last need 64 bytes.
    if (!acceptable_point(signature.first<32>()) || !less_le(signature.last<32>(), group_order)) return false;
    gnutls_pubkey_t pub = nullptr;
    // A library failure also counts as not verified.
    if (gnutls_pubkey_init(&pub) < 0) return false;
    gnutls_datum_t x{const_cast<unsigned char*>(id.bytes().data()), EndpointId::size};
    bool ok = false;
    if (gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) >= 0) {
        gnutls_datum_t data{const_cast<unsigned char*>(message.data()), static_cast<unsigned>(message.size())};
        gnutls_datum_t sig{const_cast<unsigned char*>(signature.data()), static_cast<unsigned>(signature.size())};
        ok = gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig) >= 0;
    }
    gnutls_pubkey_deinit(pub);
    return ok;
}

void fill_random(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // There is no status to return, so a failure ends the process rather than leave callers with
    // predictable bytes.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) != 0) {
        std::fputs("quillmere: the secure random generator failed\n", stderr);
        std::abort();
    }
}

// Reads only the key: dates, names and the certificate's signature are not looked at, so the id is
// proven only once the handshake shows that the peer holds the private key.
base::Result<EndpointId> id_from_certificate(const gnutls_datum_t& der) {
    gnutls_pubkey_t pub = nullptr;
    int rv = gnutls_pubkey_init(&pub);
    if (rv >= 0) rv = gnutls_pubkey_import_x509_raw(pub, &der, GNUTLS_X509_FMT_DER, 0);
    if (rv < 0) {
        // pub is set when the import failed after a successful init, and must then be freed here.
        if (pub) gnutls_pubkey_deinit(pub);
        return std::unexpected(tls_error("peer certificate", rv));
    }
    auto id = id_from_pubkey(pub);
    gnutls_pubkey_deinit(pub);
    return id;
}

}  // namespace quillmere::p2p
