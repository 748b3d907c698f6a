#include "bench/p2p/raw_reference.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/identity.hpp"

namespace p2pbench {
namespace {

namespace p2p = quillmere::p2p;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1452;
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:-CIPHER-ALL:+AES-128-GCM";
const std::string kAlpn = "quillmere/bench/raw";

ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void rnd(void* p, std::size_t n) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) throw std::runtime_error("gnutls_rnd");
}

struct Side {
    bool server = false;
    const RawOptions* options = nullptr;
    int fd = -1;
    sockaddr_in local{}, remote{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::shared_ptr<p2p::Identity> id;
    p2p::EndpointId expect;
    bool established = false;
    // Sending: a stream that writes `to_send` bytes from one fixed buffer.
    std::int64_t sid = -1;
    std::size_t to_send = 0, sent = 0;
    bool fin_sent = false;
    // Receiving.
    std::size_t received = 0;
    bool fin = false;

    ~Side() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
        if (fd >= 0) ::close(fd);
    }
    ngtcp2_path path() {
        return {{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                nullptr};
    }
};

const std::array<std::uint8_t, 1 << 20>& payload() {
    static const auto buf = [] {
        std::array<std::uint8_t, 1 << 20> b{};
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
        return b;
    }();
    return buf;
}

int open_socket(sockaddr_in& at) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    socklen_t len = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        throw std::runtime_error("bind");
    return fd;
}

Side* side_of(gnutls_session_t s) {
    return static_cast<Side*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
}

int verify(gnutls_session_t s) {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) return -1;
    auto id = p2p::id_from_certificate(certs[0]);
    if (!id) return -1;
    auto* side = side_of(s);
    return side->server || *id == side->expect ? 0 : -1;
}

void setup_tls(Side& s) {
    static gnutls_priority_t prio = [] {
        gnutls_priority_t p = nullptr;
        gnutls_priority_init(&p, kPriority, nullptr);
        return p;
    }();
    gnutls_init(&s.tls, (s.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                            GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set(s.tls, prio);
    if (s.server) {
        ngtcp2_crypto_gnutls_configure_server_session(s.tls);
        gnutls_certificate_server_set_request(s.tls, GNUTLS_CERT_REQUIRE);
    } else {
        ngtcp2_crypto_gnutls_configure_client_session(s.tls);
    }
    gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, s.id->credentials());
    gnutls_session_set_verify_function(s.tls, verify);
    s.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Side*>(r->user_data)->conn; };
    s.ref.user_data = &s;
    gnutls_session_set_ptr(s.tls, &s.ref);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    gnutls_alpn_set_protocols(s.tls, &alpn, 1, s.server ? GNUTLS_ALPN_MANDATORY : 0);
    ngtcp2_conn_set_tls_native_handle(s.conn, s.tls);
}

void callbacks(ngtcp2_callbacks& cb, bool server) {
    std::memset(&cb, 0, sizeof cb);
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { rnd(d, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
        cid->datalen = len;
        rnd(cid->data, len);
        rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* u) {
        static_cast<Side*>(u)->established = true;
        return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* c, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                             const std::uint8_t*, std::size_t len, void* u, void*) {
        auto* s = static_cast<Side*>(u);
        s->received += len;
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
        ngtcp2_conn_extend_max_stream_offset(c, sid, len);
        ngtcp2_conn_extend_max_offset(c, len);
        return 0;
    };
}

void settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const RawOptions& o) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now();
    s.max_tx_udp_payload_size = kPayload;
    s.max_window = o.max_conn_window;
    s.max_stream_window = o.max_stream_window;
    if (o.bbr) s.cc_algo = NGTCP2_CC_ALGO_BBR;
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = o.conn_window;
    p.initial_max_stream_data_bidi_local = o.stream_window;
    p.initial_max_stream_data_bidi_remote = o.stream_window;
    p.initial_max_streams_bidi = 4;
    p.max_idle_timeout = 30 * NGTCP2_SECONDS;
}

// Writes everything the connection has to send right now.
void write_out(Side& s) {
    if (!s.conn) return;
    std::array<std::uint8_t, kPayload> pkt;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_tstamp ts = now();
    std::size_t quantum = ngtcp2_conn_get_send_quantum(s.conn), total = 0;
    bool blocked = false;
    for (;;) {
        bool data = s.sid >= 0 && !blocked && (s.sent < s.to_send || !s.fin_sent);
        ngtcp2_vec v{};
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (data) {
            std::size_t off = s.sent % payload().size();
            std::size_t n = std::min(s.to_send - s.sent, payload().size() - off);
            v = {const_cast<std::uint8_t*>(payload().data() + off), n};
            if (s.sent + n == s.to_send) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize written = -1;
        auto n = ngtcp2_conn_writev_stream(s.conn, &ps.path, &pi, pkt.data(), pkt.size(), &written, flags,
                                           data ? s.sid : -1, data ? &v : nullptr, data ? 1 : 0, ts);
        if (data && written >= 0) {
            s.sent += static_cast<std::size_t>(written);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.sent == s.to_send) s.fin_sent = true;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            blocked = true;
            continue;
        }
        if (n < 0) throw std::runtime_error(std::string("write: ") + ngtcp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        ::sendto(s.fd, pkt.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&s.remote),
                 sizeof s.remote);
        total += static_cast<std::size_t>(n);
        if (total >= quantum) break;
    }
    // As in the endpoint: pacing before the first RTT sample would hold the
    // second flight back by the default RTT's share.
    if (ngtcp2_conn_get_handshake_completed(s.conn)) ngtcp2_conn_update_pkt_tx_time(s.conn, ts);
}

