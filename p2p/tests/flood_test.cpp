// The endpoint under a flood of handshakes that never finish, and under many
// connections from one peer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/tests/support.hpp"

using namespace p2ptest;
using p2p::Endpoint;

namespace {

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void random_fill(std::uint8_t* p, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

// A stranger's first flight: a real ClientHello in an Initial under fresh
// connection ids, never followed up.
class InitialMaker {
public:
    InitialMaker(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to) : from_(from), to_(to) {
        gnutls_certificate_allocate_credentials(&cred_);
        gnutls_priority_init(&prio_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    }
    ~InitialMaker() {
        if (prio_) gnutls_priority_deinit(prio_);
        if (cred_) gnutls_certificate_free_credentials(cred_);
    }
    InitialMaker(InitialMaker&& o) noexcept
        : from_(o.from_), to_(o.to_), cred_(std::exchange(o.cred_, nullptr)), prio_(std::exchange(o.prio_, nullptr)) {}

    base::Bytes make() {
        ngtcp2_cid dcid{}, scid{};
        dcid.datalen = scid.datalen = 18;
        random_fill(dcid.data, dcid.datalen);
        random_fill(scid.data, scid.datalen);
        ngtcp2_callbacks cb{};
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); };
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
            cid->datalen = len;
            random_fill(cid->data, len);
            random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ts();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_bidi = 1;
        params.initial_max_data = 1 << 20;
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(from_.data()), static_cast<ngtcp2_socklen>(from_.size())},
                         {reinterpret_cast<ngtcp2_sockaddr*>(to_.data()), static_cast<ngtcp2_socklen>(to_.size())},
                         nullptr};
        ngtcp2_conn* conn = nullptr;
        if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                   nullptr) != 0)
            return {};
        gnutls_session_t tls = nullptr;
        gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        gnutls_priority_set(tls, prio_);
        ngtcp2_crypto_gnutls_configure_client_session(tls);
        gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred_);
        ngtcp2_crypto_conn_ref ref{[](ngtcp2_crypto_conn_ref* r) { return static_cast<ngtcp2_conn*>(r->user_data); },
                                   conn};
        gnutls_session_set_ptr(tls, &ref);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                            static_cast<unsigned>(kAlpn.size())};
        gnutls_alpn_set_protocols(tls, &alpn, 1, 0);
        ngtcp2_conn_set_tls_native_handle(conn, tls);
        base::Bytes out(1500);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, out.data(), 1452, now_ts());
        ngtcp2_conn_del(conn);
        gnutls_deinit(tls);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    asio::ip::udp::endpoint from_, to_;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t prio_ = nullptr;
};

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The host side of a room: every incoming connection is handshaken in a task
// of its own, so that a stalled one holds up nothing else.
struct Acceptor {
    std::mutex mu;
    std::vector<p2p::Connection> conns;

    static asio::awaitable<void> loop(std::shared_ptr<Acceptor> self, Endpoint host) {
        for (;;) {
            auto in = co_await host.accept();
            if (!in) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, handshake(self, *in), asio::detached);
        }
    }
    static asio::awaitable<void> handshake(std::shared_ptr<Acceptor> self, p2p::Incoming in) {
        auto c = co_await in.handshake();
        if (!c) co_return;
        std::lock_guard lock(self->mu);
        self->conns.push_back(std::move(*c));
    }
    static std::shared_ptr<Acceptor> start(Endpoint host) {
        auto a = std::make_shared<Acceptor>();
        asio::co_spawn(base::runtime_executor(), loop(a, std::move(host)), asio::detached);
        return a;
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return conns.size();
    }
};

}  // namespace

