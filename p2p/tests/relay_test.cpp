// Endpoints reaching each other through a relay server on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <regex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/random.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay/relay_server.hpp"
#include "p2p/relay_wire.hpp"
#include "p2p/tests/relay_flood.hpp"
#include "p2p/tests/support.hpp"

using namespace p2ptest;
using p2p::Endpoint;
namespace relay = quillmere::p2p::relay;
namespace relay_wire = quillmere::p2p::relay_wire;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

struct RelayFixture : ::testing::Test {
    std::shared_ptr<relay::RelayServer> server;
    std::string url;

    void SetUp() override {
        relay::RelayServerOptions o;
        o.auth_timeout = 2s;
        o.idle_timeout = 1s;
        auto r = start_local_relay(o);
        ASSERT_TRUE(r) << r.error().chain();
        server = r->server;
        url = r->url;
    }
};

// A UDP socket that takes packets and never answers: a direct path that is
// there but does not lead anywhere.
struct BlackHole {
    asio::ip::udp::socket sock{base::runtime(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    p2p::SocketAddr addr() const { return sock.local_endpoint(); }
};

// Sends `ping` on a stream opened by the host and expects `pong` back, each
// side finishing and seeing the end of stream.
std::string ping_pong(Endpoint host, Endpoint guest, p2p::EndpointAddr to, bool want_relayed) {
    auto host_side = spawn([](Endpoint ep) -> asio::awaitable<std::string> {
        auto conn = co_await accept_one(ep);
        if (!conn) co_return "accept: " + conn.error().chain();
        auto bi = co_await conn->open_bi();
        if (!bi) co_return "open_bi: " + bi.error().chain();
        if (!co_await bi->first.write_all(bytes("ping")) || !co_await bi->first.finish()) co_return "host write";
        auto got = co_await bi->second.read_exact(4);
        if (!got || !*got || text(**got) != "pong") co_return "host read";
        auto end = co_await bi->second.read_exact(1);
        if (!end || *end) co_return "host expected end of stream";
        co_return "ok";
    }(host));
    auto guest_side = base::block_on([](Endpoint ep, p2p::EndpointAddr addr, bool relayed) -> asio::awaitable<std::string> {
        auto conn = co_await ep.connect(addr, kAlpn);
        if (!conn) co_return "connect: " + conn.error().chain();
        if (conn->is_relayed() != relayed) co_return "wrong path";
        if (conn->remote_id() != addr.id) co_return "wrong remote id";
        auto bi = co_await conn->accept_bi();
        if (!bi) co_return "accept_bi: " + bi.error().chain();
        auto got = co_await bi->second.read_exact(4);
        if (!got || !*got || text(**got) != "ping") co_return "guest read";
        auto end = co_await bi->second.read_exact(1);
        if (!end || *end) co_return "guest expected end of stream";
        if (!co_await bi->first.write_all(bytes("pong")) || !co_await bi->first.finish()) co_return "guest write";
        // Released at once: what was written still reaches the host.
        co_return "ok";
    }(guest, to, want_relayed));
    if (guest_side != "ok") return "guest: " + guest_side;
    auto h = host_side.wait_for(5s) == std::future_status::ready ? host_side.get() : "timed out";
    return h == "ok" ? h : "host: " + h;
}

}  // namespace

TEST_F(RelayFixture, UnreachableDirectAddressesFallBackToTheRelay) {
    auto host = bind(options({kAlpn}, {url}));
    ASSERT_TRUE(base::block_on(host.online(3s)));
    EXPECT_EQ(host.addr().relay_urls, std::vector<std::string>{url});
    // The guest has no relay of its own; the address names the host's.
    auto guest = bind(options({}));
    BlackHole hole;
    p2p::EndpointAddr to{host.id(), url, {hole.addr()}};
    EXPECT_EQ(ping_pong(host, guest, to, true), "ok");

    // Bulk data crosses the relay intact and in order.
    auto accepted = spawn(accept_one(host));
    auto conn = base::block_on(guest.connect(to, kAlpn));
    ASSERT_TRUE(conn) << conn.error().chain();
    auto hconn = accepted.get();
    ASSERT_TRUE(hconn);
    base::Bytes blob(3 << 20);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = std::uint8_t(i * 131 + (i >> 12));
    auto bi = base::block_on(hconn->open_bi());
    ASSERT_TRUE(bi);
    auto sent = spawn([](p2p::SendStream tx, const base::Bytes* data) -> asio::awaitable<bool> {
        co_return co_await tx.write_all(*data) && co_await tx.finish();
    }(bi->first, &blob));
    auto gbi = base::block_on(conn->accept_bi());
    ASSERT_TRUE(gbi);
    auto got = base::block_on(gbi->second.read_exact(blob.size()));
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(**got == blob);
    EXPECT_TRUE(sent.get());
}

TEST_F(RelayFixture, RelayAddedAtRunTimeMakesTheEndpointReachableUntilRemoved) {
    auto o = options({kAlpn});
    auto host = bind(o);
    EXPECT_TRUE(base::block_on(host.online(0ms)));
    auto go = options({});
    go.connect_timeout = 1500ms;
    auto guest = bind(go);
    p2p::EndpointAddr to{host.id(), url, {}};

    // Not on the relay yet: nothing answers on that path.
    auto before = base::block_on(guest.connect(to, kAlpn));
    ASSERT_FALSE(before);
    EXPECT_NE(before.error().chain().find("timed out"), std::string::npos) << before.error().chain();

    ASSERT_TRUE(base::block_on(host.add_relay(url, 7842)));
    EXPECT_TRUE(base::block_on(host.online(3s)));
    EXPECT_EQ(host.addr().relay_urls, std::vector<std::string>{url});
    // Adding the same relay twice keeps one entry.
    ASSERT_TRUE(base::block_on(host.add_relay(url, 7842)));
    EXPECT_EQ(host.addr().relay_urls.size(), 1u);
    EXPECT_EQ(ping_pong(host, guest, to, true), "ok");

    // Removing a relay the endpoint does not have changes nothing.
    base::block_on(host.remove_relay("http://127.0.0.1:1"));
    base::block_on(host.remove_relay("a few plain words"));
    EXPECT_EQ(host.addr().relay_urls.size(), 1u);

    base::block_on(host.remove_relay(url));
    EXPECT_TRUE(host.addr().relay_urls.empty());
    auto after = base::block_on(guest.connect(to, kAlpn));
    EXPECT_FALSE(after);
    // Direct paths are untouched.
    EXPECT_EQ(ping_pong(host, guest, loopback(host), false), "ok");
}

TEST_F(RelayFixture, AbandonedConnectLeavesNothingBehind) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto host = bind(options({kAlpn}, {url}));
    ASSERT_TRUE(base::block_on(host.online(3s)));
    auto go = options({});
    go.handshake_timeout = 300ms;
    auto guest = bind(go);
    BlackHole hole;
    // The caller gives up while both paths are still being tried.
    auto t0 = std::chrono::steady_clock::now();
    auto r = base::block_on([](Endpoint ep, p2p::EndpointAddr to) -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        auto v = co_await (ep.connect(to, kAlpn) || t.async_wait(asio::use_awaitable));
        co_return v.index() == 0;
    }(guest, {host.id(), std::nullopt, {hole.addr()}}));
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Past the handshake time-out of the abandoned attempts.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ping_pong(host, guest, {host.id(), url, {hole.addr()}}, true), "ok");
}

