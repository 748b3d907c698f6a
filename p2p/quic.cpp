// One QUIC connection on ngtcp2 with GnuTLS: handshake with mutual key
// authentication, stream buffers, packet writing, timers and closing.
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/core.hpp"

namespace quillmere::p2p::detail {
namespace {

constexpr std::size_t max_udp_payload = 1452;
constexpr std::uint64_t stream_window = 1 << 20;
constexpr std::uint64_t conn_window = 2 << 20;
constexpr std::uint64_t max_stream_window = 8 << 20;
constexpr std::uint64_t max_conn_window = 12 << 20;
constexpr std::uint64_t max_streams_bidi = 4;
constexpr std::size_t chunk_size = 64 * 1024;
// Both ends are ours: one key share (X25519) instead of one per group type, and
// AES-128-GCM first (SHA-256 key schedule, cheaper than AES-256 with SHA-384).
const char* const tls_priority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:+AES-256-GCM";

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

ConnCore* conn_of(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    return static_cast<ConnCore*>(ref->user_data);
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

asio::awaitable<bool> Notifier::wait(Clock::time_point deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    waiters_.push_back(&t);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(waiters_, &t);
    co_return ec == asio::error::operation_aborted;
}

void Notifier::notify() {
    for (auto* t : waiters_) t->cancel();
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server)
    : ep(std::move(endpoint)), server(is_server), timer_(ep->strand) {}

ConnCore::~ConnCore() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

ngtcp2_conn* ConnCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn;
}

int ConnCore::verify_peer(gnutls_session_t s) {
    auto* c = conn_of(s);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) return -1;
    auto id = id_from_certificate(certs[0]);
    if (!id) return -1;
    // The dialer pins the exact key it asked for; no chain is checked.
    if (c->expected_peer && *id != *c->expected_peer) {
        c->auth_failed_ = true;
        return -1;
    }
    c->peer_id = *id;
    return 0;
}

int ConnCore::alpn_hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                        const gnutls_datum_t*) {
    if (when != GNUTLS_HOOK_POST || !incoming) return 0;
    auto* c = conn_of(s);
    bool check = c->server ? htype == GNUTLS_HANDSHAKE_CLIENT_HELLO
                           : (htype == GNUTLS_HANDSHAKE_CERTIFICATE_REQUEST || htype == GNUTLS_HANDSHAKE_CERTIFICATE_PKT);
    if (!check) return 0;
    // GnuTLS lets a hello without any ALPN through; refuse it here.
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(s, &p) < 0 || p.size == 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
}

base::Status ConnCore::init_tls(const std::vector<std::string>& alpns) {
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
    int rv = gnutls_init(&tls, flags);
    if (rv < 0) return base::fail(fmt::format("TLS session: {}", gnutls_strerror(rv)));
    // Parsed once for the process: parsing per session costs as much as a signature.
    static const gnutls_priority_t priority = [] {
        gnutls_priority_t p = nullptr;
        if (gnutls_priority_init(&p, tls_priority, nullptr) < 0) p = nullptr;
        return p;
    }();
    if (!priority) return base::fail("TLS priority");
    if ((rv = gnutls_priority_set(tls, priority)) < 0)
        return base::fail(fmt::format("TLS priority: {}", gnutls_strerror(rv)));
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (rv != 0) return base::fail("TLS session for QUIC");
    if ((rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->identity->credentials())) < 0)
        return base::fail(fmt::format("TLS credentials: {}", gnutls_strerror(rv)));
    if (server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(tls, &ConnCore::verify_peer);
    conn_ref.get_conn = &ConnCore::get_conn;
    conn_ref.user_data = this;
    gnutls_session_set_ptr(tls, &conn_ref);
    std::vector<gnutls_datum_t> protos;
    for (auto& a : alpns) {
        if (a.empty() || a.size() > 255) continue;
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    if (!protos.empty()) {
        rv = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()),
                                       server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0);
        if (rv < 0) return base::fail(fmt::format("TLS ALPN: {}", gnutls_strerror(rv)));
    }
    gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST, &ConnCore::alpn_hook);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return {};
}

void ConnCore::fill_callbacks(ngtcp2_callbacks& cb) {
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
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    cb.get_new_connection_id = &ConnCore::on_get_new_cid;
    cb.remove_connection_id = &ConnCore::on_remove_cid;
    cb.handshake_completed = &ConnCore::on_handshake_completed;
    cb.recv_stream_data = &ConnCore::on_recv_stream_data;
    cb.acked_stream_data_offset = &ConnCore::on_acked;
    cb.stream_open = &ConnCore::on_stream_open;
    cb.stream_close = &ConnCore::on_stream_close;
    cb.stream_reset = &ConnCore::on_stream_reset;
    cb.stream_stop_sending = &ConnCore::on_stop_sending;
    cb.extend_max_stream_data = &ConnCore::on_extend_max_stream_data;
}

