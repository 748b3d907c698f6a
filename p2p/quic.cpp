// One QUIC connection on ngtcp2: stream buffers, packet writing, timers and
// closing. Its TLS session is made in tls.cpp.
#include <cstring>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/core.hpp"
#include "p2p/direct_path.hpp"

namespace quillmere::p2p::detail {
namespace {

constexpr std::size_t max_udp_payload = 1452;
// Flow-control windows: what a peer may send beyond what the reader took.
// They start small, so that a reader that stalls holds little, and grow with
// what the reader takes per round trip (see WindowTuner), up to the bounds.
constexpr std::uint64_t stream_window = 1 << 20;
constexpr std::uint64_t conn_window = 2 << 20;
constexpr std::uint64_t max_stream_window = 16 << 20;
constexpr std::uint64_t max_conn_window = 24 << 20;
constexpr std::uint64_t window_gain = 8;
constexpr std::uint64_t control_window = 16 * 1024;
constexpr std::uint64_t max_streams_bidi = 4;
constexpr std::size_t chunk_size = 64 * 1024;
// Small writes wait this many turns of the thread at most for more to join
// them in one packet, and only while each turn brought more.
constexpr unsigned max_coalesce_turns = 8;
constexpr std::uint64_t coalesce_bytes = 1200;
constexpr std::chrono::milliseconds unvalidated_handshake_timeout{3000};
// Pacing time owed to a connection whose thread woke late, at most.
constexpr std::chrono::milliseconds max_pace_owed{4};
// Writes up to this size from other threads are staged; larger ones are worth
// the hop, and copying them twice is not.
constexpr std::size_t max_staged_write = 64 * 1024;

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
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
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor, Clock::time_point::max());
    // The earliest deadline among the waiters holds; moving it wakes the
    // others, which re-check and wait again.
    if (waiters_ == 0 || deadline < timer_->expiry()) timer_->expires_at(deadline);
    ++waiters_;
    auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    --waiters_;
    co_return Clock::now() < deadline;
}

void Notifier::notify() {
    if (timer_ && waiters_ > 0) timer_->cancel();
}

void StreamCore::append(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
            chunks.emplace_back();
            chunks.back().reserve(std::max(chunk_size, std::min(data.size(), 4 * chunk_size)));
        }
        auto& c = chunks.back();
        std::size_t n = std::min(data.size(), c.capacity() - c.size());
        c.insert(c.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        queued += n;
        data = data.subspan(n);
    }
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server)
    : ep_(std::move(endpoint)), server_(is_server), timer_(ep_->ex), rx_window_{conn_window, max_conn_window} {}

ConnCore::~ConnCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

void ConnCore::fill_callbacks(ngtcp2_callbacks& cb) {
    std::memset(&cb, 0, sizeof cb);
    if (server_) {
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
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random({dest, len}); };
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
    cb.path_validation = &ConnCore::on_path_validation;
}

void ConnCore::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.max_tx_udp_payload_size = max_udp_payload;
    s.handshake_timeout = to_ns(ep_->options.handshake_timeout);
    // The QUIC stack's own window tuning stays off: it grows a window only
    // while the reader keeps taking it up within a few round trips, and a
    // lossy path, whose reader waits for repairs, never gets there.
    s.max_window = 0;
    s.max_stream_window = 0;
    // BBR, not the default Cubic: with nothing lost both keep fast paths
    // full, BBR a little faster on loopback and through the relay (it paces
    // at the rate it measures rather than growing a window).
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = conn_window;
    p.initial_max_stream_data_bidi_local = stream_window;
    p.initial_max_stream_data_bidi_remote = stream_window;
    p.initial_max_streams_bidi = max_streams_bidi;
    // One stream from the peer for hole punching, none for anything else.
    p.initial_max_streams_uni = ep_->options.hole_punching ? 1 : 0;
    p.initial_max_stream_data_uni = control_window;
    // Every path needs connection ids of its own; a move to a direct path
    // and back uses up to two on each side before the old ones are retired.
    p.active_connection_id_limit = 8;
    p.max_idle_timeout = to_ns(ep_->options.idle_timeout);
}