TEST_F(RelayFixture, OnlineWaitsForTheHomeRelay) {
    // Nothing listens on that port: the home relay never comes up.
    BlackHole spare;
    auto dead = fmt::format("http://127.0.0.1:{}", spare.addr().port());
    auto ep = bind(options({kAlpn}, {dead}));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(base::block_on(ep.online(300ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    auto live = bind(options({kAlpn}, {url}));
    EXPECT_TRUE(base::block_on(live.online(3s)));
    base::block_on(live.close());
    EXPECT_TRUE(live.is_closed());
    EXPECT_FALSE(base::block_on(live.online(0ms)));
}

namespace {

// A hand-made relay client that answers the challenge as told.
struct RawClient {
    websocket::stream<beast::tcp_stream> ws{base::runtime()};
    beast::flat_buffer buf;

    // A small receive buffer keeps what a client does not read from vanishing
    // into the kernel. `from`: the loopback address to come from.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0, asio::ip::address from = {}) {
        auto& sock = beast::get_lowest_layer(ws).socket();
        sock.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        if (!from.is_unspecified()) sock.bind({from, 0});
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", std::string(relay_wire::http_target));
        ws.binary(true);
    }
    base::Bytes read() {
        buf.clear();
        ws.read(buf);
        auto* p = static_cast<const std::uint8_t*>(buf.data().data());
        return {p, p + buf.size()};
    }
    void write(const base::Bytes& m) { ws.write(asio::buffer(m)); }
    // Empty when the relay ended the connection.
    base::Bytes try_read() {
        try {
            return read();
        } catch (const boost::system::system_error&) {
            return {};
        }
    }
};

}  // namespace

TEST_F(RelayFixture, RefusesAClientThatCannotProveItsKey) {
    auto me = p2p::Identity::generate().value();
    auto other = p2p::Identity::generate().value();
    struct Case {
        const char* name;
        std::function<base::Bytes(std::span<const std::uint8_t> challenge)> answer;
        bool admitted;
    } cases[] = {
        {"own key, right challenge", [&](auto ch) {
             return relay_wire::make_auth(me->id(), me->sign(relay_wire::signed_payload(ch)).value());
         }, true},
        {"someone else's key", [&](auto ch) {
             return relay_wire::make_auth(other->id(), me->sign(relay_wire::signed_payload(ch)).value());
         }, false},
        {"stale challenge", [&](auto) {
             base::Bytes old(relay_wire::challenge_size, 7);
             return relay_wire::make_auth(me->id(), me->sign(relay_wire::signed_payload(old)).value());
         }, false},
        {"signature without context", [&](auto ch) {
             return relay_wire::make_auth(me->id(), me->sign(ch).value());
         }, false},
        {"short message", [&](auto) { return base::Bytes{std::uint8_t(relay_wire::Kind::auth), 1, 2, 3}; }, false},
        // The identity point as key and as commitment, S = 0: true of every message.
        {"small-order key", [&](auto) {
             std::array<std::uint8_t, 32> one{1};
             base::Bytes sig(64, 0);
             sig[0] = 1;
             return relay_wire::make_auth(p2p::EndpointId(one), sig);
         }, false},
    };
    std::vector<std::unique_ptr<RawClient>> admitted;
    for (auto& c : cases) {
        auto client = std::make_unique<RawClient>(server->port());
        auto ch = client->read();
        ASSERT_EQ(ch.size(), 1 + relay_wire::challenge_size) << c.name;
        ASSERT_EQ(ch[0], std::uint8_t(relay_wire::Kind::challenge)) << c.name;
        client->write(c.answer(std::span(ch).subspan(1)));
        auto reply = client->try_read();
        if (c.admitted) {
            EXPECT_TRUE(relay_wire::parse_observed(reply)) << c.name;
            EXPECT_EQ(client->try_read(), base::Bytes{std::uint8_t(relay_wire::Kind::ready)}) << c.name;
            admitted.push_back(std::move(client));
        } else {
            EXPECT_TRUE(reply.empty()) << c.name;
        }
    }
    EXPECT_EQ(server->client_count(), 1u);

    // The admitted client now reads nothing, so it answers no ping: the relay
    // drops it after its idle time although its socket stays open.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server->client_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server->client_count(), 0u);
}

TEST_F(RelayFixture, ForwardsOnlyBetweenProvenClients) {
    auto a = p2p::Identity::generate().value();
    auto b = p2p::Identity::generate().value();
    auto join = [&](RawClient& c, const p2p::Identity& id) {
        auto ch = c.read();
        c.write(relay_wire::make_auth(id.id(), id.sign(relay_wire::signed_payload(std::span(ch).subspan(1))).value()));
        // To this client alone: where its connection comes from; then ready.
        auto seen = relay_wire::parse_observed(c.read());
        ASSERT_TRUE(seen);
        auto local = beast::get_lowest_layer(c.ws).socket().local_endpoint();
        EXPECT_EQ(seen->ip, local.address());
        EXPECT_EQ(seen->port, local.port());
        ASSERT_EQ(c.read(), base::Bytes{std::uint8_t(relay_wire::Kind::ready)});
    };
    RawClient ca(server->port()), cb(server->port());
    join(ca, *a);
    join(cb, *b);
    relay_wire::Batch batch(relay_wire::Kind::send, b->id());
    ASSERT_TRUE(batch.add(base::as_bytes("one")));
    ASSERT_TRUE(batch.add(base::as_bytes("two")));
    // Too large for one datagram: not taken.
    EXPECT_FALSE(batch.add(base::Bytes(relay_wire::max_datagram + 1, 1)));
    ca.write(batch.take());
    auto m = cb.read();
    ASSERT_GT(m.size(), relay_wire::header_size);
    EXPECT_EQ(m[0], std::uint8_t(relay_wire::Kind::recv));
    EXPECT_EQ(relay_wire::peer_of(m), a->id()) << "addressed by its sender";
    std::vector<std::string> got;
    ASSERT_TRUE(relay_wire::for_each_datagram(m, [&](auto d) { got.emplace_back(d.begin(), d.end()); }));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));

    // A malformed message is dropped, not forwarded; the next good one passes.
    base::Bytes bad{std::uint8_t(relay_wire::Kind::send)};
    bad.insert(bad.end(), b->id().bytes().begin(), b->id().bytes().end());
    bad.insert(bad.end(), {0xff, 0xff, 1});
    ca.write(bad);
    relay_wire::Batch ok(relay_wire::Kind::send, b->id());
    ASSERT_TRUE(ok.add(base::as_bytes("three")));
    ca.write(ok.take());
    got.clear();
    ASSERT_TRUE(relay_wire::for_each_datagram(cb.read(), [&](auto d) { got.emplace_back(d.begin(), d.end()); }));
    EXPECT_EQ(got, std::vector<std::string>{"three"});
}

