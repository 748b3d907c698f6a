// One endpoint of the cross-namespace test, run inside a namespace:
//   p2p_netns_peer host  <limit-s> <relay-url> <bytes>
//   p2p_netns_peer guest <limit-s> <relay-url> <bytes> <host-id> <addr>...
//   p2p_netns_peer probe <limit-s> <host-id> <addr>...   (direct paths only)
//   p2p_netns_peer map   <limit-s> natpmp|upnp <port> <lease-s> <hold-s>
//     (a port mapping alone: granted, renewed twice, held, then removed)
//   p2p_netns_peer close <limit-s> <after-ms>
//     (binds without relays, closes after <after-ms> and reports "close_ms")
// A relay URL of "-" stands for none. With port mapping on (the
// QUILLMERE_PORT_MAPPING default), the host waits for its mapped address.
// QM_NETNS_PACE=<bytes>:<ms> spreads host and guest writes over time, in
// pieces of that size; QM_NETNS_PUNCH=off turns hole punching off. Host and
// guest report "moved <ms>" and "back <ms>" (since the connection was up)
// when it leaves the relay for a direct path and returns to it. With
// QM_NETNS_AFTER_MOVE=1 both wait (up to 5 s) for the direct path before the
// transfer; the guest reports "transfer_ms" of its transfer.
// It reports on stdout, one "key value" line each, flushed at once, and exits
// 0 on success. A watchdog ends it after <limit-s> seconds whatever happens.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/port_mapping.hpp"
#include "p2p/tests/netns/report.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace p2p = quillmere::p2p;
namespace base = quillmere::base;

constexpr std::string_view alpn = "quillmere/netns-test/1";
constexpr std::uint64_t host_seed = 0x9e3779b97f4a7c15u;
constexpr std::uint64_t guest_seed = 0xc2b2ae3d27d4eb4fu;

// Bytes without short repeats, so a lost, doubled or misplaced packet shows.
base::Bytes payload(std::uint64_t seed, std::size_t n) {
    base::Bytes out(n);
    std::uint64_t x = seed;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 32);
    }
    return out;
}

using quillmere::p2p::netns::die;
using quillmere::p2p::netns::say;

std::string str(const p2p::SocketAddr& a) {
    return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                               : fmt::format("{}:{}", a.address().to_string(), a.port());
}

p2p::SocketAddr parse_addr(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) die("bad address " + text);
    auto host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) die("bad address " + text);
    return {ip, static_cast<unsigned short>(std::stoul(text.substr(colon + 1)))};
}

p2p::EndpointOptions options(std::vector<std::string> alpns, std::vector<std::string> relays,
                             std::chrono::milliseconds connect_timeout) {
    p2p::EndpointOptions o;
    o.alpns = std::move(alpns);
    if (relays.size() != 1 || relays[0] != "-") o.relay_urls = std::move(relays);
    o.connect_timeout = connect_timeout;
    o.handshake_timeout = 8s;
    o.idle_timeout = 5s;
    if (auto* punch = std::getenv("QM_NETNS_PUNCH"); punch && std::string_view(punch) == "off") o.hole_punching = false;
    return o;
}

p2p::Endpoint bind_or_die(p2p::EndpointOptions o) {
    auto ep = base::block_on(p2p::Endpoint::bind(std::move(o)));
    if (!ep) die("bind: " + ep.error().chain());
    return *ep;
}

