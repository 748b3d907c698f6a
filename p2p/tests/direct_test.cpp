// Two endpoints in one process talking over loopback UDP.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/core.hpp"
#include "p2p/tests/support.hpp"

using namespace p2ptest;
using namespace boost::asio::experimental::awaitable_operators;
using p2p::Connection;
using p2p::Endpoint;

namespace {

// Writes a 4-byte length and the payload, like the room's framing.
asio::awaitable<base::Status> send_frame(p2p::SendStream& tx, std::string_view payload) {
    std::uint8_t len[4] = {std::uint8_t(payload.size() >> 24), std::uint8_t(payload.size() >> 16),
                           std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size())};
    if (auto st = co_await tx.write_all(len); !st) co_return st;
    co_return co_await tx.write_all(base::as_bytes(payload));
}

// A frame, or nullopt at a clean end of stream.
asio::awaitable<base::Result<std::optional<std::string>>> recv_frame(p2p::RecvStream& rx) {
    auto len = co_await rx.read_exact(4);
    if (!len) co_return std::unexpected(len.error());
    if (!*len) co_return std::optional<std::string>();
    auto& l = **len;
    std::size_t n = (std::size_t(l[0]) << 24) | (std::size_t(l[1]) << 16) | (std::size_t(l[2]) << 8) | l[3];
    auto body = co_await rx.read_exact(n);
    if (!body) co_return std::unexpected(body.error());
    if (!*body) co_return base::fail("stream ended inside a frame");
    co_return std::optional<std::string>(text(**body));
}

}  // namespace

TEST(Endpoint, BindGivesFreshIdentityAndAddresses) {
    auto a = bind(options({kAlpn}));
    auto b = bind(options({}));
    EXPECT_NE(a.id(), b.id());
    auto hex = a.id().to_string();
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(p2p::EndpointId::parse(hex).value(), a.id());

    auto socks = a.bound_sockets();
    ASSERT_FALSE(socks.empty());
    EXPECT_TRUE(socks[0].address().is_v4());
    for (auto& s : socks) EXPECT_NE(s.port(), 0);
    auto addr = a.addr();
    EXPECT_TRUE(addr.relay_urls.empty());
    auto has = [&](const p2p::SocketAddr& want) {
        return std::find(addr.direct_addrs.begin(), addr.direct_addrs.end(), want) != addr.direct_addrs.end();
    };
    EXPECT_TRUE(has({asio::ip::make_address("127.0.0.1"), socks[0].port()}));
    EXPECT_EQ(addr.direct_addrs, a.addr().direct_addrs) << "order must be stable";
    // Without relays the endpoint is reachable as soon as it is bound.
    EXPECT_TRUE(base::block_on(a.online(0ms)));
}

TEST(Endpoint, ConnectsExchangesFramesAndSeesEndOfStream) {
    auto host = bind(options({kAlpn}));
    auto guest = bind(options({}));
    const std::string big(5 << 20, 'x');  // beyond every window and buffer

    auto host_side = spawn([](Endpoint ep, p2p::EndpointId guest_id, std::string payload) -> asio::awaitable<std::string> {
        auto conn = co_await accept_one(ep);
        if (!conn) co_return "accept: " + conn.error().chain();
        if (conn->remote_id() != guest_id) co_return "wrong remote id";
        if (conn->alpn() != kAlpn) co_return "wrong alpn";
        auto bi = co_await conn->open_bi();
        if (!bi) co_return "open_bi: " + bi.error().chain();
        auto& [tx, rx] = *bi;
        if (!co_await send_frame(tx, "challenge")) co_return "write";
        auto req = co_await recv_frame(rx);
        if (!req || !*req || **req != "join") co_return "bad join";
        if (!co_await send_frame(tx, payload)) co_return "write big";
        if (!co_await tx.finish()) co_return "finish";
        auto end = co_await recv_frame(rx);
        if (!end || *end) co_return "expected end of stream";
        co_return "ok";
    }(host, guest.id(), big));

    auto guest_result = base::block_on([](Endpoint ep, p2p::EndpointAddr to, std::string expected) -> asio::awaitable<std::string> {
        auto conn = co_await ep.connect(to, kAlpn);
        if (!conn) co_return "connect: " + conn.error().chain();
        if (conn->remote_id() != to.id) co_return "wrong remote id";
        if (conn->is_relayed()) co_return "should be direct";
        auto bi = co_await conn->accept_bi();
        if (!bi) co_return "accept_bi: " + bi.error().chain();
        auto& [tx, rx] = *bi;
        auto ch = co_await recv_frame(rx);
        if (!ch || !*ch || **ch != "challenge") co_return "bad challenge";
        if (!co_await send_frame(tx, "join")) co_return "write";
        auto got = co_await recv_frame(rx);
        if (!got || !*got || **got != expected) co_return "big frame damaged";
        auto end = co_await rx.read_exact(4);
        if (!end || *end) co_return "expected end of stream";
        if (!co_await tx.finish()) co_return "finish";
        // The stream stays ended for later reads too.
        auto again = co_await rx.read_exact(1);
        if (!again || *again) co_return "expected end of stream again";
        co_return "ok";
    }(guest, loopback(host), big));
    EXPECT_EQ(guest_result, "ok");
    EXPECT_EQ(host_side.get(), "ok");
}