TEST(RelayWire, ObservedAddressRoundTripsAndRefusesMalformedMessages) {
    using relay_wire::Observed;
    for (auto [text, port] : {std::pair{"198.18.1.2", 40000}, {"2001:db8::7", 1}, {"0.0.0.0", 65535}}) {
        auto m = relay_wire::make_observed({asio::ip::make_address(text), static_cast<std::uint16_t>(port)});
        auto back = relay_wire::parse_observed(m);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->ip, asio::ip::make_address(text));
        EXPECT_EQ(back->port, port);
    }
    // A dual-stack listener sees IPv4 clients as mapped addresses; they travel as IPv4.
    auto mapped = relay_wire::make_observed({asio::ip::make_address("::ffff:10.0.0.1"), 5});
    EXPECT_EQ(mapped.size(), 1u + 4 + 2);
    EXPECT_EQ(relay_wire::parse_observed(mapped)->ip, asio::ip::make_address("10.0.0.1"));
    auto good = relay_wire::make_observed({asio::ip::make_address("10.0.0.1"), 5});
    auto wrong_kind = good;
    wrong_kind[0] = std::uint8_t(relay_wire::Kind::ready);
    for (const auto& bad : {base::Bytes{}, base::Bytes(good.begin(), good.end() - 1), wrong_kind,
                            base::Bytes(1 + 8 + 2, std::uint8_t(relay_wire::Kind::observed))})
        EXPECT_FALSE(relay_wire::parse_observed(bad));
}