base::Status ConnCore::make_path(const Route& r) {
    route_ = r;
    relayed_now_.store(r.relayed, std::memory_order_relaxed);
    if (r.relayed) {
        RelayClient::fake_path(local_sa_, local_len_, remote_sa_, remote_len_);
        return {};
    }
    auto local = ep_->local_sockaddr(r.udp.protocol() == asio::ip::udp::v6());
    if (local.empty()) return base::fail("no socket for this address family");
    std::memcpy(&local_sa_, local.data(), local.size());
    local_len_ = static_cast<socklen_t>(local.size());
    std::memcpy(&remote_sa_, r.udp.data(), r.udp.size());
    remote_len_ = static_cast<socklen_t>(r.udp.size());
    return {};
}

void ConnCore::register_cid(const ngtcp2_cid& cid) {
    auto key = cid_key(cid.data, cid.datalen);
    cids_.push_back(key);
    ep_->register_cid(key, shared_from_this());
}

base::Status ConnCore::start_client(const Route& r, const EndpointId& expected, const std::string& want_alpn) {
    if (auto st = make_path(r); !st) return st;
    expected_peer_ = expected;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = cid_len;
    scid.datalen = cid_len;
    fill_random({dcid.data, cid_len});
    fill_random({scid.data, cid_len});
    ngtcp2_callbacks cb;
    fill_callbacks(cb);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                     nullptr};
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) return base::fail(fmt::format("QUIC client: {}", ngtcp2_strerror(rv)));
    std::vector<std::string> alpns;
    if (!want_alpn.empty()) alpns.push_back(want_alpn);
    auto tls = make_tls_session(*this, conn_ref_, alpns);
    if (!tls) return std::unexpected(tls.error());
    tls_ = *tls;
    register_cid(scid);
    return {};
}

base::Status ConnCore::start_server(const Route& r, const ngtcp2_pkt_hd& hd, const ngtcp2_path& in_path,
                                    const ngtcp2_cid* odcid) {
    route_ = r;
    relayed_now_.store(r.relayed, std::memory_order_relaxed);
    std::memcpy(&local_sa_, in_path.local.addr, in_path.local.addrlen);
    local_len_ = in_path.local.addrlen;
    std::memcpy(&remote_sa_, in_path.remote.addr, in_path.remote.addrlen);
    remote_len_ = in_path.remote.addrlen;
    ngtcp2_cid scid{};
    scid.datalen = cid_len;
    fill_random({scid.data, cid_len});
    ngtcp2_callbacks cb;
    fill_callbacks(cb);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params);
    if (odcid) {
        // Past a Retry: the client's first Initial went to odcid, this one to
        // the id the Retry gave it, and its address is proven.
        params.original_dcid = *odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = hd.token;
    } else {
        params.original_dcid = hd.dcid;
        // An address nobody has proven holds its place only briefly.
        if (!r.relayed)
            settings.handshake_timeout = std::min(settings.handshake_timeout, to_ns(unvalidated_handshake_timeout));
    }
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                     nullptr};
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) return base::fail(fmt::format("QUIC server: {}", ngtcp2_strerror(rv)));
    auto tls = make_tls_session(*this, conn_ref_, ep_->options.alpns);
    if (!tls) return std::unexpected(tls.error());
    tls_ = *tls;
    register_cid(hd.dcid);
    register_cid(scid);
    return {};
}

void ConnCore::on_packet(const ngtcp2_path& path, std::span<const std::uint8_t> data) {
    if (state_ == State::closed) return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ts());
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    if (direct_) direct_->on_packet(!RelayClient::is_relay_addr(path.remote));
}