TEST(EndpointFloods, RealConnectsGetThroughAFloodOfHandshakesThatNeverFinish) {
    auto host = bind(options({kAlpn}));
    auto acceptor = Acceptor::start(host);
    auto to = loopback4(host);
    const asio::ip::udp::endpoint target = to.direct_addrs.front();

    // The flood comes from an address of its own on loopback, from several
    // ports, each Initial under fresh ids: some 4,000 a second.
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> sent{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 2; ++t) {
        flooders.emplace_back([&] {
            asio::io_context io;
            std::vector<asio::ip::udp::socket> socks;
            std::vector<InitialMaker> makers;
            for (int i = 0; i < 4; ++i) {
                socks.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
                makers.emplace_back(socks.back().local_endpoint(), target);
            }
            auto next = std::chrono::steady_clock::now();
            for (std::size_t i = 0; flooding; ++i) {
                auto pkt = makers[i % makers.size()].make();
                boost::system::error_code ec;
                socks[i % socks.size()].send_to(asio::buffer(pkt), target, 0, ec);
                ++sent;
                next += std::chrono::microseconds(500);
                std::this_thread::sleep_until(next);
            }
        });
    }
    auto t0 = std::chrono::steady_clock::now();
    auto cpu0 = cpu_seconds();
    // Long enough for the unproven handshakes of the flood to pile up.
    std::this_thread::sleep_for(1500ms);
    // Kept open until the host has seen them.
    std::vector<p2p::Endpoint> guests;
    std::vector<p2p::Connection> conns;
    for (int round = 0; round < 3; ++round) {
        if (round > 0) std::this_thread::sleep_for(500ms);
        auto guest = guests.emplace_back(bind(options({})));
        auto start = std::chrono::steady_clock::now();
        auto conn = base::block_on(guest.connect(to, kAlpn));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(conn) << "round " << round << ": " << (conn ? "" : conn.error().chain());
        if (conn) conns.push_back(*conn);
        EXPECT_LT(took, 2s) << "round " << round;
    }
    flooding = false;
    for (auto& f : flooders) f.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = static_cast<double>(sent.load()) / secs;
    double cpu = 100 * (cpu_seconds() - cpu0) / secs;
    RecordProperty("initials_per_second", static_cast<int>(rate));
    RecordProperty("process_cpu_percent", static_cast<int>(cpu));
    std::printf("flood: %.0f Initials/s for %.1f s; process CPU %.0f%%, the flood's makers included\n", rate, secs, cpu);
    // What matters is that the flood outnumbered the handshake slots many times
    // over while the real connects ran; a busy machine makes it slower than asked.
    EXPECT_GT(sent.load(), 10 * p2p::EndpointOptions{}.max_pending_incoming);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (acceptor->count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_GE(acceptor->count(), 3u);
    base::block_on(host.close());
}

TEST(EndpointFloods, OnePeerHoldsABoundedNumberOfConnections) {
    auto host_options = options({kAlpn});
    // A closing datagram lost on a busy machine frees its place only when idle.
    host_options.idle_timeout = 6s;
    auto host = bind(host_options);
    auto acceptor = Acceptor::start(host);
    auto guest = bind(options({}));
    auto to = loopback4(host);
    std::vector<p2p::Connection> mine;
    for (int i = 0; i < 8; ++i) {
        auto c = base::block_on(guest.connect(to, kAlpn));
        ASSERT_TRUE(c) << i << ": " << c.error().chain();
        mine.push_back(*c);
    }
    // The host learns who calls only from the caller's last flight: the
    // ninth completes on the guest's side and is closed by the host at once.
    auto ninth = base::block_on(guest.connect(to, kAlpn));
    if (ninth) {
        auto ended = spawn([](p2p::Connection c) -> asio::awaitable<bool> {
            co_return !(co_await c.accept_bi());
        }(*ninth));
        ASSERT_EQ(ended.wait_for(3s), std::future_status::ready) << "the ninth stays open";
        EXPECT_TRUE(ended.get());
    }
    // Another peer is not held back by it.
    auto other = bind(options({}));
    EXPECT_TRUE(base::block_on(other.connect(to, kAlpn)));
    // A place comes free when one of the eight goes.
    base::block_on(mine.back().close(0, "done"));
    mine.pop_back();
    // The host counts its side of the eight, the other peer's and this one.
    std::optional<p2p::Connection> again;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (acceptor->count() < 10 && std::chrono::steady_clock::now() < until) {
        if (auto c = base::block_on(guest.connect(to, kAlpn))) again = *c;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(acceptor->count(), 10u);
    base::block_on(host.close());
}