asio::awaitable<base::Status> send_all(p2p::SendStream& tx, const base::Bytes& data, bool finish) {
    std::size_t piece = data.size();
    std::chrono::milliseconds pause{0};
    if (auto* pace = std::getenv("QM_NETNS_PACE")) {
        std::string p = pace;
        piece = std::stoul(p.substr(0, p.find(':')));
        pause = std::chrono::milliseconds(std::stoul(p.substr(p.find(':') + 1)));
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (std::size_t off = 0; off < data.size(); off += piece) {
        auto n = std::min(piece, data.size() - off);
        if (auto st = co_await tx.write_all(std::span(data).subspan(off, n)); !st) co_return st;
        if (pause.count() > 0 && off + n < data.size()) {
            t.expires_after(pause);
            co_await t.async_wait(asio::use_awaitable);
        }
    }
    if (finish) co_return co_await tx.finish();
    co_return base::Status{};
}

// Waits up to 5 s for the connection to leave the relay, when asked to.
asio::awaitable<void> maybe_wait_for_move(const p2p::Connection& conn) {
    auto* after = std::getenv("QM_NETNS_AFTER_MOVE");
    if (!after || std::string_view(after) != "1") co_return;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (auto until = std::chrono::steady_clock::now() + 5s; conn.is_relayed() && std::chrono::steady_clock::now() < until;) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

// Reports each change of path until *done.
asio::awaitable<void> watch_path(p2p::Connection conn, std::shared_ptr<bool> done) {
    auto t0 = std::chrono::steady_clock::now();
    asio::steady_timer t(co_await asio::this_coro::executor);
    bool relayed = conn.is_relayed();
    while (!*done) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
        bool now = conn.is_relayed();
        if (now == relayed) continue;
        relayed = now;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        say(now ? "back" : "moved", std::to_string(ms.count()));
    }
}

// The peer's whole payload followed by a clean end of stream.
asio::awaitable<base::Status> recv_all(p2p::RecvStream& rx, const base::Bytes& expected) {
    auto got = co_await rx.read_exact(expected.size());
    if (!got) co_return base::fail("read: " + got.error().chain());
    if (!*got) co_return base::fail("stream ended early");
    if (**got != expected) co_return base::fail("received bytes differ from what was sent");
    auto end = co_await rx.read_exact(1);
    if (!end) co_return base::fail("read at end: " + end.error().chain());
    if (*end) co_return base::fail("bytes after the payload");
    co_return base::Status{};
}

int run_host(const std::string& relay, std::size_t n) {
    auto ep = bind_or_die(options({std::string(alpn)}, {relay}, 10s));
    if (!base::block_on(ep.online(10s))) die("relay not reached");
    if (p2p::port_mapping_enabled_by_default()) {
        auto before = ep.addr().direct_addrs.size();
        for (auto until = std::chrono::steady_clock::now() + 6s;
             ep.addr().direct_addrs.size() == before && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
    }
    say("id", ep.id().to_string());
    for (auto& a : ep.addr().direct_addrs) say("addr", str(a));
    say("ready", "1");

    auto result = base::block_on([](p2p::Endpoint endpoint, std::size_t size) -> asio::awaitable<base::Result<std::string>> {
        auto in = co_await endpoint.accept();
        if (!in) co_return base::fail("endpoint closed");
        auto conn = co_await in->handshake();
        if (!conn) co_return base::fail("handshake: " + conn.error().chain());
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(co_await asio::this_coro::executor, watch_path(*conn, done), asio::detached);
        auto bi = co_await conn->open_bi();
        if (!bi) co_return base::fail("open_bi: " + bi.error().chain());
        auto& [tx, rx] = *bi;
        auto mine = payload(host_seed, size);
        auto theirs = payload(guest_seed, size);
        co_await maybe_wait_for_move(*conn);
        auto [sent, got] = co_await (send_all(tx, mine, true) && recv_all(rx, theirs));
        *done = true;
        if (!sent) co_return base::fail("send: " + sent.error().chain());
        if (!got) co_return std::unexpected(got.error());
        // The guest finishes only after it read our end of stream, so all is delivered.
        std::string line = fmt::format("{} relayed {}", conn->remote_id().to_string(), conn->is_relayed() ? 1 : 0);
        co_await conn->close(0, "done");
        co_return line;
    }(ep, n));
    if (!result) die(result.error().message());
    say("peer", *result);
    say("received", std::to_string(n));
    // Lets the close reach the relay before the sockets go.
    std::this_thread::sleep_for(300ms);
    base::block_on(ep.close());
    say("done", "1");
    return 0;
}

int run_guest(const std::string& relay, std::size_t n, const p2p::EndpointAddr& to) {
    auto ep = bind_or_die(options({}, {relay}, 10s));
    if (!base::block_on(ep.online(10s))) die("relay not reached");
    say("id", ep.id().to_string());
    for (auto& a : ep.addr().direct_addrs) say("addr", str(a));
    auto result = base::block_on([](p2p::Endpoint endpoint, p2p::EndpointAddr addr, std::size_t size) -> asio::awaitable<base::Result<bool>> {
        auto conn = co_await endpoint.connect(addr, std::string(alpn));
        if (!conn) co_return base::fail("connect: " + conn.error().chain());
        if (conn->remote_id() != addr.id) co_return base::fail("connected to the wrong endpoint");
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(co_await asio::this_coro::executor, watch_path(*conn, done), asio::detached);
        auto bi = co_await conn->accept_bi();
        if (!bi) co_return base::fail("accept_bi: " + bi.error().chain());
        auto& [tx, rx] = *bi;
        auto mine = payload(guest_seed, size);
        auto theirs = payload(host_seed, size);
        co_await maybe_wait_for_move(*conn);
        auto t0 = std::chrono::steady_clock::now();
        auto [sent, got] = co_await (send_all(tx, mine, false) && recv_all(rx, theirs));
        say("transfer_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
        *done = true;
        if (!sent) co_return base::fail("send: " + sent.error().chain());
        if (!got) co_return std::unexpected(got.error());
        if (auto st = co_await tx.finish(); !st) co_return base::fail("finish: " + st.error().chain());
        bool relayed = conn->is_relayed();
        // Stay until the host has read our end of stream and closes.
        auto after = co_await conn->accept_bi();
        if (after) co_return base::fail("unexpected second stream");
        co_return relayed;
    }(ep, to, n));
    if (!result) die(result.error().message());
    say("relayed", *result ? "1" : "0");
    say("received", std::to_string(n));
    base::block_on(ep.close());
    say("done", "1");
    return 0;
}

int run_probe(const p2p::EndpointAddr& to) {
    auto ep = bind_or_die(options({}, {}, 3s));
    auto conn = base::block_on(ep.connect(to, std::string(alpn)));
    base::block_on(ep.close());
    if (conn) {
        say("reached", "1");
        return 1;
    }
    say("unreachable", conn.error().chain());
    return 0;
}

int run_map(const std::string& protocol, std::uint16_t port, int lease, int hold) {
    p2p::PortMappingOptions o;
    o.natpmp = protocol == "natpmp";
    o.upnp = protocol == "upnp";
    o.lifetime = std::chrono::seconds(lease);
    o.retry_after = 1s;
    auto mapper = p2p::PortMapper::start(port, o);
    while (mapper->grants() < 3) std::this_thread::sleep_for(20ms);
    auto m = mapper->current();
    if (!m) die("mapping lost");
    say("mapped", fmt::format("{} {}", str(m->external), m->protocol == p2p::MappingProtocol::upnp ? "upnp" : "natpmp"));
    say("renewed", std::to_string(mapper->grants() - 1));
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    mapper->stop();
    while (!mapper->stopped()) std::this_thread::sleep_for(10ms);
    say("removed", "1");
    return 0;
}

int run_close(int after_ms) {
    auto ep = bind_or_die(options({std::string(alpn)}, {"-"}, 3s));
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    auto t0 = std::chrono::steady_clock::now();
    base::block_on(ep.close());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    say("close_ms", std::to_string(ms.count()));
    return 0;
}

p2p::EndpointAddr target(char** first, char** last) {
    p2p::EndpointAddr to;
    auto id = p2p::EndpointId::parse(*first);
    if (!id) die("bad endpoint id");
    to.id = *id;
    for (auto** a = first + 1; a != last; ++a) to.direct_addrs.push_back(parse_addr(*a));
    return to;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: p2p_netns_peer host|guest|probe|map|close <limit-s> ...\n");
        return 2;
    }
    std::string role = argv[1];
    int limit = std::atoi(argv[2]);
    std::thread([limit] {
        std::this_thread::sleep_for(std::chrono::seconds(limit));
        die("time limit reached");
    }).detach();

    if (role == "host" && argc == 5) return run_host(argv[3], std::stoul(argv[4]));
    if (role == "guest" && argc >= 6) {
        auto to = target(argv + 5, argv + argc);
        if (std::string_view(argv[3]) != "-") to.relay_url = argv[3];
        return run_guest(argv[3], std::stoul(argv[4]), to);
    }
    if (role == "map" && argc == 7)
        return run_map(argv[3], static_cast<std::uint16_t>(std::stoul(argv[4])), std::atoi(argv[5]), std::atoi(argv[6]));
    if (role == "close" && argc == 4) return run_close(std::atoi(argv[3]));
    if (role == "probe" && argc >= 4) return run_probe(target(argv + 3, argv + argc));
    std::fprintf(stderr, "bad arguments\n");
    return 2;
}