void ConnCore::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.max_tx_udp_payload_size = max_udp_payload;
    s.handshake_timeout = to_ns(ep->options.handshake_timeout);
    s.max_window = max_conn_window;
    s.max_stream_window = max_stream_window;
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = conn_window;
    p.initial_max_stream_data_bidi_local = stream_window;
    p.initial_max_stream_data_bidi_remote = stream_window;
    p.initial_max_streams_bidi = max_streams_bidi;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = to_ns(ep->options.idle_timeout);
}

base::Status ConnCore::make_path(const Route& r) {
    route = r;
    if (r.relayed) {
        RelayClient::fake_path(local_sa_, local_len_, remote_sa_, remote_len_);
        return {};
    }
    bool v6 = r.udp.protocol() == asio::ip::udp::v6();
    const auto& local = v6 ? ep->local6_ : ep->local4_;
    socklen_t llen = v6 ? ep->local6_len_ : ep->local4_len_;
    if (llen == 0) return base::fail("no socket for this address family");
    std::memcpy(&local_sa_, &local, llen);
    local_len_ = llen;
    std::memcpy(&remote_sa_, r.udp.data(), r.udp.size());
    remote_len_ = static_cast<socklen_t>(r.udp.size());
    return {};
}

void ConnCore::register_cid(const ngtcp2_cid& cid) {
    auto key = cid_key(cid.data, cid.datalen);
    cids.push_back(key);
    ep->register_cid(key, shared_from_this());
}

base::Status ConnCore::start_client(const Route& r, const EndpointId& expected, const std::string& want_alpn) {
    if (auto st = make_path(r); !st) return st;
    expected_peer = expected;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = cid_len;
    scid.datalen = cid_len;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, cid_len);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, cid_len);
    ngtcp2_callbacks cb;
    fill_callbacks(cb);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                     nullptr};
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) return base::fail(fmt::format("QUIC client: {}", ngtcp2_strerror(rv)));
    std::vector<std::string> alpns;
    if (!want_alpn.empty()) alpns.push_back(want_alpn);
    if (auto st = init_tls(alpns); !st) return st;
    register_cid(scid);
    return {};
}

base::Status ConnCore::start_server(const Route& r, const ngtcp2_pkt_hd& hd, const ngtcp2_path& in_path) {
    route = r;
    std::memcpy(&local_sa_, in_path.local.addr, in_path.local.addrlen);
    local_len_ = in_path.local.addrlen;
    std::memcpy(&remote_sa_, in_path.remote.addr, in_path.remote.addrlen);
    remote_len_ = in_path.remote.addrlen;
    ngtcp2_cid scid{};
    scid.datalen = cid_len;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, cid_len);
    ngtcp2_callbacks cb;
    fill_callbacks(cb);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params);
    params.original_dcid = hd.dcid;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                     nullptr};
    int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) return base::fail(fmt::format("QUIC server: {}", ngtcp2_strerror(rv)));
    if (auto st = init_tls(ep->options.alpns); !st) return st;
    register_cid(hd.dcid);
    register_cid(scid);
    return {};
}

void ConnCore::on_packet(const ngtcp2_path& path, std::span<const std::uint8_t> data) {
    if (state == State::closed) return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now_ts());
    if (rv != 0) handle_error(rv);
}

void ConnCore::handle_error(int rv) {
    auto self = shared_from_this();
    ngtcp2_connection_close_error ccerr{};
    switch (rv) {
    case NGTCP2_ERR_DRAINING:
        finish_close(base::Error(state == State::handshaking ? "connection refused by peer" : "connection closed by peer"));
        return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        finish_close(base::Error(state == State::handshaking ? "handshake timed out" : "connection timed out"));
        return;
    case NGTCP2_ERR_CRYPTO: {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        std::string why = auth_failed_ ? "peer is not the expected endpoint"
                          : alert == 120 ? "no common application protocol"
                                         : fmt::format("TLS handshake failed (alert {})", alert);
        close_with(ccerr, base::Error(why));
        return;
    }
    default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        close_with(ccerr, base::Error(rv == NGTCP2_ERR_CALLBACK_FAILURE && state == State::handshaking
                                          ? "handshake refused"
                                          : fmt::format("QUIC error: {}", ngtcp2_strerror(rv))));
    }
}

void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, base::Error why) {
    if (state == State::closed) return;
    auto self = shared_from_this();
    if (conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt_.data(), max_udp_payload, &ccerr, now_ts());
        if (n > 0) send_datagram(ps.path, {pkt_.data(), static_cast<std::size_t>(n)});
    }
    finish_close(std::move(why));
}

void ConnCore::close_local(std::uint64_t app_code, std::string_view reason, base::Error why) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_with(ccerr, std::move(why));
}

