// TLS inside QUIC on GnuTLS: both ends present self-signed certificates that
// only carry their Ed25519 key; the dialer pins the key it asked for, the
// server requires one and learns who called, and a common ALPN is mandatory.
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/core.hpp"

namespace quillmere::p2p::detail {
namespace {

// Both ends are ours: one key share (X25519) instead of one per group type, and
// AES-128-GCM first (SHA-256 key schedule, cheaper than AES-256 with SHA-384).
const char* const tls_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:-CIPHER-ALL:+AES-128-GCM:"
    "+CHACHA20-POLY1305:+AES-256-GCM";

ConnCore* conn_of(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    return static_cast<ConnCore*>(ref->user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->quic(); }

int verify_peer(gnutls_session_t s) {
    auto* c = conn_of(s);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) return -1;
    auto id = id_from_certificate(certs[0]);
    if (!id) return -1;
    // The dialer pins the exact key it asked for; no chain is checked.
    if (c->expected_peer() && *id != *c->expected_peer()) {
        c->auth_failed();
        return -1;
    }
    c->peer_proven(*id);
    return 0;
}

int alpn_hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming, const gnutls_datum_t*) {
    if (when != GNUTLS_HOOK_POST || !incoming) return 0;
    auto* c = conn_of(s);
    bool check = c->is_server()
                     ? htype == GNUTLS_HANDSHAKE_CLIENT_HELLO
                     : (htype == GNUTLS_HANDSHAKE_CERTIFICATE_REQUEST || htype == GNUTLS_HANDSHAKE_CERTIFICATE_PKT);
    if (!check) return 0;
    // GnuTLS lets a hello without any ALPN through; refuse it here.
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(s, &p) < 0 || p.size == 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
}

base::Error tls_error(const char* what, int rv) { return base::Error(fmt::format("{}: {}", what, gnutls_strerror(rv))); }

}  // namespace

base::Result<gnutls_session_t> make_tls_session(ConnCore& conn, ngtcp2_crypto_conn_ref& ref,
                                                const std::vector<std::string>& alpns) {
    const bool server = conn.is_server();
    // One reference to GnuTLS held for the life of the process: the runtime's
    // threads may still be inside a handshake while the process exits, and
    // GnuTLS's exit-time clean-up would free the tables they are reading.
    static const int held = gnutls_global_init();
    if (held < 0) return std::unexpected(tls_error("TLS library", held));
    gnutls_session_t tls = nullptr;
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
    int rv = gnutls_init(&tls, flags);
    if (rv < 0) return std::unexpected(tls_error("TLS session", rv));
    struct Guard {
        gnutls_session_t& s;
        ~Guard() {
            if (s) gnutls_deinit(s);
        }
    } guard{tls};
    // Parsed once for the process: parsing per session costs as much as a signature.
    static const gnutls_priority_t priority = [] {
        gnutls_priority_t p = nullptr;
        if (gnutls_priority_init(&p, tls_priority, nullptr) < 0) p = nullptr;
        return p;
    }();
    if (!priority) return base::fail("TLS priority");
    if ((rv = gnutls_priority_set(tls, priority)) < 0) return std::unexpected(tls_error("TLS priority", rv));
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (rv != 0) return base::fail("TLS session for QUIC");
    if ((rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, conn.endpoint().identity->credentials())) < 0)
        return std::unexpected(tls_error("TLS credentials", rv));
    if (server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(tls, &verify_peer);
    ref.get_conn = &get_conn;
    ref.user_data = &conn;
    gnutls_session_set_ptr(tls, &ref);
    std::vector<gnutls_datum_t> protos;
    for (auto& a : alpns) {
        if (a.empty() || a.size() > 255) continue;
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    if (!protos.empty()) {
        rv = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()),
                                       server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0);
        if (rv < 0) return std::unexpected(tls_error("TLS ALPN", rv));
    }
    gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST, &alpn_hook);
    ngtcp2_conn_set_tls_native_handle(conn.quic(), tls);
    return std::exchange(tls, nullptr);
}

std::string tls_failure(std::uint8_t alert, bool auth_failed) {
    if (auth_failed) return "peer is not the expected endpoint";
    if (alert == 120) return "no common application protocol";
    return fmt::format("TLS handshake failed (alert {})", alert);
}

}  // namespace quillmere::p2p::detail