namespace {

// A self-signed certificate for 127.0.0.1 in a folder of its own.
struct TestCert {
    std::filesystem::path dir, cert, key;

    TestCert() {
        char tmpl[] = "/tmp/qm-relay-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        EVP_PKEY* pkey = EVP_EC_gen("P-256");
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test relay"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        }
        X509_sign(x, pkey, EVP_sha256());
        FILE* f = fopen(cert.c_str(), "w");
        PEM_write_X509(f, x);
        fclose(f);
        f = fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        X509_free(x);
        EVP_PKEY_free(pkey);
    }
    ~TestCert() { std::filesystem::remove_all(dir); }
};

}  // namespace

TEST(RelayTls, HttpsRelayIsUsedOnlyWhenItsCertificateChecksOut) {
    TestCert tls;
    relay::RelayServerOptions ro;
    ro.address = "127.0.0.1";
    ro.tls_cert_file = tls.cert;
    ro.tls_key_file = tls.key;
    auto server = relay::RelayServer::start(ro);
    ASSERT_TRUE(server) << server.error().chain();
    auto url = fmt::format("https://127.0.0.1:{}", (*server)->port());

    auto trusting = [&](std::vector<std::string> alpns, std::string relay) {
        auto o = options(std::move(alpns), {std::move(relay)});
        o.relay_ca_file = tls.cert;
        return o;
    };
    auto host = bind(trusting({kAlpn}, url));
    ASSERT_TRUE(base::block_on(host.online(3s)));
    auto guest = bind(trusting({}, url));
    EXPECT_EQ(ping_pong(host, guest, {host.id(), url, {}}, true), "ok");

    // Not trusted, or trusted but for another name: never online.
    auto stranger = bind(options({kAlpn}, {url}));
    auto misnamed = bind(trusting({kAlpn}, fmt::format("https://localhost:{}", (*server)->port())));
    EXPECT_FALSE(base::block_on(stranger.online(700ms)));
    EXPECT_FALSE(base::block_on(misnamed.online(100ms)));
    EXPECT_EQ((*server)->client_count(), 2u);
    // Their relay sessions end with the close, not at some later point.
    for (auto* ep : {&host, &guest, &stranger, &misnamed}) base::block_on(ep->close());
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while ((*server)->client_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ((*server)->client_count(), 0u);
}

TEST(RelayProgram, ListensWhereToldAndServesEndpoints) {
    RelayProcess relay(QM_RELAY_PROGRAM);
    EXPECT_TRUE(std::regex_search(relay.listening, std::regex(R"(listening on 127\.0\.0\.1 port \d+)")))
        << relay.listening;
    const auto url = fmt::format("http://127.0.0.1:{}", relay.port);
    {
        auto host = bind(options({kAlpn}, {url}));
        EXPECT_TRUE(base::block_on(host.online(3s)));
        auto guest = bind(options({}));
        EXPECT_EQ(ping_pong(host, guest, {host.id(), url, {}}, true), "ok");
    }
    const int status = relay.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string rest = relay.limits + relay.rest_of_log();
    EXPECT_NE(rest.find("stopped"), std::string::npos) << rest;
    // The log never carries a key or a signature, only short ids.
    EXPECT_EQ(std::regex_search(rest, std::regex("[0-9a-f]{64}")), false) << rest;
}

TEST(RelayProgram, RejectsBadArguments) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"127.0.0.1"}, {"127.0.0.1", "70000"}, {"not-an-address", "0"},
          {"127.0.0.1", "0", "--max-clients", "0"}, {"127.0.0.1", "0", "--max-clients-per-address", "many"},
          {"127.0.0.1", "0", "--max-clients-per-address", "8x"}, {"127.0.0.1", "0", "--max-clients"}}) {
        std::string cmd = QM_RELAY_PROGRAM;
        for (auto& a : args) cmd += " '" + a + "'";
        cmd += " >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0) << cmd;
    }
}