void ConnCore::finish_close(base::Error why) {
    if (state == State::closed) return;
    auto self = shared_from_this();
    state = State::closed;
    error = why;
    timer_.cancel();
    for (auto& key : cids) ep->unregister_cid(key);
    cids.clear();
    for (auto& [id, s] : streams) {
        if (!s->recv_fin && !s->recv_error) s->recv_error = why;
        if (!s->send_error) s->send_error = why;
        s->readable.notify();
        s->send_space.notify();
    }
    streams.clear();
    uncount();
    notify_change();
    ep->forget(this);
}

void ConnCore::send_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> data) {
    if (route.relayed) {
        route.relay->send(route.relay_peer, data);
        return;
    }
    SocketAddr to;
    std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
    to.resize(path.remote.addrlen);
    ep->send_udp(to, data);
}

void ConnCore::schedule_flush() {
    if (flush_scheduled_ || state == State::closed) return;
    flush_scheduled_ = true;
    asio::post(ep->strand, [self = shared_from_this()] {
        self->flush_scheduled_ = false;
        self->flush();
    });
}

void ConnCore::flush() {
    if (state == State::closed || !conn) return;
    auto self = shared_from_this();
    if (race && race->winner && race->winner != this) {
        close_local(0, "superseded", base::Error("superseded"));
        return;
    }
    wake_readers();
    ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    std::size_t limit = std::min<std::size_t>(max_udp_payload, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
    std::size_t total = 0;
    const bool direct = !route.relayed;
    const bool v6 = direct && route.udp.protocol() == asio::ip::udp::v6();
    for (auto& [id, s] : streams) s->blocked = static_cast<bool>(s->send_error);
    for (;;) {
        StreamCore* s = nullptr;
        if (state == State::established) {
            for (auto& [id, st] : streams) {
                if (!st->blocked && st->has_unsent()) {
                    s = st.get();
                    break;
                }
            }
        }
        std::int64_t sid = -1;
        ngtcp2_vec vec[8];
        std::size_t nvec = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            sid = s->id;
            std::uint64_t base_off = s->chunks_base;
            std::uint64_t reach = s->sent;
            for (auto& c : s->chunks) {
                std::uint64_t end = base_off + c.size();
                if (end > reach && nvec < 8) {
                    std::size_t skip = static_cast<std::size_t>(reach - base_off);
                    vec[nvec++] = {c.data() + skip, c.size() - skip};
                    reach = end;
                }
                base_off = end;
                if (nvec == 8) break;
            }
            if (s->fin_requested && reach == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize pdatalen = -1;
        std::uint8_t* out = direct ? ep->tx_slot(v6) : pkt_.data();
        auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, limit, &pdatalen, flags, sid, vec, nvec, ts);
        if (s && pdatalen >= 0) {
            s->sent += static_cast<std::uint64_t>(pdatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                      n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                s->blocked = true;
                continue;
            }
            if (direct) ep->tx_flush();
            handle_error(static_cast<int>(n));
            return;
        }
        if (n == 0) break;
        if (direct) {
            ep->tx_commit(v6, ps.path.remote, static_cast<std::size_t>(n));
        } else {
            send_datagram(ps.path, {out, static_cast<std::size_t>(n)});
        }
        total += static_cast<std::size_t>(n);
        if (total >= quantum) {
            // More may be waiting; come back after the pacing gap or at once.
            schedule_flush();
            break;
        }
    }
    if (direct) ep->tx_flush();
    // Pacing before the first RTT sample assumes the default 333 ms RTT and
    // would hold each side's second flight back by some 25 ms.
    if (ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer();
    maybe_finish_release();
}

void ConnCore::arm_timer() {
    if (state == State::closed) return;
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
    if (exp >= armed_) return;
    armed_ = exp;
    auto gen = ++timer_gen_;
    timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(exp)));
    timer_.async_wait([w = weak_from_this(), gen](boost::system::error_code ec) {
        if (ec) return;
        auto self = w.lock();
        if (!self || self->timer_gen_ != gen) return;
        self->armed_ = UINT64_MAX;
        self->on_timer();
    });
}