void ConnCore::handle_error(int rv) {
    auto self = shared_from_this();
    ngtcp2_connection_close_error ccerr{};
    switch (rv) {
    case NGTCP2_ERR_DRAINING:
        finish_close(
            base::Error(state_ == State::handshaking ? "connection refused by peer" : "connection closed by peer"));
        return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        finish_close(base::Error(base::ErrorKind::TimedOut,
                                 state_ == State::handshaking ? "handshake timed out" : "connection timed out"));
        return;
    case NGTCP2_ERR_CRYPTO: {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        close_with(ccerr, base::Error(tls_failure(alert, auth_failed_)));
        return;
    }
    default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        close_with(ccerr, base::Error(rv == NGTCP2_ERR_CALLBACK_FAILURE && state_ == State::handshaking
                                          ? "handshake refused"
                                          : fmt::format("QUIC error: {}", ngtcp2_strerror(rv))));
    }
}

void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, base::Error why) {
    if (state_ == State::closed) return;
    auto self = shared_from_this();
    if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt_.data(), max_udp_payload, &ccerr,
                                                    now_ts());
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
    if (state_ == State::closed) return;
    auto self = shared_from_this();
    state_ = State::closed;
    error_ = why;
    timer_.cancel();
    if (direct_) direct_->stop();
    for (auto& key : cids_) ep_->unregister_cid(key);
    cids_.clear();
    for (auto& [id, s] : streams_) {
        if (!s->recv_fin && !s->recv_error) s->recv_error = why;
        if (!s->send_error) s->send_error = why;
        s->no_staging = true;
        s->readable.notify();
        s->send_space.notify();
    }
    streams_.clear();
    uncount();
    if (marks.counted_established) {
        marks.counted_established = false;
        ep_->established_done(*this);
    }
    notify_change();
    ep_->forget(this);
}

void ConnCore::notify_change() {
    changed_.notify();
    if (race_) race_->progress.notify();
}

void ConnCore::uncount() {
    if (!marks.counted_pending) return;
    marks.counted_pending = false;
    ep_->pending_done(*this);
}

// Each packet goes where the QUIC stack addressed it: a relayed connection
// that moved to a direct path still answers on the relay while it is validated.
void ConnCore::send_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> data) {
    if (relay_only_ || RelayClient::is_relay_addr(path.remote)) {
        if (route_.relay) route_.relay->send(route_.relay_peer, data);
        return;
    }
    SocketAddr to;
    std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
    to.resize(path.remote.addrlen);
    ep_->send_udp(to, data);
}

void ConnCore::schedule_flush() {
    if (flush_scheduled_ || state_ == State::closed) return;
    flush_scheduled_ = true;
    asio::post(ep_->ex, [self = shared_from_this()] {
        self->flush_scheduled_ = false;
        self->flush();
    });
}

std::uint64_t ConnCore::unsent_bytes() const {
    std::uint64_t n = 0;
    for (auto& [id, s] : streams_) n += s->unsent();
    return n;
}

// After a write: a writer that adds small pieces one after another (a frame's
// length, then its body; frame after frame from a queue) gets them into shared
// packets. The flush waits a turn of the thread while less than a packet is
// waiting, and goes on waiting only while each turn brought more.
void ConnCore::schedule_write_flush() {
    if (write_flush_scheduled_ || state_ == State::closed) return;
    write_flush_scheduled_ = true;
    write_flush_rounds_ = 0;
    write_flush_mark_ = unsent_bytes();
    asio::post(ep_->ex, [self = shared_from_this()] { self->write_flush_turn(); });
}

void ConnCore::write_flush_turn() {
    std::uint64_t unsent = unsent_bytes();
    bool more = write_flush_rounds_ == 0 || unsent != write_flush_mark_;
    if (state_ != State::closed && unsent > 0 && unsent < coalesce_bytes && more &&
        write_flush_rounds_ < max_coalesce_turns) {
        ++write_flush_rounds_;
        write_flush_mark_ = unsent;
        asio::post(ep_->ex, [self = shared_from_this()] { self->write_flush_turn(); });
        return;
    }
    write_flush_scheduled_ = false;
    flush();
}