TEST(Endpoint, RefusesWrongIdAndAlpnMismatch) {
    auto host = bind(options({kAlpn}));
    auto guest_ep = bind(options({}));
    auto stranger = bind(options({}));
    struct Case {
        const char* name;
        p2p::EndpointAddr to;
        std::string alpn;
        const char* cause;
    } cases[] = {
        {"wrong id", [&] { auto a = loopback(host); a.id = guest_ep.id(); return a; }(), kAlpn, "not the expected endpoint"},
        {"wrong alpn", loopback(host), "other/1", "refused"},
        {"no alpn", loopback(host), "", "refused"},
        {"guest accepts nothing", loopback(guest_ep), kAlpn, "refused"},
    };
    for (auto& c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = base::block_on(stranger.connect(c.to, c.alpn));
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().chain().find(c.cause), std::string::npos) << c.name << ": " << r.error().chain();
        // A refusal is answered, not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name;
    }
    // None of the refused attempts reaches the host as a connection: the next
    // good one is the first handshake that completes there.
    auto accepted = spawn(accept_one(host));
    auto good = base::block_on(guest_ep.connect(loopback(host), kAlpn));
    ASSERT_TRUE(good) << good.error().chain();
    auto hconn = accepted.get();
    ASSERT_TRUE(hconn) << hconn.error().chain();
    EXPECT_EQ(hconn->remote_id(), guest_ep.id());
}

TEST(Endpoint, CapsIncomingConnectionsThatWaitForAccept) {
    auto o = options({kAlpn});
    o.max_pending_incoming = 2;
    auto host = bind(o);
    auto go = options({});
    go.connect_timeout = 700ms;
    auto guest = bind(go);
    auto to = loopback4(host);
    // The host accepts none of them: two fit, the third is not answered.
    auto a = base::block_on(guest.connect(to, kAlpn));
    ASSERT_TRUE(a) << a.error().chain();
    auto b = base::block_on(guest.connect(to, kAlpn));
    ASSERT_TRUE(b) << b.error().chain();
    auto c = base::block_on(guest.connect(to, kAlpn));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().chain().find("timed out"), std::string::npos) << c.error().chain();
    // Taking one off the queue frees its place.
    auto in = base::block_on(host.accept());
    ASSERT_TRUE(in);
    auto first = base::block_on(in->handshake());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->remote_id(), guest.id());
    auto d = base::block_on(guest.connect(to, kAlpn));
    EXPECT_TRUE(d) << d.error().chain();
}

TEST(Endpoint, CloseEndsThePeersReads) {
    auto host = bind(options({kAlpn}));
    auto guest = bind(options({}));
    auto accepted = spawn(accept_one(host));
    auto conn = base::block_on(guest.connect(loopback(host), kAlpn));
    ASSERT_TRUE(conn) << conn.error().chain();
    auto hconn = accepted.get();
    ASSERT_TRUE(hconn);
    auto bi = base::block_on(hconn->open_bi());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(base::block_on(bi->first.write_all(bytes("hi"))));
    auto gbi = base::block_on(conn->accept_bi());
    ASSERT_TRUE(gbi);
    auto hi = base::block_on(gbi->second.read_exact(2));
    ASSERT_TRUE(hi && *hi);

    auto pending = spawn(gbi->second.read_exact(1));
    EXPECT_FALSE(host.is_closed());
    base::block_on(host.close());
    EXPECT_TRUE(host.is_closed());
    auto r = pending.get();
    EXPECT_FALSE(r) << "a closed peer is an error, not a clean end";
    EXPECT_FALSE(base::block_on(host.accept()));
    EXPECT_FALSE(base::block_on(bi->first.write_all(bytes("late"))));
    EXPECT_TRUE(host.addr().direct_addrs.empty());
    EXPECT_FALSE(base::block_on(host.connect(loopback(guest), kAlpn)));
}