void ConnCore::on_timer() {
    if (state == State::closed) return;
    auto self = shared_from_this();
    if (now_ts() < ngtcp2_conn_get_expiry(conn)) {
        // The expiry moved later since the timer was set.
        arm_timer();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    flush();
}

void ConnCore::wake_readers() {
    if (!readers_pending) return;
    readers_pending = false;
    for (auto& [id, s] : streams) {
        if (!s->wake_pending) continue;
        s->wake_pending = false;
        s->readable.notify();
    }
}

void ConnCore::release() {
    released = true;
    if (state == State::closed) return;
    if (state == State::handshaking) {
        close_local(0, "", base::Error("released"));
        return;
    }
    // Give the peer what was written before letting go, within a bound.
    auto linger = std::min<std::chrono::milliseconds>(ep->options.idle_timeout, std::chrono::milliseconds(5000));
    auto t = std::make_shared<asio::steady_timer>(ep->strand, linger);
    t->async_wait([t, w = weak_from_this()](boost::system::error_code) {
        if (auto self = w.lock()) self->close_local(0, "", base::Error("released"));
    });
    maybe_finish_release();
}

void ConnCore::maybe_finish_release() {
    if (!released || state != State::established || grace_started_) return;
    for (auto& [id, s] : streams) {
        if (s->send_error) continue;
        if (s->acked < s->queued || (s->fin_requested && !s->fin_sent)) return;
    }
    // Everything is acknowledged; one probe timeout more lets a lone FIN land.
    grace_started_ = true;
    auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
    auto t = std::make_shared<asio::steady_timer>(ep->strand, pto);
    t->async_wait([t, w = weak_from_this()](boost::system::error_code) {
        if (auto self = w.lock()) self->close_local(0, "", base::Error("released"));
    });
}

base::Result<std::shared_ptr<StreamCore>> ConnCore::open_stream() {
    if (state == State::closed) return std::unexpected(error.value_or(base::Error("connection closed")));
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return base::fail("peer allows no more streams");
    if (rv != 0) return base::fail(fmt::format("open stream: {}", ngtcp2_strerror(rv)));
    auto s = std::make_shared<StreamCore>(sid);
    streams.emplace(sid, s);
    return s;
}

void ConnCore::consumed(StreamCore& s, std::size_t n) {
    if (state == State::closed || n == 0) return;
    if (streams.contains(s.id)) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    schedule_flush();
}

void ConnCore::uncount() {
    if (!counted_pending) return;
    counted_pending = false;
    --ep->pending_incoming;
}

void StreamCore::append_chunks(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        std::size_t n = std::min(data.size(), chunk_size);
        chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        queued += n;
        data = data.subspan(n);
    }
}

// ngtcp2 callbacks. They only record what happened; the QUIC stack must not
// be re-entered from here.

int ConnCore::on_handshake_completed(ngtcp2_conn*, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &p) < 0 || p.size == 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!c->peer_id) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->alpn.assign(reinterpret_cast<const char*>(p.data), p.size);
    c->state = State::established;
    if (c->race && !c->race->winner) c->race->winner = c;
    // One that waits in the accept queue still holds its place.
    if (!c->queued_incoming) c->uncount();
    c->notify_change();
    return 0;
}

int ConnCore::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                                  const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    auto& s = *it->second;
    if (s.rpos > 0 && s.rpos * 2 >= s.rbuf.size()) {
        s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
        s.rpos = 0;
    }
    s.rbuf.insert(s.rbuf.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.recv_fin = true;
    // Readers wake after the whole batch of packets, in flush().
    if (s.want > 0 && (s.recv_fin || s.readable_bytes() >= s.want)) {
        s.wake_pending = true;
        c->readers_pending = true;
    }
    return 0;
}

int ConnCore::on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    auto& s = *it->second;
    s.acked = std::max(s.acked, offset + len);
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
        s.chunks_base += s.chunks.front().size();
        s.chunks.pop_front();
    }
    if (s.queued - s.acked <= send_buffer_cap / 2) s.send_space.notify();
    return 0;
}

int ConnCore::on_stream_open(ngtcp2_conn*, std::int64_t sid, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    auto s = std::make_shared<StreamCore>(sid);
    c->streams.emplace(sid, s);
    c->incoming_streams.push_back(s);
    c->changed.notify();
    return 0;
}

int ConnCore::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t sid, std::uint64_t code, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    auto& s = *it->second;
    if (!s.recv_fin && !s.recv_error) s.recv_error = base::Error(fmt::format("stream closed (code {})", code));
    if (!s.fin_requested && !s.send_error) s.send_error = base::Error(fmt::format("stream closed (code {})", code));
    s.readable.notify();
    s.send_space.notify();
    c->streams.erase(it);
    return 0;
}

int ConnCore::on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    it->second->recv_error = base::Error(fmt::format("stream reset by peer (code {})", code));
    it->second->readable.notify();
    return 0;
}

int ConnCore::on_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    it->second->send_error = base::Error(fmt::format("peer stopped reading (code {})", code));
    it->second->send_space.notify();
    return 0;
}

int ConnCore::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    if (auto it = c->streams.find(sid); it != c->streams.end()) it->second->blocked = false;
    return 0;
}

int ConnCore::on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    c->register_cid(*cid);
    return 0;
}

int ConnCore::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    auto key = cid_key(cid->data, cid->datalen);
    c->ep->unregister_cid(key);
    std::erase(c->cids, key);
    return 0;
}

}  // namespace quillmere::p2p::detail