void ConnCore::flush() {
    if (state_ == State::closed || !conn_) return;
    auto self = shared_from_this();
    if (race_ && race_->winner && race_->winner != this) {
        close_local(0, "superseded", base::Error("superseded"));
        return;
    }
    wake_readers();
    ngtcp2_tstamp ts = now_ts();
    if (pace_next_ != UINT64_MAX && ts >= pace_next_) {
        // Woken late for a send the pacer allowed: the time is owed.
        pace_owed_ = std::min(pace_owed_ + (ts - pace_next_), to_ns(max_pace_owed));
        pace_next_ = UINT64_MAX;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    const std::size_t proven =
        std::min<std::size_t>(max_udp_payload, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    std::size_t total = 0;
    const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
    const bool direct = !relay_only_ && !RelayClient::is_relay_addr(current->remote);
    const bool v6 = direct && current->remote.addr->sa_family == AF_INET6;
    relayed_now_.store(!direct, std::memory_order_relaxed);
    for (auto& [id, s] : streams_) s->blocked = static_cast<bool>(s->send_error);
    // The room of the packet under way: a packet that takes more frames after
    // NGTCP2_ERR_WRITE_MORE must be offered the room it started with.
    std::size_t room = 0;
    for (;;) {
        StreamCore* s = nullptr;
        if (state_ == State::established) {
            for (auto& [id, st] : streams_) {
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
        std::uint8_t* out = direct ? ep_->tx_slot(v6) : pkt_.data();
        // With stream data, the whole room of a datagram: the QUIC stack keeps
        // its packets to the size proven on the path and uses the rest only for
        // the probes that prove a larger one. Offered less, it never probes and
        // stays at the 1200 bytes every path carries. Without, the proven size:
        // no probe delays the handshake's last flights.
        if (room == 0) room = s ? max_udp_payload : proven;
        auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, room, &pdatalen, flags, sid, vec, nvec, ts);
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
            if (direct) ep_->tx_flush();
            handle_error(static_cast<int>(n));
            return;
        }
        room = 0;
        if (n == 0) break;
        if (direct && !RelayClient::is_relay_addr(ps.path.remote) && (ps.path.remote.addr->sa_family == AF_INET6) == v6) {
            ep_->tx_commit(v6, ps.path.remote, static_cast<std::size_t>(n));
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
    if (direct) ep_->tx_flush();
    // Only a connection that carries streams sizes its buffers or paces.
    ngtcp2_conn_stat st{};
    if (state_ == State::established) {
        ngtcp2_conn_get_conn_stat(conn_, &st);
        size_send_buffers(st);
    }
    relayed_now_.store(relay_only_ || RelayClient::is_relay_addr(ngtcp2_conn_get_path(conn_)->remote),
                       std::memory_order_relaxed);
    // After the packets: the handshake's last flight does not wait for it.
    direct_path_turn();
    if (state_ == State::closed) return;
    // Pacing before the first RTT sample assumes the default 333 ms RTT and
    // would hold each side's second flight back by some 25 ms.
    if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, pace_from(ts, total, st));
    arm_timer();
    maybe_finish_release();
}

// A thread that wakes late for a send the pacer allowed loses that time from
// the sending rate for good, and on a busy machine that is much of it: the
// congestion controller then measures the rate it got, not what the path
// carries. The time is owed instead and taken back from later gaps, at most
// half of each (as later versions of the QUIC stack do themselves).
ngtcp2_tstamp ConnCore::pace_from(ngtcp2_tstamp ts, std::size_t sent, const ngtcp2_conn_stat& st) {
    bool pending = false;
    for (auto& [id, s] : streams_) pending = pending || (!s->blocked && s->has_unsent());
    if (!pending) {
        // Nothing waits for the pacer: a debt from before is no reason for a burst later.
        pace_owed_ = 0;
        pace_next_ = UINT64_MAX;
    }
    if (sent == 0 || st.pacing_rate <= 0) return ts;
    const auto wait = static_cast<ngtcp2_duration>(static_cast<double>(sent) / st.pacing_rate);
    const auto paid = std::min(wait / 2, pace_owed_);
    pace_owed_ -= paid;
    // Waiting for the pacer, not for acknowledgements: lateness from here on is owed.
    if (pending && ngtcp2_conn_get_cwnd_left(conn_) > 0) pace_next_ = ts - paid + wait;
    return ts - paid;
}

void ConnCore::size_send_buffers(const ngtcp2_conn_stat& st) {
    const auto want = std::min(send_buffer_bound, send_buffer_cwnds * st.cwnd);
    if (want <= send_cap()) return;
    send_cap_.store(want, std::memory_order_relaxed);
    // Writers waiting for room have more of it now.
    for (auto& [id, s] : streams_) s->send_space.notify();
}

void ConnCore::arm_timer() {
    if (state_ == State::closed) return;
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
    if (exp >= armed_) return;
    armed_ = exp;
    auto gen = ++timer_gen_;
    auto fire = [w = weak_from_this(), gen](boost::system::error_code ec) {
        if (ec) return;
        auto self = w.lock();
        if (!self || self->timer_gen_ != gen) return;
        self->armed_ = UINT64_MAX;
        self->on_timer();
    };
    if (exp <= now_ts()) {
        // Already due: a post costs nothing, where a due timer costs the
        // reactor a timer update, a wake-up and another update after it.
        asio::post(ep_->ex, [fire] { fire({}); });
        return;
    }
    timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(exp)));
    timer_.async_wait(std::move(fire));
}

void ConnCore::on_timer() {
    if (state_ == State::closed) return;
    auto self = shared_from_this();
    if (now_ts() < ngtcp2_conn_get_expiry(conn_)) {
        // The expiry moved later since the timer was set.
        arm_timer();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    flush();
}

void ConnCore::wake_readers() {
    if (!readers_pending_) return;
    readers_pending_ = false;
    for (auto& [id, s] : streams_) {
        if (!s->wake_pending) continue;
        s->wake_pending = false;
        s->readable.notify();
    }
}

void ConnCore::release() {
    released_ = true;
    if (state_ == State::closed) return;
    if (state_ == State::handshaking) {
        close_local(0, "", base::Error("released"));
        return;
    }
    // Give the peer what was written before letting go, within a bound.
    auto linger = std::min<std::chrono::milliseconds>(ep_->options.idle_timeout, std::chrono::milliseconds(5000));
    auto t = std::make_shared<asio::steady_timer>(ep_->ex, linger);
    t->async_wait([t, w = weak_from_this()](boost::system::error_code) {
        if (auto self = w.lock()) self->close_local(0, "", base::Error("released"));
    });
    maybe_finish_release();
}

void ConnCore::maybe_finish_release() {
    if (!released_ || state_ != State::established || grace_started_) return;
    for (auto& [id, s] : streams_) {
        if (s->send_error) continue;
        if (s->acked < s->queued || (s->fin_requested && !s->fin_sent)) return;
    }
    // Everything is acknowledged; one probe timeout more lets a lone FIN land.
    grace_started_ = true;
    auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    auto t = std::make_shared<asio::steady_timer>(ep_->ex, pto);
    t->async_wait([t, w = weak_from_this()](boost::system::error_code) {
        if (auto self = w.lock()) self->close_local(0, "", base::Error("released"));
    });
}

// --- the operations behind the handles ----------------------------------------

asio::awaitable<base::Status> ConnCore::established() {
    while (state_ == State::handshaking) co_await changed_.wait();
    if (state_ == State::closed) co_return std::unexpected(error());
    co_return base::Status{};
}

void ConnCore::send_control(base::Bytes message) {
    if (state_ != State::established) return;
    if (!control_tx_) {
        std::int64_t sid = -1;
        // A peer that takes no control stream does no hole punching.
        if (ngtcp2_conn_open_uni_stream(conn_, &sid, nullptr) != 0) return;
        control_tx_ = std::make_shared<StreamCore>(sid);
        streams_.emplace(sid, control_tx_);
    }
    control_tx_->append(message);
    schedule_flush();
}

void ConnCore::direct_path_turn() {
    if (direct_start_pending_ && state_ == State::established) {
        direct_start_pending_ = false;
        direct_ = std::make_unique<DirectPath>(*this);
        direct_->start();
    }
    if (!control_rx_pending_) return;
    control_rx_pending_ = false;
    auto it = streams_.find(control_rx_id_);
    if (it == streams_.end()) return;
    auto s = it->second;
    base::Bytes got(s->rbuf.begin() + static_cast<std::ptrdiff_t>(s->rpos), s->rbuf.end());
    s->rbuf.clear();
    s->rpos = 0;
    consumed(*s, got.size());
    if (direct_ && !got.empty()) direct_->on_control(got);
}

base::Result<std::shared_ptr<StreamCore>> ConnCore::open_stream() {
    if (state_ == State::closed) return std::unexpected(error());
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return base::fail("peer allows no more streams");
    if (rv != 0) return base::fail(fmt::format("open stream: {}", ngtcp2_strerror(rv)));
    auto s = std::make_shared<StreamCore>(sid);
    streams_.emplace(sid, s);
    return s;
}

asio::awaitable<base::Result<std::shared_ptr<StreamCore>>> ConnCore::accept_stream() {
    auto self = shared_from_this();
    for (;;) {
        if (!incoming_streams_.empty()) {
            auto s = incoming_streams_.front();
            incoming_streams_.pop_front();
            co_return s;
        }
        if (state_ == State::closed) co_return std::unexpected(error());
        co_await changed_.wait();
    }
}

bool ConnCore::stage(const std::shared_ptr<StreamCore>& s, std::span<const std::uint8_t> data) {
    if (data.size() > max_staged_write || s->no_staging.load(std::memory_order_acquire)) return false;
    bool post = false;
    {
        std::lock_guard lock(s->stage_mutex);
        if (s->staged.size() + data.size() + s->unacked.load(std::memory_order_relaxed) > send_cap())
            return false;
        s->staged.insert(s->staged.end(), data.begin(), data.end());
        post = !s->drain_posted.load(std::memory_order_relaxed);
        s->drain_posted.store(true, std::memory_order_release);
    }
    if (post) asio::post(ep_->ex, [self = shared_from_this(), s] { self->drain_staged(*s); });
    return true;
}

void ConnCore::drain_staged(StreamCore& s) {
    {
        std::lock_guard lock(s.stage_mutex);
        s.drain_posted.store(false, std::memory_order_relaxed);
        if (s.staged.empty()) return;
        s.drain_buf.swap(s.staged);
    }
    // A stream that failed meanwhile loses them, as it loses bytes written
    // just before it failed.
    if (!s.send_error && !s.fin_requested && state_ != State::closed) {
        s.append(s.drain_buf);
        s.note_buffered();
        schedule_write_flush();
    }
    s.drain_buf.clear();
}

bool ConnCore::write_now(StreamCore& s, std::span<const std::uint8_t> data) {
    if (s.drain_posted.load(std::memory_order_acquire)) drain_staged(s);
    if (s.send_error || state_ == State::closed || s.fin_requested) return false;
    if (s.queued - s.acked + data.size() > send_cap()) return false;
    s.append(data);
    s.note_buffered();
    schedule_write_flush();
    return true;
}

asio::awaitable<base::Status> ConnCore::write(std::shared_ptr<StreamCore> s, std::span<const std::uint8_t> data) {
    auto self = shared_from_this();
    // What the caller staged before goes first.
    drain_staged(*s);
    std::size_t off = 0;
    while (off < data.size()) {
        if (s->send_error) co_return std::unexpected(*s->send_error);
        if (state_ == State::closed) co_return std::unexpected(error());
        if (s->fin_requested) co_return base::fail("stream already finished");
        std::uint64_t buffered = s->queued - s->acked;
        const std::uint64_t cap = send_cap();
        if (buffered >= cap) {
            // Bytes that are not yet out go out before the writer waits.
            flush();
            co_await s->send_space.wait();
            continue;
        }
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - off, cap - buffered));
        s->append(data.subspan(off, n));
        s->note_buffered();
        off += n;
        schedule_write_flush();
    }
    co_return base::Status{};
}