namespace {

base::Bytes join_relay(RawClient& c, const p2p::Identity& id) {
    auto ch = c.read();
    c.write(relay_wire::make_auth(id.id(), id.sign(relay_wire::signed_payload(std::span(ch).subspan(1))).value()));
    auto first = c.read();
    return relay_wire::parse_observed(first) ? c.read() : first;
}

// "ready", or why the relay closed the connection.
std::string try_join(RawClient& c, const p2p::Identity& id) {
    try {
        auto m = join_relay(c, id);
        return m == base::Bytes{std::uint8_t(relay_wire::Kind::ready)} ? "ready" : "unexpected message";
    } catch (const boost::system::system_error&) {
        return std::string(c.ws.reason().reason.data(), c.ws.reason().reason.size());
    }
}

// True once `done()` holds, polling until the deadline.
template <class Fn>
bool eventually(Fn done, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TEST(RelayFloods, IdleConnectionsBeyondTheLimitsLeaveRoomForARealLogin) {
    struct Case {
        const char* name;
        std::size_t max_pending, per_address;
    } cases[] = {{"all pending", 16, 32}, {"pending from one address", 512, 8}};
    for (auto& c : cases) {
        relay::RelayServerOptions o;
        o.max_pending = c.max_pending;
        o.max_pending_per_address = c.per_address;
        auto [server, url] = start_local_relay(o).value();
        // Connections that never say a word, more than either limit.
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
        for (int i = 0; i < 64; ++i) {
            idle.push_back(std::make_unique<asio::ip::tcp::socket>(base::runtime()));
            idle.back()->connect({asio::ip::make_address("127.0.0.1"), server->port()});
        }
        auto ep = bind(options({kAlpn}, {url}));
        EXPECT_TRUE(base::block_on(ep.online(3s))) << c.name;
        EXPECT_EQ(server->client_count(), 1u) << c.name;
        // The oldest made room: closed by the relay, not left waiting.
        auto closed = [&] {
            std::size_t n = 0;
            for (auto& sock : idle) {
                sock->non_blocking(true);
                std::uint8_t b;
                boost::system::error_code ec;
                sock->read_some(asio::buffer(&b, 1), ec);
                if (ec && ec != asio::error::would_block) ++n;
            }
            return n;
        };
        std::size_t limit = std::min(c.max_pending, c.per_address);
        EXPECT_TRUE(eventually([&] { return closed() >= idle.size() - limit; }, 2s)) << c.name << ": " << closed();
    }
}

TEST(RelayFloods, ReceiversThatNeverReadStayWithinTheQueueBudgetAndAreDropped) {
    RelayProcess relay(QM_RELAY_PROGRAM);
    constexpr int receivers = 100;
    std::vector<std::unique_ptr<RawClient>> rx;
    std::vector<std::shared_ptr<p2p::Identity>> ids;
    for (int i = 0; i < receivers; ++i) {
        ids.push_back(p2p::Identity::generate().value());
        rx.push_back(std::make_unique<RawClient>(relay.port, 32 << 10));
        ASSERT_EQ(join_relay(*rx.back(), *ids.back()), base::Bytes{std::uint8_t(relay_wire::Kind::ready)});
    }
    const std::size_t baseline = relay.rss_bytes();
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> peak{baseline};
    std::thread sampler([&] {
        while (flooding) {
            peak = std::max(peak.load(), relay.rss_bytes());
            std::this_thread::sleep_for(20ms);
        }
    });
    // Four senders offer each receiver 4 MB (400 MB in all) in 60 kB
    // messages; the queues of all receivers together hold at most 64 MB.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            auto me = p2p::Identity::generate().value();
            RawClient tx(relay.port);
            join_relay(tx, *me);
            base::Bytes datagram(2000, static_cast<std::uint8_t>(t));
            for (int round = 0; round < 17; ++round) {
                for (int r = 0; r < receivers; ++r) {
                    relay_wire::Batch b(relay_wire::Kind::send, ids[static_cast<std::size_t>(r)]->id());
                    for (int k = 0; k < 30; ++k) b.add(datagram);
                    tx.write(b.take());
                }
            }
        });
    }
    for (auto& s : senders) s.join();
    // The receivers keep sending now and then, so they are not idle; they
    // still take nothing.
    auto t0 = std::chrono::steady_clock::now();
    relay_wire::Batch ping(relay_wire::Kind::send, ids[0]->id());
    ping.add(base::as_bytes("x"));
    auto ping_msg = ping.take();
    bool all_dropped = false;
    while (std::chrono::steady_clock::now() - t0 < 9s) {
        for (auto& r : rx) {
            boost::system::error_code ec;
            r->ws.write(asio::buffer(ping_msg), ec);
        }
        if (relay.dropped >= receivers) {
            all_dropped = true;
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    flooding = false;
    sampler.join();
    EXPECT_LT(peak.load(), baseline + (64u << 20) + (32u << 20))
        << "baseline " << (baseline >> 20) << " MiB, peak " << (peak.load() >> 20) << " MiB";
    EXPECT_TRUE(all_dropped) << relay.dropped << " of " << receivers << " dropped";
}

TEST(RelayDialing, FailedConnectsThroughManyRelaysLeaveNoneDialled) {
    std::vector<std::shared_ptr<relay::RelayServer>> relays;
    for (int i = 0; i < 4; ++i) {
        relay::RelayServerOptions o;
        o.address = "127.0.0.1";
        relays.push_back(relay::RelayServer::start(o).value());
    }
    auto go = options({});
    go.connect_timeout = 600ms;
    auto guest = bind(go);
    std::atomic<bool> connecting{true};
    std::atomic<std::size_t> seen{0};
    std::thread watch([&] {
        while (connecting) {
            std::size_t n = 0;
            for (auto& r : relays) n += r->client_count();
            seen = std::max(seen.load(), n);
            std::this_thread::sleep_for(10ms);
        }
    });
    // Nobody is there: each connect goes through its relay and fails.
    std::vector<std::future<bool>> tries;
    for (auto& r : relays) {
        p2p::EndpointAddr to;
        to.id = p2p::Identity::generate().value()->id();
        to.relay_url = fmt::format("http://127.0.0.1:{}", r->port());
        tries.push_back(spawn([](Endpoint ep, p2p::EndpointAddr a) -> asio::awaitable<bool> {
            co_return static_cast<bool>(co_await ep.connect(a, kAlpn));
        }(guest, to)));
    }
    for (auto& t : tries) EXPECT_FALSE(t.get());
    connecting = false;
    watch.join();
    EXPECT_EQ(seen.load(), relays.size()) << "each relay was dialled";
    EXPECT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (auto& r : relays) n += r->client_count();
        return n == 0;
    }, 2s));
    EXPECT_FALSE(guest.is_closed());
}

