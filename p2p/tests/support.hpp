#pragma once
// Helpers for endpoint tests: bind, loopback addresses, byte helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay/relay_server.hpp"

namespace p2ptest {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace p2p = quillmere::p2p;
namespace base = quillmere::base;

inline const std::string kAlpn = "quillmere/test/1";

inline p2p::EndpointOptions options(std::vector<std::string> alpns, std::vector<std::string> relays = {}) {
    p2p::EndpointOptions o;
    o.alpns = std::move(alpns);
    o.relay_urls = std::move(relays);
    o.connect_timeout = 4s;
    o.handshake_timeout = 4s;
    return o;
}

inline p2p::Endpoint bind(p2p::EndpointOptions o) {
    auto ep = base::block_on(p2p::Endpoint::bind(std::move(o)));
    if (!ep) throw std::runtime_error("bind failed: " + ep.error().chain());
    return *ep;
}

// The endpoint as reachable on this machine's loopback interfaces.
inline p2p::EndpointAddr loopback(const p2p::Endpoint& ep) {
    p2p::EndpointAddr a;
    a.id = ep.id();
    for (auto& s : ep.bound_sockets()) {
        a.direct_addrs.emplace_back(s.address().is_v6() ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"),
                                    s.port());
    }
    return a;
}

// Only the IPv4 loopback path: one handshake per connect.
inline p2p::EndpointAddr loopback4(const p2p::Endpoint& ep) {
    auto a = loopback(ep);
    std::erase_if(a.direct_addrs, [](auto& s) { return s.address().is_v6(); });
    return a;
}

// A relay server on the IPv4 loopback, with the URL endpoints reach it by.
struct LocalRelay {
    std::shared_ptr<p2p::relay::RelayServer> server;
    std::string url;
};

inline base::Result<LocalRelay> start_local_relay(p2p::relay::RelayServerOptions o = {}) {
    o.address = "127.0.0.1";
    auto s = p2p::relay::RelayServer::start(std::move(o));
    if (!s) return std::unexpected(std::move(s.error()));
    auto url = fmt::format("http://127.0.0.1:{}", (*s)->port());
    return LocalRelay{std::move(*s), std::move(url)};
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Runs a coroutine on the runtime; get() the result later.
template <class T>
std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(base::runtime_executor(), std::move(a), asio::use_future);
}

// The host half of most tests: the first incoming connection whose handshake
// completes. Attempts on paths that lose a race end in their handshake.
inline asio::awaitable<base::Result<p2p::Connection>> accept_one(p2p::Endpoint ep) {
    for (;;) {
        auto in = co_await ep.accept();
        if (!in) co_return base::fail("endpoint closed");
        if (auto c = co_await in->handshake()) co_return c;
    }
}

}  // namespace p2ptest