base::Status ConnCore::finish(StreamCore& s) {
    drain_staged(s);
    if (s.send_error) return std::unexpected(*s.send_error);
    if (state_ == State::closed) return std::unexpected(error());
    s.fin_requested = true;
    s.no_staging = true;
    schedule_flush();
    return {};
}

asio::awaitable<base::Result<std::optional<base::Bytes>>> ConnCore::read_exact(std::shared_ptr<StreamCore> s,
                                                                               std::size_t n) {
    auto self = shared_from_this();
    base::Bytes out;
    out.reserve(n);
    // Bytes move out as they come so that flow control keeps granting credit
    // even when n is larger than the receive window.
    for (;;) {
        std::size_t take = std::min(n - out.size(), s->readable_bytes());
        if (take > 0) {
            auto from = s->rbuf.begin() + static_cast<std::ptrdiff_t>(s->rpos);
            out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
            s->rpos += take;
            if (s->rpos == s->rbuf.size()) {
                s->rbuf.clear();
                s->rpos = 0;
            }
            consumed(*s, take);
        }
        if (out.size() == n) co_return std::optional<base::Bytes>(std::move(out));
        if (s->recv_fin) co_return std::optional<base::Bytes>();
        if (s->recv_error) co_return std::unexpected(*s->recv_error);
        s->want = std::min(n - out.size(), read_wake_bytes);
        co_await s->readable.wait();
        s->want = 0;
    }
}