TEST(RelayLimits, AnAddressAtItsLimitOfClientsLeavesRoomForOthers) {
    // An IPv4 listener, and an IPv6 one that sees its IPv4 clients as mapped
    // addresses: each still counts as an address of its own.
    for (const char* listen : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(listen);
        relay::RelayServerOptions o;
        o.address = listen;
        o.max_clients = 12;
        o.max_clients_per_address = 8;
        auto server = relay::RelayServer::start(o).value();
        EXPECT_EQ(server->client_limit(), 12u);
        std::vector<std::unique_ptr<RawClient>> a, b;
        std::vector<std::shared_ptr<p2p::Identity>> a_ids;
        auto join = [&](std::vector<std::unique_ptr<RawClient>>& into, unsigned from,
                        std::shared_ptr<p2p::Identity> id = nullptr) {
            if (!id) id = p2p::Identity::generate().value();
            into.push_back(std::make_unique<RawClient>(server->port(), 0, loopback_address(from)));
            return try_join(*into.back(), *id);
        };
        for (int i = 0; i < 8; ++i) {
            a_ids.push_back(p2p::Identity::generate().value());
            ASSERT_EQ(join(a, 0, a_ids.back()), "ready") << i;
        }
        EXPECT_EQ(join(a, 0), "too many clients from this address");
        // Another address gets in, up to the limit of all.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(join(b, 1), "ready") << i;
        EXPECT_EQ(join(b, 2), "relay full");
        EXPECT_EQ(server->client_count(), 12u);
        // A key that logs in again from its address takes its own slot.
        EXPECT_EQ(join(a, 0, a_ids[0]), "ready");
        EXPECT_EQ(a[0]->try_read(), base::Bytes{}) << "the older session ends";
        EXPECT_EQ(server->client_count(), 12u);
        // One that leaves frees a slot of its address.
        a[1]->ws.close(websocket::close_code::normal);
        ASSERT_TRUE(eventually([&] { return server->client_count() == 11; }, 2s));
        EXPECT_EQ(join(a, 0), "ready");
    }
}

