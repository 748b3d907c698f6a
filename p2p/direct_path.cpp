#include "p2p/direct_path.hpp"

#include <cstring>

namespace quillmere::p2p::detail {
namespace {

// While a direct path is in use or being set up, how often it is looked at.
constexpr std::chrono::milliseconds check_every{100};
// The direct path is given up after this long without a packet on it, or
// when this many probe timeouts in a row (the peer stopped acknowledging,
// though its packets may still come) last a while: a stalled peer that
// catches up acknowledges at once.
constexpr std::chrono::milliseconds fallback_silence{1500};
constexpr std::size_t fallback_ptos = 4;
constexpr std::chrono::milliseconds fallback_pto_hold{200};
// Keeps packets flowing on an idle direct path, so that silence means loss.
constexpr ngtcp2_duration keep_alive = 400 * NGTCP2_MILLISECONDS;
// Attempts to start a migration the QUIC stack is not ready for yet.
constexpr int max_migrate_tries = 50;

SocketAddr to_socket_addr(const ngtcp2_addr& a) {
    SocketAddr out;
    std::memcpy(out.data(), a.addr, a.addrlen);
    out.resize(a.addrlen);
    return out;
}

}  // namespace

DirectPath::DirectPath(ConnCore& conn) : conn_(conn), timer_(conn.endpoint().ex) { fill_random(tag_); }

DirectPath::~DirectPath() = default;

void DirectPath::start() {
    if (started_ || stopped_) return;
    started_ = true;
    auto& ep = conn_.endpoint();
    ep.register_tag(tag_, conn_.shared_from_this());
    punch::Hello hello;
    hello.tag = tag_;
    hello.candidates = ep.direct_addrs();
    conn_.send_control(punch::control_message(punch::Control::hello, punch::encode_hello(hello)));
}

void DirectPath::stop() {
    stopped_ = true;
    timer_.cancel();
    if (started_) conn_.endpoint().unregister_tag(tag_);
    started_ = false;
}

void DirectPath::on_control(std::span<const std::uint8_t> bytes) {
    if (stopped_) return;
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    auto now = Clock::now();
    for (;;) {
        auto m = punch::next_control(rx_);
        if (!m) {
            // A peer that speaks nonsense here gets no probes; the connection itself is fine.
            stop();
            return;
        }
        if (!*m) break;
        if ((*m)->type == std::uint8_t(punch::Control::hello) && !peer_) {
            auto h = punch::decode_hello((*m)->body);
            if (!h) {
                stop();
                return;
            }
            peer_ = std::move(*h);
            auto& ep = conn_.endpoint();
            schedule_.emplace(punch::probe_targets(peer_->candidates, ep.has_socket(false), ep.has_socket(true)), now);
        } else if ((*m)->type == std::uint8_t(punch::Control::opened) && peer_ && !peer_opened_) {
            peer_opened_ = true;
            schedule_->peer_opened(now);
        } else if ((*m)->type == std::uint8_t(punch::Control::relay) && conn_.is_server()) {
            conn_.relay_only_ = true;
            conn_.schedule_flush();
        }
    }
    tick();
}

void DirectPath::on_probe(const SocketAddr& from) {
    if (stopped_ || conn_.is_server() || !peer_) return;
    // Only a candidate the peer itself listed: a probe seen on the wire and
    // replayed from elsewhere cannot aim our path validation at a stranger.
    if (std::find(peer_->candidates.begin(), peer_->candidates.end(), from) == peer_->candidates.end()) return;
    if (std::find(answered_.begin(), answered_.end(), from) != answered_.end()) return;
    answered_.push_back(from);
    tick();
}

void DirectPath::on_packet(bool direct) {
    if (direct && moved_) last_direct_rx_ = Clock::now();
}

void DirectPath::on_validation(const ngtcp2_path& path, bool ok) {
    if (stopped_ || conn_.is_server() || !validating_) return;
    if (to_socket_addr(path.remote) != *validating_) return;
    validated_ = {*validating_, ok};
    arm(Clock::now());
}

void DirectPath::arm(Clock::time_point at) {
    if (stopped_ || at >= armed_) return;
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([w = conn_.weak_from_this(), this](boost::system::error_code ec) {
        if (ec) return;
        auto c = w.lock();
        if (!c) return;
        armed_ = Clock::time_point::max();
        tick();
    });
}

void DirectPath::send_probes(Clock::time_point now) {
    auto& ep = conn_.endpoint();
    auto probe = punch::make_probe(peer_->tag);
    for (auto& p : schedule_->due(now)) ep.send_probe(p.to, probe, p.ttl);
    if (!sent_opened_ && schedule_->opened()) {
        sent_opened_ = true;
        conn_.send_control(punch::control_message(punch::Control::opened));
    }
}

void DirectPath::try_migrate() {
    if (++migrate_tries_ > max_migrate_tries) return;
    auto& ep = conn_.endpoint();
    for (auto& to : answered_) {
        if (std::find(failed_.begin(), failed_.end(), to) != failed_.end()) continue;
        auto local = ep.local_sockaddr(to.address().is_v6());
        sockaddr_storage local_sa{};
        std::memcpy(&local_sa, local.data(), local.size());
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), static_cast<ngtcp2_socklen>(local.size())},
                         {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(to.data())),
                          static_cast<ngtcp2_socklen>(to.size())},
                         nullptr};
        int rv = ngtcp2_conn_initiate_migration(conn_.quic(), &path, now_ts());
        if (rv == 0) {
            validating_ = to;
            conn_.schedule_flush();
            return;
        }
        // Not confirmed yet, or no spare connection id yet: try again later.
        if (rv == NGTCP2_ERR_INVALID_STATE || rv == NGTCP2_ERR_CONN_ID_BLOCKED) return;
        failed_.push_back(to);
    }
}