std::uint64_t WindowTuner::on_read(std::uint64_t n, std::uint64_t now, std::uint64_t rtt) {
    if (since == 0) {
        since = now;
        return 0;
    }
    taken += n;
    const std::uint64_t elapsed = now - since;
    if (elapsed < rtt) return 0;
    const double per_rtt = static_cast<double>(taken) * static_cast<double>(rtt) / static_cast<double>(elapsed);
    taken = 0;
    since = now;
    const auto want = static_cast<std::uint64_t>(
        std::min(static_cast<double>(bound), static_cast<double>(window_gain) * per_rtt));
    if (want <= window) return 0;
    const auto more = want - window;
    window = want;
    return more;
}

void ConnCore::consumed(StreamCore& s, std::size_t n) {
    if (state_ == State::closed || n == 0) return;
    if (s.rx_window.bound == 0) {
        s.rx_window = ngtcp2_is_bidi_stream(s.id) ? WindowTuner{stream_window, max_stream_window}
                                                  : WindowTuner{control_window, control_window};
    }
    std::uint64_t stream_more = 0, conn_more = 0;
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(conn_, &st);
    // Without a round trip measured there is nothing to size the windows from.
    if (st.first_rtt_sample_ts != UINT64_MAX) {
        const auto ts = now_ts();
        stream_more = s.rx_window.on_read(n, ts, st.smoothed_rtt);
        conn_more = rx_window_.on_read(n, ts, st.smoothed_rtt);
    }
    if (streams_.contains(s.id)) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n + stream_more);
    ngtcp2_conn_extend_max_offset(conn_, n + conn_more);
    schedule_flush();
}

