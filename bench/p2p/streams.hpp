#pragma once
// What the endpoint benches share: a host and a guest connected, and one
// stream of bytes from the host to the guest.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/endpoint.hpp"

namespace p2pbench {

namespace asio = boost::asio;
namespace base = quillmere::base;
namespace p2p = quillmere::p2p;

inline constexpr std::size_t kChunk = 1u << 20;

template <class T>
T must(base::Result<T> r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().chain()));
    return std::move(*r);
}

// A chunk of bytes without short repeats, written again and again.
inline std::vector<std::uint8_t> bench_chunk() {
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    return chunk;
}

struct Connected {
    p2p::Connection host_side, guest_side;
};

inline asio::awaitable<base::Result<p2p::Connection>> accept_one(p2p::Endpoint host) {
    auto in = co_await host.accept();
    if (!in) co_return base::fail("host closed");
    co_return co_await in->handshake();
}

// Both sides established: the guest's connect and the host's handshake.
inline asio::awaitable<base::Result<Connected>> connect_both(p2p::Endpoint host, p2p::Endpoint guest,
                                                             p2p::EndpointAddr to, std::string alpn) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [h, g] = co_await (accept_one(host) && guest.connect(std::move(to), std::move(alpn)));
    if (!h) co_return base::fail("accept", h.error());
    if (!g) co_return base::fail("connect", g.error());
    co_return Connected{std::move(*h), std::move(*g)};
}

inline asio::awaitable<void> close_pair(Connected c) {
    co_await c.guest_side.close(0, "bench");
    co_await c.host_side.close(0, "bench");
}

inline asio::awaitable<base::Status> send_stream(p2p::SendStream tx, const std::vector<std::uint8_t>& chunk,
                                                 std::size_t total) {
    for (std::size_t off = 0; off < total; off += chunk.size())
        if (auto st = co_await tx.write_all(chunk); !st) co_return st;
    co_return co_await tx.finish();
}

inline asio::awaitable<base::Status> recv_stream(p2p::Connection conn, std::size_t total) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return base::fail("accept_bi", bi.error());
    auto& rx = bi->second;
    for (std::size_t got = 0; got < total;) {
        auto r = co_await rx.read_exact(std::min(kChunk, total - got));
        if (!r) co_return base::fail("read", r.error());
        if (!*r) co_return base::fail("stream ended early");
        got += (*r)->size();
    }
    auto end = co_await rx.read_exact(1);
    if (!end || *end) co_return base::fail("no clean end of stream");
    co_return base::Status{};
}

// The host writes `total` bytes and finishes; the guest reads them and the end.
// Each side runs on its own endpoint's thread, as a room's tasks do.
inline asio::awaitable<base::Status> transfer(Connected& c, const std::vector<std::uint8_t>& chunk, std::size_t total,
                                              unsigned host_thread, unsigned guest_thread) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto bi = co_await c.host_side.open_bi();
    if (!bi) co_return base::fail("open_bi", bi.error());
    auto [sent, got] =
        co_await (asio::co_spawn(base::runtime_executor(host_thread), send_stream(std::move(bi->first), chunk, total),
                                 asio::use_awaitable) &&
                  asio::co_spawn(base::runtime_executor(guest_thread), recv_stream(c.guest_side, total),
                                 asio::use_awaitable));
    if (!sent) co_return base::fail("send", sent.error());
    co_return got;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace p2pbench