void DirectPath::fall_back() {
    fell_back_ = true;
    sockaddr_storage local{}, remote{};
    socklen_t llen = 0, rlen = 0;
    RelayClient::fake_path(local, llen, remote, rlen);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), llen},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote), rlen},
                     nullptr};
    // Without waiting for a validation: the relay carried this connection before.
    (void)ngtcp2_conn_initiate_immediate_migration(conn_.quic(), &path, now_ts());
    ngtcp2_conn_set_keep_alive_timeout(conn_.quic(), 0);
    // The accepting side's QUIC stack does not always follow a path change
    // back, and may even answer on the dead path; both sides therefore send
    // everything through the relay from now on, whatever path their stacks
    // name, and the peer is told so over the relay.
    conn_.relay_only_ = true;
    conn_.send_control(punch::control_message(punch::Control::relay));
    conn_.schedule_flush();
}

void DirectPath::tick() {
    if (stopped_ || conn_.state() != ConnCore::State::established) return;
    auto now = Clock::now();
    auto* q = conn_.quic();
    if (validated_) {
        auto [to, ok] = *validated_;
        validated_.reset();
        validating_.reset();
        if (ok && !RelayClient::is_relay_addr(ngtcp2_conn_get_path(q)->remote)) {
            moved_ = true;
            last_direct_rx_ = now;
            ngtcp2_conn_set_keep_alive_timeout(q, keep_alive);
        } else {
            failed_.push_back(to);
        }
    }
    if (schedule_) send_probes(now);
    if (conn_.state() != ConnCore::State::established) return;
    bool dialler = !conn_.is_server();
    bool waiting_to_migrate = false;
    if (dialler && !moved_ && !validating_ && !fell_back_ && migrate_tries_ < max_migrate_tries) {
        for (auto& a : answered_)
            if (std::find(failed_.begin(), failed_.end(), a) == failed_.end()) waiting_to_migrate = true;
        if (waiting_to_migrate) try_migrate();
        if (conn_.state() != ConnCore::State::established) return;
    }
    if (dialler && moved_ && !fell_back_) {
        ngtcp2_conn_stat st{};
        ngtcp2_conn_get_conn_stat(q, &st);
        bool on_direct = !RelayClient::is_relay_addr(ngtcp2_conn_get_path(q)->remote);
        if (st.pto_count < fallback_ptos) {
            ptos_since_.reset();
        } else if (!ptos_since_) {
            ptos_since_ = now;
        }
        bool unacked = ptos_since_ && now - *ptos_since_ >= fallback_pto_hold;
        if (on_direct && (unacked || now - last_direct_rx_ > fallback_silence)) {
            fall_back();
            return;
        }
    }
    std::optional<Clock::time_point> next;
    if (schedule_) next = schedule_->next_due();
    bool watching = validating_ || (dialler && moved_ && !fell_back_) ||
                    (waiting_to_migrate && !validating_ && migrate_tries_ < max_migrate_tries);
    if (watching && (!next || now + check_every < *next)) next = now + check_every;
    if (next) arm(*next);
}

}  // namespace quillmere::p2p::detail