// ngtcp2 callbacks. They only record what happened; the QUIC stack must not
// be re-entered from here.

int ConnCore::on_handshake_completed(ngtcp2_conn*, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(c->tls_, &p) < 0 || p.size == 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!c->peer_id_) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (c->server_ && !c->ep_->admit_established(*c)) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->alpn_.assign(reinterpret_cast<const char*>(p.data), p.size);
    c->state_ = State::established;
    // A relayed connection looks for a direct path, once it runs (see flush).
    if (c->route_.relayed && c->ep_->options.hole_punching) c->direct_start_pending_ = true;
    if (c->race_ && !c->race_->winner) c->race_->winner = c;
    // One that waits in the accept queue still holds its place.
    if (!c->marks.queued_incoming) c->uncount();
    c->notify_change();
    return 0;
}

int ConnCore::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                                  const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams_.find(sid);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    if (s.rpos > 0 && s.rpos * 2 >= s.rbuf.size()) {
        s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
        s.rpos = 0;
    }
    s.rbuf.insert(s.rbuf.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.recv_fin = true;
    if (sid == c->control_rx_id_) {
        c->control_rx_pending_ = true;
        return 0;
    }
    // Readers wake after the whole batch of packets, in flush().
    if (s.want > 0 && (s.recv_fin || s.readable_bytes() >= s.want)) {
        s.wake_pending = true;
        c->readers_pending_ = true;
    }
    return 0;
}

