// A connection made through a relay on loopback moves to the direct path its
// two endpoints find, while data flows, and the application sees only the
// is_relayed flag change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/relay/relay_server.hpp"
#include "p2p/tests/support.hpp"

using namespace p2ptest;
using namespace boost::asio::experimental::awaitable_operators;
using p2p::Endpoint;
namespace relay = quillmere::p2p::relay;

namespace {

constexpr std::size_t chunk = 64 * 1024;

std::uint8_t pattern(std::uint64_t seed, std::size_t i) { return std::uint8_t((i * 131) ^ (i >> 11) ^ seed); }

struct Flags {
    std::atomic<bool> started_relayed{false};
    std::atomic<bool> saw_direct{false};
};

// Writes chunk after chunk until the connection has been direct for a while
// (or a bound), then finishes; returns the bytes written.
asio::awaitable<std::size_t> write_until_moved(p2p::Connection conn, p2p::SendStream tx, std::uint64_t seed,
                                               Flags* flags) {
    std::size_t total = 0, after = 0;
    auto until = std::chrono::steady_clock::now() + 8s;
    base::Bytes buf(chunk);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (after < 32 && std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < chunk; ++i) buf[i] = pattern(seed, total + i);
        if (!co_await tx.write_all(buf)) co_return 0;
        total += chunk;
        if (!conn.is_relayed()) {
            flags->saw_direct = true;
            ++after;
        }
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (!co_await tx.finish()) co_return 0;
    co_return total;
}

// Reads to the end of stream; the byte count, or 0 on any difference.
asio::awaitable<std::size_t> read_to_end(p2p::RecvStream rx, std::uint64_t seed) {
    std::size_t total = 0;
    for (;;) {
        auto got = co_await rx.read_exact(1);
        if (!got) co_return 0;
        if (!*got) co_return total;
        if ((**got)[0] != pattern(seed, total)) co_return 0;
        ++total;
        auto more = co_await rx.read_exact(chunk - 1);
        if (!more || !*more) co_return 0;
        for (std::size_t i = 0; i < chunk - 1; ++i)
            if ((**more)[i] != pattern(seed, total + i)) co_return 0;
        total += chunk - 1;
    }
}

struct DirectPathFixture : ::testing::Test {
    std::shared_ptr<relay::RelayServer> server;
    std::string url;
    void SetUp() override {
        auto r = start_local_relay();
        ASSERT_TRUE(r) << r.error().chain();
        server = r->server;
        url = r->url;
    }
};

TEST_F(DirectPathFixture, RelayedConnectionMovesToTheDirectPathMidTransferLosingNothing) {
    auto host = bind(options({kAlpn}, {url}));
    auto guest = bind(options({}, {url}));
    ASSERT_TRUE(base::block_on(host.online(3s)));
    ASSERT_TRUE(base::block_on(guest.online(3s)));
    // Only the relay: the guest knows no direct address of the host.
    p2p::EndpointAddr to{host.id(), url, {}};
    auto accepted = spawn(accept_one(host));
    auto conn = base::block_on(guest.connect(to, kAlpn));
    ASSERT_TRUE(conn) << conn.error().chain();
    EXPECT_TRUE(conn->is_relayed());
    auto hconn = accepted.get();
    ASSERT_TRUE(hconn) << hconn.error().chain();

    Flags guest_flags, host_flags;
    auto host_side = spawn([](p2p::Connection c, Flags* f) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        auto bi = co_await c.accept_bi();
        if (!bi) co_return std::pair<std::size_t, std::size_t>{};
        auto [sent, got] = co_await (write_until_moved(c, bi->first, 2, f) && read_to_end(bi->second, 1));
        co_return std::pair{sent, got};
    }(*hconn, &host_flags));
    auto guest_side = base::block_on([](p2p::Connection c, Flags* f) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        auto bi = co_await c.open_bi();
        if (!bi) co_return std::pair<std::size_t, std::size_t>{};
        auto [sent, got] = co_await (write_until_moved(c, bi->first, 1, f) && read_to_end(bi->second, 2));
        co_return std::pair{sent, got};
    }(*conn, &guest_flags));
    ASSERT_EQ(host_side.wait_for(10s), std::future_status::ready);
    auto host_result = host_side.get();

    EXPECT_TRUE(guest_flags.saw_direct);
    EXPECT_TRUE(host_flags.saw_direct);
    EXPECT_FALSE(conn->is_relayed());
    EXPECT_FALSE(hconn->is_relayed());
    // Every byte each way, in order, across the move.
    EXPECT_GT(guest_side.first, 0u);
    EXPECT_EQ(host_result.second, guest_side.first);
    EXPECT_GT(host_result.first, 0u);
    EXPECT_EQ(guest_side.second, host_result.first);
}

