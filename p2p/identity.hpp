#pragma once
// An endpoint's key pair and the self-signed certificate that carries its
// public key into the TLS handshake. The secret key lives only in memory.
#include <cstdint>
#include <memory>
#include <span>

#include <gnutls/gnutls.h>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "p2p/endpoint_id.hpp"

namespace quillmere::p2p {

class Identity {
public:
    // A fresh Ed25519 key pair from the system's secure generator.
    static base::Result<std::shared_ptr<Identity>> generate();
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    const EndpointId& id() const noexcept { return id_; }
    // Certificate and key for TLS sessions of this endpoint.
    gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }
    base::Result<base::Bytes> sign(std::span<const std::uint8_t> message) const;

private:
    Identity() = default;
    EndpointId id_;
    gnutls_x509_privkey_t x509_key_ = nullptr;
    gnutls_privkey_t key_ = nullptr;
    gnutls_x509_crt_t crt_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// False for encodings of Ed25519 points that are not canonical or have small
// order: such a key (or signature commitment) proves no one's possession.
bool acceptable_point(std::span<const std::uint8_t, 32> point);

// True when `signature` is id's Ed25519 signature of `message`, the key and
// the signature in their canonical forms and the key of prime order.
bool verify_signature(const EndpointId& id, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

// Fills `out` from GnuTLS's secure generator and aborts if it fails: nothing
// that asks (connection ids, reset tokens, serials) can go on without it.
// GnuTLS rather than base::random_bytes (OpenSSL): the QUIC stack asks for ids
// from runtime threads that may still run while the process exits, after
// OpenSSL has torn down its random state.
void fill_random(std::span<std::uint8_t> out);

// The Ed25519 key in a peer's DER certificate.
base::Result<EndpointId> id_from_certificate(const gnutls_datum_t& der);

}  // namespace quillmere::p2p