// Reads every waiting datagram of one side; the server side is created by
// the first Initial.
void read_in(Side& s, Side& peer) {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        auto n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) return;
        if (!s.conn) {
            ngtcp2_pkt_hd hd{};
            if (ngtcp2_accept(&hd, buf.data(), static_cast<std::size_t>(n)) != 0) continue;
            s.remote = from;
            ngtcp2_cid scid{};
            scid.datalen = 18;
            rnd(scid.data, scid.datalen);
            ngtcp2_callbacks cb;
            callbacks(cb, true);
            ngtcp2_settings st;
            ngtcp2_transport_params tp;
            settings(st, tp, *s.options);
            tp.original_dcid = hd.dcid;
            auto path = s.path();
            if (ngtcp2_conn_server_new(&s.conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &tp, nullptr, &s) != 0)
                throw std::runtime_error("server_new");
            setup_tls(s);
        }
        ngtcp2_pkt_info pi{};
        auto path = s.path();
        int rv = ngtcp2_conn_read_pkt(s.conn, &path, &pi, buf.data(), static_cast<std::size_t>(n), now());
        if (rv != 0) throw std::runtime_error(std::string("read: ") + ngtcp2_strerror(rv));
    }
    (void)peer;
}

struct Pair {
    Side client, server;
    RawOptions options;
    // Over two fresh loopback sockets.
    Pair() {
        client.fd = open_socket(client.local);
        server.fd = open_socket(server.local);
        init();
    }
    Pair(RawSockets s, const RawOptions& o) : options(o) {
        client.fd = s.client;
        server.fd = s.server;
        client.local = s.client_addr;
        server.local = s.server_addr;
        init();
    }
    void init() {
        client.id = p2p::Identity::generate().value();
        server.id = p2p::Identity::generate().value();
        server.server = true;
        client.options = server.options = &options;
        client.remote = server.local;
        client.expect = server.id->id();
    }
    void start() {
        ngtcp2_cid dcid{}, scid{};
        dcid.datalen = scid.datalen = 18;
        rnd(dcid.data, 18);
        rnd(scid.data, 18);
        ngtcp2_callbacks cb;
        callbacks(cb, false);
        ngtcp2_settings st;
        ngtcp2_transport_params tp;
        settings(st, tp, options);
        auto path = client.path();
        if (ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr,
                                   &client) != 0)
            throw std::runtime_error("client_new");
        setup_tls(client);
    }
    // One turn of the loop: send, wait for a packet or a timer, read, expire.
    void turn() {
        write_out(client);
        write_out(server);
        ngtcp2_tstamp exp = std::min(ngtcp2_conn_get_expiry(client.conn),
                                     server.conn ? ngtcp2_conn_get_expiry(server.conn) : UINT64_MAX);
        ngtcp2_tstamp t = now();
        int timeout = exp == UINT64_MAX ? 1000 : exp <= t ? 0 : static_cast<int>((exp - t) / NGTCP2_MILLISECONDS);
        pollfd fds[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        read_in(client, server);
        read_in(server, client);
        t = now();
        for (Side* s : {&client, &server})
            if (s->conn && ngtcp2_conn_get_expiry(s->conn) <= t) ngtcp2_conn_handle_expiry(s->conn, t);
    }
    void handshake() {
        start();
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!(client.established && server.established)) {
            if (Clock::now() > deadline) throw std::runtime_error("raw handshake timed out");
            turn();
        }
    }
};

}  // namespace

double raw_handshake_ms() {
    Pair p;
    auto t0 = Clock::now();
    p.handshake();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

namespace {

RawStream stream_on(Pair& p, std::size_t bytes) {
    p.handshake();
    auto t0 = Clock::now();
    if (ngtcp2_conn_open_bidi_stream(p.client.conn, &p.client.sid, nullptr) != 0)
        throw std::runtime_error("open stream");
    p.client.to_send = bytes;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!(p.server.fin && p.server.received == bytes)) {
        if (Clock::now() > deadline) throw std::runtime_error("raw stream timed out");
        p.turn();
    }
    RawStream out;
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(p.client.conn, &st);
    out.smoothed_rtt_ms = static_cast<double>(st.smoothed_rtt) / NGTCP2_MILLISECONDS;
    out.min_rtt_ms = static_cast<double>(st.min_rtt) / NGTCP2_MILLISECONDS;
    return out;
}

}  // namespace

double raw_stream_seconds(std::size_t bytes) {
    Pair p;
    return stream_on(p, bytes).seconds;
}

RawStream raw_stream(std::size_t bytes, RawSockets sockets, const RawOptions& options) {
    Pair p(sockets, options);
    return stream_on(p, bytes);
}

}  // namespace p2pbench