TEST(Endpoint, RefusalWrittenAndReleasedArrivesWhole) {
    auto host = bind(options({kAlpn}));
    auto guest = bind(options({}));
    const std::string refusal(300000, 'r');
    auto host_side = spawn([](Endpoint ep, std::string text) -> asio::awaitable<bool> {
        auto conn = co_await accept_one(ep);
        if (!conn) co_return false;
        auto bi = co_await conn->open_bi();
        if (!bi) co_return false;
        if (!co_await bi->first.write_all(base::as_bytes(text))) co_return false;
        co_return bool(co_await bi->first.finish());
        // Connection and stream handles are released here.
    }(host, refusal));
    auto conn = base::block_on(guest.connect(loopback(host), kAlpn));
    ASSERT_TRUE(conn) << conn.error().chain();
    ASSERT_TRUE(host_side.get());
    auto bi = base::block_on(conn->accept_bi());
    ASSERT_TRUE(bi);
    auto got = base::block_on(bi->second.read_exact(refusal.size()));
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_TRUE(*got);
    EXPECT_EQ(text(**got), refusal);
    auto end = base::block_on(bi->second.read_exact(1));
    ASSERT_TRUE(end) << end.error().chain();
    EXPECT_FALSE(*end);
}

TEST(Endpoint, EndInsideAReadIsEndOfStream) {
    auto host = bind(options({kAlpn}));
    auto guest = bind(options({}));
    auto accepted = spawn(accept_one(host));
    auto conn = base::block_on(guest.connect(loopback(host), kAlpn));
    ASSERT_TRUE(conn);
    auto hconn = accepted.get();
    ASSERT_TRUE(hconn);
    auto bi = base::block_on(hconn->open_bi());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(base::block_on(bi->first.write_all(bytes("abc"))));
    ASSERT_TRUE(base::block_on(bi->first.finish()));
    EXPECT_FALSE(base::block_on(bi->first.write_all(bytes("more"))));
    auto gbi = base::block_on(conn->accept_bi());
    ASSERT_TRUE(gbi);
    auto r = base::block_on(gbi->second.read_exact(4));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

// The writer runs on another runtime thread than the endpoint: small writes
// are queued for the endpoint's thread, large ones and those beyond the send
// buffer go there themselves. Bytes must still arrive in the order written.
TEST(Endpoint, WritesFromAnotherThreadArriveInOrder) {
    ASSERT_GE(base::runtime_threads(), 2u);
    auto on = [](unsigned thread, auto task) {
        return asio::co_spawn(base::runtime_executor(thread), std::move(task), asio::use_future).get();
    };
    auto host = on(0, p2p::Endpoint::bind(options({kAlpn}))).value();
    auto guest = on(0, p2p::Endpoint::bind(options({}))).value();

    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < 6000; ++i) {
        // Mostly small pieces, every 500th one large: 6 MB in all, past the send buffer.
        std::size_t n = i % 500 == 499 ? 100 * 1024 : (i * 37) % 1999 + 1;
        std::vector<std::uint8_t> w(n);
        for (std::size_t k = 0; k < n; ++k) w[k] = static_cast<std::uint8_t>(i * 131 + k);
        expected.insert(expected.end(), w.begin(), w.end());
        writes.push_back(std::move(w));
    }

    auto received = spawn([](Endpoint ep, p2p::EndpointAddr to, std::size_t total) -> asio::awaitable<std::string> {
        auto conn = co_await ep.connect(to, kAlpn);
        if (!conn) co_return "connect: " + conn.error().chain();
        auto bi = co_await conn->accept_bi();
        if (!bi) co_return "accept_bi: " + bi.error().chain();
        auto all = co_await bi->second.read_exact(total);
        if (!all || !*all) co_return "short read";
        auto end = co_await bi->second.read_exact(1);
        if (!end || *end) co_return "expected end of stream";
        co_return text(**all);
    }(guest, loopback4(host), expected.size()));

    auto conn = on(0, accept_one(host)).value();
    auto stream = on(0, conn.open_bi()).value().first;
    // Every seventh piece from the endpoint's own thread, which writes
    // straight into the stream: what was queued from thread 1 goes first.
    auto result = on(1, [](p2p::SendStream tx, const std::vector<std::vector<std::uint8_t>>& pieces) -> asio::awaitable<std::string> {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            bool own = i % 7 == 6;
            if (own) co_await asio::post(asio::bind_executor(base::runtime_executor(0), asio::use_awaitable));
            if (!co_await tx.write_all(pieces[i])) co_return "write failed";
            if (own) co_await asio::post(asio::bind_executor(base::runtime_executor(1), asio::use_awaitable));
        }
        if (!co_await tx.finish()) co_return "finish failed";
        if (co_await tx.write_all(bytes("late"))) co_return "write after finish accepted";
        co_return "ok";
    }(stream, writes));
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(received.get() == text(expected)) << "bytes lost, doubled or out of order";
}