TEST_F(DirectPathFixture, WithHolePunchingOffOnEitherSideTheConnectionStaysRelayed) {
    for (bool host_punches : {false, true}) {
        SCOPED_TRACE(host_punches ? "guest off" : "host off");
        auto ho = options({kAlpn}, {url});
        ho.hole_punching = host_punches;
        auto go = options({}, {url});
        go.hole_punching = !host_punches;
        auto host = bind(ho);
        auto guest = bind(go);
        ASSERT_TRUE(base::block_on(host.online(3s)));
        auto accepted = spawn(accept_one(host));
        auto conn = base::block_on(guest.connect({host.id(), url, {}}, kAlpn));
        ASSERT_TRUE(conn) << conn.error().chain();
        ASSERT_TRUE(accepted.get());
        // Longer than a move takes on loopback.
        std::this_thread::sleep_for(600ms);
        EXPECT_TRUE(conn->is_relayed());
    }
}

// One message each way on a stream the guest opens; "ok" or what failed.
asio::awaitable<std::string> exchange(p2p::Connection guest, p2p::Connection host) {
    auto gbi = co_await guest.open_bi();
    if (!gbi) co_return "open_bi: " + gbi.error().chain();
    if (!co_await gbi->first.write_all(bytes("ping"))) co_return "guest write";
    auto hbi = co_await host.accept_bi();
    if (!hbi) co_return "accept_bi: " + hbi.error().chain();
    auto got = co_await hbi->second.read_exact(4);
    if (!got || !*got || text(**got) != "ping") co_return "host read";
    if (!co_await hbi->first.write_all(bytes("pong"))) co_return "host write";
    got = co_await gbi->second.read_exact(4);
    if (!got || !*got || text(**got) != "pong") co_return "guest read";
    co_return "ok";
}

// Removing the relay a connection was made on ends it only while the
// connection still runs through that relay.
TEST_F(DirectPathFixture, RemovingTheStartingRelayEndsOnlyConnectionsStillOnIt) {
    for (bool punching : {true, false}) {
        SCOPED_TRACE(punching ? "moved to the direct path" : "still relayed");
        auto ho = options({kAlpn}, {url});
        auto go = options({}, {url});
        ho.hole_punching = go.hole_punching = punching;
        auto host = bind(ho);
        auto guest = bind(go);
        ASSERT_TRUE(base::block_on(host.online(3s)));
        ASSERT_TRUE(base::block_on(guest.online(3s)));
        auto accepted = spawn(accept_one(host));
        auto conn = base::block_on(guest.connect({host.id(), url, {}}, kAlpn));
        ASSERT_TRUE(conn) << conn.error().chain();
        auto hconn = accepted.get();
        ASSERT_TRUE(hconn) << hconn.error().chain();
        ASSERT_TRUE(conn->is_relayed());
        if (punching) {
            for (auto until = std::chrono::steady_clock::now() + 5s;
                 (conn->is_relayed() || hconn->is_relayed()) && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(5ms);
            ASSERT_FALSE(conn->is_relayed());
            ASSERT_FALSE(hconn->is_relayed());
        }
        base::block_on(guest.remove_relay(url));
        base::block_on(host.remove_relay(url));
        EXPECT_TRUE(guest.addr().relay_urls.empty());
        auto result = base::block_on(exchange(*conn, *hconn));
        if (punching) {
            EXPECT_EQ(result, "ok");
        } else {
            EXPECT_NE(result, "ok");
        }
    }
}

}  // namespace