TEST(RelayFloods, SlowLoginsGetThroughAFloodOfConnectionsThatNeverLogIn) {
    const std::size_t fds = raise_descriptor_limit();
    struct Case {
        const char* name;
        std::string_view says;
        unsigned homes;  // the logins come from this many addresses
    } cases[] = {
        {"silent connections, ten logins from one household", "", 1},
        // These hold challenges: the slots of the login exchange are shared
        // by address.
        {"connections that take the challenge, logins from ten addresses", upgrade_request, 10},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay::RelayServerOptions o;  // the program's own limits
        auto [server, url] = start_local_relay(o).value();
        // Four threads from 64 addresses, each holding four times its share
        // of the pending slots: most of them the relay has to push out itself.
        ConnectFlood flood(server->port(), 64, 4, std::min<std::size_t>(o.max_pending, fds / 16), c.says);
        ASSERT_TRUE(eventually([&] { return flood.made() >= 2 * o.max_pending; }, 10s)) << flood.made();
        // Ten logins, one every 30 ms, each 300 ms over its challenge as over
        // a long round trip.
        const auto before = flood.made();
        std::vector<std::future<std::string>> logins;
        for (unsigned i = 0; i < 10; ++i) {
            logins.push_back(spawn(slow_login(server->port(), loopback_address(64 + i % c.homes), 300ms, 10s)));
            std::this_thread::sleep_for(30ms);
        }
        std::size_t in = 0;
        std::string failed;
        for (auto& l : logins) {
            auto r = l.get();
            if (r == "ready") ++in;
            else failed += r + "; ";
        }
        const auto during = flood.made() - before;
        flood.stop();
        EXPECT_EQ(in, 10u) << failed << during << " flood connections meanwhile";
        // Meanwhile the flood went through the pending slots many times over.
        EXPECT_GT(during, 2 * o.max_pending);
    }
}

TEST(RelayProgram, TakesAsManyClientsAsItsDescriptorsAllowAndRefusesTheRest) {
    RelayProcess relay(QM_RELAY_PROGRAM, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(relay.limits, m, std::regex(R"(up to (\d+) clients, 256 from one address)"))) << relay.limits;
    const auto limit = std::stoul(m[1].str());
    EXPECT_GT(limit, 50u);
    EXPECT_LT(limit, 200u - 64u);
    std::vector<std::unique_ptr<RawClient>> in;
    for (std::size_t i = 0; i < limit; ++i) {
        in.push_back(std::make_unique<RawClient>(relay.port, 0, loopback_address(static_cast<unsigned>(i % 8))));
        ASSERT_EQ(try_join(*in.back(), *p2p::Identity::generate().value()), "ready") << i;
    }
    RawClient late(relay.port);
    EXPECT_EQ(try_join(late, *p2p::Identity::generate().value()), "relay full");
}