namespace {

asio::awaitable<bool> send_all(p2p::SendStream tx, const std::vector<std::uint8_t>& data) {
    co_return co_await tx.write_all(data) && co_await tx.finish();
}

asio::awaitable<bool> recv_all(p2p::RecvStream rx, std::size_t n) {
    auto got = co_await rx.read_exact(n);
    if (!got || !*got) co_return false;
    auto end = co_await rx.read_exact(1);
    co_return end && !*end;
}

// Writes `data` and finishes while reading as many bytes and the end from the
// peer: both ways at once on the stream this side opens or accepts.
asio::awaitable<std::string> exchange(Connection conn, bool opens, const std::vector<std::uint8_t>& data) {
    base::Result<std::pair<p2p::SendStream, p2p::RecvStream>> bi = base::fail("no stream");
    if (opens)
        bi = co_await conn.open_bi();
    else
        bi = co_await conn.accept_bi();
    if (!bi) co_return "stream: " + bi.error().chain();
    auto [sent, got] = co_await (send_all(bi->first, data) && recv_all(bi->second, data.size()));
    co_return sent && got ? "ok" : "transfer failed";
}

}  // namespace

// Every datagram an endpoint takes in while only its own connection talks to
// it belongs to that connection and must reach it. A peer greases the QUIC bit
// on half of its connections; their packets that then start with a zero byte
// were once taken for hole punching probes and dropped, which loss recovery
// hid as a steady few percent of loss and a collapsed congestion window.
TEST(Endpoint, EveryDatagramOfAConnectionReachesIt) {
    auto relay = start_local_relay();
    ASSERT_TRUE(relay) << relay.error().chain();
    const std::string url = relay->url;
    // Enough for some 500 full-sized datagrams each way.
    std::vector<std::uint8_t> data(768 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));

    for (bool relayed : {false, true}) {
        // Each side greases on a connection of its own with even odds: eight
        // rounds miss it on both sides with odds of 1 in 65536.
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(fmt::format("{} round {}", relayed ? "relayed" : "direct", round));
            auto o = [&](std::vector<std::string> alpns) {
                auto opts = options(std::move(alpns), relayed ? std::vector<std::string>{url} : std::vector<std::string>{});
                // The connection stays on the path it starts on.
                opts.hole_punching = false;
                return opts;
            };
            auto host = bind(o({kAlpn}));
            auto guest = bind(o({}));
            ASSERT_TRUE(base::block_on(host.online(3s)));
            ASSERT_TRUE(base::block_on(guest.online(3s)));
            // One path only: a losing handshake's late packets would find no connection.
            auto to = relayed ? p2p::EndpointAddr{host.id(), url, {}} : loopback4(host);
            auto accepted = spawn(accept_one(host));
            auto conn = base::block_on(guest.connect(to, kAlpn));
            ASSERT_TRUE(conn) << conn.error().chain();
            auto hconn = accepted.get();
            ASSERT_TRUE(hconn) << hconn.error().chain();
            ASSERT_EQ(conn->is_relayed(), relayed);

            auto host_side = spawn(exchange(*hconn, false, data));
            EXPECT_EQ(base::block_on(exchange(*conn, true, data)), "ok");
            EXPECT_EQ(host_side.get(), "ok");
            for (auto* ep : {&host, &guest}) {
                auto n = base::block_on(p2p::detail::datagram_counts(*ep));
                EXPECT_GT(n.in, 400u);
                EXPECT_EQ(n.handed, n.in) << (ep == &host ? "host" : "guest");
            }
        }
    }
}