int ConnCore::on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams_.find(sid);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    s.acked = std::max(s.acked, offset + len);
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked &&
           (s.chunks.size() > 1 || s.chunks.front().size() == s.chunks.front().capacity())) {
        s.chunks_base += s.chunks.front().size();
        s.chunks.pop_front();
    }
    s.note_buffered();
    if (s.queued - s.acked <= c->send_cap() / 2) s.send_space.notify();
    return 0;
}

int ConnCore::on_stream_open(ngtcp2_conn*, std::int64_t sid, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    if (!ngtcp2_is_bidi_stream(sid)) {
        // The peer's control stream; the application never sees it.
        if (c->control_rx_id_ < 0) {
            c->control_rx_id_ = sid;
            c->streams_.emplace(sid, std::make_shared<StreamCore>(sid));
        }
        return 0;
    }
    auto s = std::make_shared<StreamCore>(sid);
    c->streams_.emplace(sid, s);
    c->incoming_streams_.push_back(s);
    c->changed_.notify();
    return 0;
}

int ConnCore::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t sid, std::uint64_t code, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams_.find(sid);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    if (!s.recv_fin && !s.recv_error) s.recv_error = base::Error(fmt::format("stream closed (code {})", code));
    if (!s.fin_requested && !s.send_error) s.send_error = base::Error(fmt::format("stream closed (code {})", code));
    s.no_staging = true;
    s.readable.notify();
    s.send_space.notify();
    c->streams_.erase(it);
    return 0;
}

int ConnCore::on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams_.find(sid);
    if (it == c->streams_.end()) return 0;
    it->second->recv_error = base::Error(fmt::format("stream reset by peer (code {})", code));
    it->second->readable.notify();
    return 0;
}

int ConnCore::on_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    auto it = c->streams_.find(sid);
    if (it == c->streams_.end()) return 0;
    it->second->send_error = base::Error(fmt::format("peer stopped reading (code {})", code));
    it->second->no_staging = true;
    it->second->send_space.notify();
    return 0;
}

int ConnCore::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* user, void*) {
    auto* c = static_cast<ConnCore*>(user);
    if (auto it = c->streams_.find(sid); it != c->streams_.end()) it->second->blocked = false;
    return 0;
}

int ConnCore::on_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                                 ngtcp2_path_validation_result res, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    if (c->direct_) c->direct_->on_validation(*path, res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
    return 0;
}

int ConnCore::on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    cid->datalen = len;
    fill_random({cid->data, len});
    fill_random({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    c->register_cid(*cid);
    return 0;
}

int ConnCore::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = static_cast<ConnCore*>(user);
    auto key = cid_key(cid->data, cid->datalen);
    c->ep_->unregister_cid(key);
    std::erase(c->cids_, key);
    return 0;
}

}  // namespace quillmere::p2p::detail
