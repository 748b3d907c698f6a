/*
 * Builds a throwaway certificate authority and a loopback server certificate signed by it, once
 * per process on first use. The CA comes first because its name and key go into the server
 * certificate. Both certificates and the server key are kept as PEM text, and the CA certificate
 * is also written to a temporary folder that is removed at normal exit. An OpenSSL failure that is
 * checked aborts the program.
 */
#include "testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace quillmere::testing {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
}

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

Key new_key() {
    Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!k) die("key generation");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still freed below.
    if (!ext || !X509_add_ext(cert, ext, -1)) die("certificate extension");
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, with issuer_key being the certificate's own key; otherwise
// the result is a server certificate.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    Cert c(X509_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Valid from an hour ago until 24 hours ahead, so a slightly slow clock is tolerated but a
    // process running for over a day outlives its certificates.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer = issuer ? issuer : c.get();
    // The subject must be filled in by now, as a self-signed certificate copies its own name here.
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    if (!issuer) {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Hashes the public key, so the key has to be set first. The server certificate's
        // authority key identifier is later taken from this value.
        add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the address they dial against these entries, so another host name or
        // address needs adding here.
        add_ext(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
        add_ext(c.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers all the fields and extensions above.
    if (!X509_sign(c.get(), issuer_key, EVP_sha256())) die("signing");
    return c;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO
    // is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

TestPki make_pki() {
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Quillmere Test CA", 1, nullptr, ca_key.get());
    Key server_key = new_key();
    Cert server = new_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());

    TestPki pki;
    pki.ca_cert_pem = pem_of(ca.get());
    pki.server_cert_pem = pem_of(server.get());
    pki.server_key_pem = pem_of(server_key.get());

    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qm-test-ca-XXXXXX";
    if (!mkdtemp(tmpl)) die("temporary folder");
    pki.ca_file = std::string(tmpl) + "/ca.pem";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the path is returned.
    std::ofstream(pki.ca_file) << pki.ca_cert_pem;
    return pki;
}

}  // namespace

const TestPki& test_pki() {
    // Kept for the whole run; the folder goes with the process.
    static const TestPki* pki = [] {
        // Never deleted, so the exit handler can still read ca_file from it.
        auto* p = new TestPki(make_pki());
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(pki->ca_file).parent_path(), ec);
        });
        return p;
    }();
    return *pki;
}

}  // namespace quillmere::testing