// The QUIC stack keeps its packets to the 1200 bytes that every path carries
// until path MTU probes prove more, and it sends a probe only where it is
// offered the room of a full datagram: offered the proven size alone, every
// packet stayed at 1200 bytes, a fifth more packets for the same bytes.
TEST(Endpoint, BulkTransferGrowsToFullSizedDatagrams) {
    auto host = bind(options({kAlpn}));
    auto guest = bind(options({}));
    auto accepted = spawn(accept_one(host));
    auto conn = base::block_on(guest.connect(loopback4(host), kAlpn));
    ASSERT_TRUE(conn) << conn.error().chain();
    auto hconn = accepted.get();
    ASSERT_TRUE(hconn) << hconn.error().chain();
    const std::vector<std::uint8_t> data(4 << 20, 0x5a);
    const auto before = base::block_on(p2p::detail::datagram_counts(host)).in;
    auto read = spawn([](Connection c, std::size_t n) -> asio::awaitable<bool> {
        auto bi = co_await c.accept_bi();
        co_return bi && co_await recv_all(std::move(bi->second), n);
    }(*hconn, data.size()));
    auto bi = base::block_on(conn->open_bi());
    ASSERT_TRUE(bi) << bi.error().chain();
    EXPECT_TRUE(base::block_on(send_all(std::move(bi->first), data)));
    EXPECT_TRUE(read.get());
    // The host takes in the guest's packets and little else: some 3600 of
    // them at 1200 bytes each, under 3100 at the 1400 and more of loopback.
    const auto n = base::block_on(p2p::detail::datagram_counts(host)).in - before;
    EXPECT_LT(n, data.size() / 1300);
}

// A receive window grows to eight times what the reader took in the last
// round trip, up to its bound, and never shrinks; within a round trip of the
// last step it waits. The first read only starts the clock.
TEST(Endpoint, ReceiveWindowFollowsWhatTheReaderTakesPerRoundTrip) {
    constexpr std::uint64_t ms = 1'000'000, rtt = 50 * ms, MiB = 1 << 20;
    struct Read {
        std::uint64_t at, bytes;
    };
    struct Case {
        const char* what;
        std::uint64_t window, bound;
        std::vector<Read> reads;
        std::uint64_t granted, window_after;
    };
    const Case cases[] = {
        {"first read", MiB, 16 * MiB, {{1 * ms, MiB}}, 0, MiB},
        {"a round trip's worth", MiB, 16 * MiB, {{1 * ms, 1}, {51 * ms, MiB}}, 7 * MiB, 8 * MiB},
        {"within a round trip", MiB, 16 * MiB, {{1 * ms, 1}, {30 * ms, 4 * MiB}}, 0, MiB},
        {"up to the bound", MiB, 16 * MiB, {{1 * ms, 1}, {51 * ms, 4 * MiB}}, 15 * MiB, 16 * MiB},
        {"averaged over a slow stretch", MiB, 16 * MiB, {{1 * ms, 1}, {201 * ms, 2 * MiB}}, 3 * MiB, 4 * MiB},
        {"a slower reader later", MiB, 16 * MiB, {{1 * ms, 1}, {51 * ms, MiB}, {151 * ms, 64 * 1024}}, 7 * MiB, 8 * MiB},
        {"step after step", MiB, 64 * MiB, {{1 * ms, 1}, {51 * ms, MiB}, {101 * ms, 2 * MiB}}, 15 * MiB, 16 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        p2p::detail::WindowTuner t{c.window, c.bound};
        std::uint64_t granted = 0;
        for (auto& r : c.reads) granted += t.on_read(r.bytes, r.at, rtt);
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(t.window, c.window_after);
    }
}
