// The endpoint's side of a relay: one WebSocket connection that proves the
// endpoint's key and then carries QUIC datagrams addressed by endpoint id.
#include <netinet/in.h>

#include <cstring>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "p2p/core.hpp"
#include "p2p/relay_wire.hpp"

namespace quillmere::p2p::detail {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t max_queue_datagrams = 4096;
constexpr std::size_t max_queue_bytes = 4 << 20;
constexpr auto connect_timeout = std::chrono::seconds(10);

base::Error ec_error(const char* what, const boost::system::error_code& ec) {
    return base::Error(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

RelayClient::RelayClient(std::shared_ptr<EndpointCore> ep, RelayUrl url) : ep_(std::move(ep)), url_(std::move(url)) {}

void RelayClient::fake_path(sockaddr_storage& local, socklen_t& llen, sockaddr_storage& remote, socklen_t& rlen) {
    // Unique-local addresses that no socket of ours uses; they only label the path.
    auto fill = [](sockaddr_storage& ss, socklen_t& len, std::uint8_t last, std::uint16_t port) {
        std::memset(&ss, 0, sizeof ss);
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_addr.s6_addr[0] = 0xfd;
        sin6->sin6_addr.s6_addr[1] = 0x71;
        sin6->sin6_addr.s6_addr[15] = last;
        len = sizeof(sockaddr_in6);
    };
    fill(local, llen, 1, 1);
    fill(remote, rlen, 2, 2);
}

bool RelayClient::is_relay_addr(const ngtcp2_addr& a) {
    if (a.addrlen != sizeof(sockaddr_in6) || a.addr->sa_family != AF_INET6) return false;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a.addr);
    static const std::uint8_t want[16] = {0xfd, 0x71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    return sin6->sin6_port == htons(2) && std::memcmp(sin6->sin6_addr.s6_addr, want, 16) == 0;
}

void RelayClient::start() {
    asio::co_spawn(ep_->ex, run(), [self = shared_from_this()](std::exception_ptr) {});
}

void RelayClient::stop() {
    if (stopped_) return;
    stopped_ = true;
    wake_.notify();
    if (!connected_ && cancel_) cancel_();
}

void RelayClient::send(const EndpointId& to, std::span<const std::uint8_t> datagram) {
    if (stopped_ || datagram.empty() || datagram.size() > relay_wire::max_datagram) return;
    if (queued_datagrams_ >= max_queue_datagrams || queued_bytes_ + datagram.size() > max_queue_bytes) return;
    if (queue_.empty() || queue_.back().to != to || !queue_.back().message.add(datagram)) {
        queue_.push_back({to, relay_wire::Batch(relay_wire::Kind::send, to)});
        // An empty message takes any datagram of a valid size.
        (void)queue_.back().message.add(datagram);
    }
    auto& out = queue_.back();
    out.bytes += datagram.size();
    ++out.datagrams;
    queued_bytes_ += datagram.size();
    ++queued_datagrams_;
    wake_.notify();
}

asio::awaitable<bool> RelayClient::wait_stopped(Clock::time_point deadline) {
    while (!finished_) {
        if (Clock::now() >= deadline) co_return false;
        co_await finished_changed_.wait(deadline);
    }
    co_return true;
}

asio::awaitable<void> RelayClient::run() {
    auto self = shared_from_this();
    auto backoff = std::chrono::milliseconds(100);
    while (!stopped_) {
        // How a session ended changes nothing: the next one follows the backoff.
        (void)co_await session();
        bool was = connected_;
        connected_ = false;
        if (observed_) {
            observed_.reset();
            ep_->update_relay_texts();
        }
        cancel_ = nullptr;
        if (was) {
            backoff = std::chrono::milliseconds(100);
        }
        ep_->relay_state_changed();
        if (stopped_) break;
        co_await wake_.wait(Clock::now() + backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
    }
    queue_.clear();
    queued_bytes_ = 0;
    queued_datagrams_ = 0;
    finished_ = true;
    finished_changed_.notify();
}

template <class Ws>
asio::awaitable<base::Status> RelayClient::serve(Ws& ws) {
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(relay_wire::max_message + 64);
    websocket::stream_base::timeout opt{connect_timeout, std::chrono::seconds(20), true};
    ws.set_option(opt);
    std::string target = url_.target == "/" ? std::string(relay_wire::http_target) : url_.target;
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (!((url_.tls && url_.port == 443) || (!url_.tls && url_.port == 80))) host += fmt::format(":{}", url_.port);
    auto [hec] = co_await ws.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(ec_error("relay handshake", hec));

    beast::flat_buffer buf;
    auto [rec, rn] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(ec_error("relay challenge", rec));
    std::span<const std::uint8_t> msg(static_cast<const std::uint8_t*>(buf.data().data()), buf.size());
    if (msg.size() != 1 + relay_wire::challenge_size || msg[0] != std::uint8_t(relay_wire::Kind::challenge))
        co_return base::fail("relay sent no challenge");
    auto sig = ep_->identity->sign(relay_wire::signed_payload(msg.subspan(1)));
    if (!sig) co_return std::unexpected(sig.error());
    auto auth = relay_wire::make_auth(ep_->identity->id(), *sig);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(auth), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return std::unexpected(ec_error("relay auth", wec));
    buf.consume(buf.size());
    auto [aec, an] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return std::unexpected(ec_error("relay refused the key proof", aec));
    // Where the relay sees us from comes first, so that it is known once online.
    if (auto seen = relay_wire::parse_observed({static_cast<const std::uint8_t*>(buf.data().data()), buf.size()})) {
        observed_ = seen->ip;
        buf.consume(buf.size());
        auto [oec, on] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (oec) co_return std::unexpected(ec_error("relay session", oec));
    }
    if (buf.size() != 1 || static_cast<const std::uint8_t*>(buf.data().data())[0] != std::uint8_t(relay_wire::Kind::ready))
        co_return base::fail("relay did not accept the key proof");
    buf.consume(buf.size());

    connected_ = true;
    ep_->update_relay_texts();
    ep_->relay_state_changed();
    if (stopped_) co_return base::Status{};

    bool reader_done = false;
    Notifier reader_exit;
    auto self = shared_from_this();
    // Kept in this frame until the reader ends.
    auto reader = [&]() -> asio::awaitable<void> {
        sockaddr_storage local{}, remote{};
        socklen_t llen = 0, rlen = 0;
        fake_path(local, llen, remote, rlen);
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), llen},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&remote), rlen},
                         nullptr};
        beast::flat_buffer rb;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(rb, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            std::span<const std::uint8_t> m(static_cast<const std::uint8_t*>(rb.data().data()), rb.size());
            if (m.size() > relay_wire::header_size && m[0] == std::uint8_t(relay_wire::Kind::recv)) {
                Route r;
                r.relayed = true;
                r.relay = self;
                r.relay_peer = relay_wire::peer_of(m);
                (void)relay_wire::for_each_datagram(m, [&](std::span<const std::uint8_t> d) {
                    ep_->on_datagram(path, r, d);
                });
                ep_->flush_touched();
            }
            rb.consume(rb.size());
        }
        reader_done = true;
        wake_.notify();
        reader_exit.notify();
    };
    asio::co_spawn(ep_->ex, reader(), asio::detached);

    base::Status result;
    for (;;) {
        if (queue_.empty()) {
            if (stopped_ || reader_done) break;
            co_await wake_.wait();
            continue;
        }
        auto out = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= out.bytes;
        queued_datagrams_ -= out.datagrams;
        auto bytes = out.message.take();
        auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            result = std::unexpected(ec_error("relay write", ec));
            break;
        }
    }
    if (stopped_ && !reader_done) {
        auto [cec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        (void)cec;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    while (!reader_done) co_await reader_exit.wait();
    co_return result;
}

asio::awaitable<base::Status> RelayClient::session() {
    tcp::resolver resolver(ep_->ex);
    auto [rec, results] = co_await resolver.async_resolve(url_.host, std::to_string(url_.port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(ec_error("resolve relay", rec));
    if (stopped_) co_return base::Status{};
    beast::tcp_stream tcp_stream(ep_->ex);
    cancel_ = [&tcp_stream] { tcp_stream.cancel(); };
    tcp_stream.expires_after(connect_timeout);
    auto [cec, at] = co_await tcp_stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(ec_error("connect to relay", cec));
    boost::system::error_code ignored;
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

    if (!url_.tls) {
        websocket::stream<beast::tcp_stream> ws(std::move(tcp_stream));
        cancel_ = [&ws] { beast::get_lowest_layer(ws).cancel(); };
        beast::get_lowest_layer(ws).expires_never();
        co_return co_await serve(ws);
    }

    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    if (!ep_->options.relay_ca_file.empty()) {
        boost::system::error_code ec;
        ctx.load_verify_file(ep_->options.relay_ca_file, ec);
        if (ec) co_return std::unexpected(ec_error("relay CA file", ec));
    }
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(tcp_stream), ctx);
    cancel_ = [&ws] { beast::get_lowest_layer(ws).cancel(); };
    // Server names are host names only; an address literal is checked against
    // the certificate's IP entries instead.
    boost::system::error_code not_ip;
    asio::ip::make_address(url_.host, not_ip);
    if (not_ip && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url_.host.c_str()))
        co_return base::fail("relay TLS server name");
    ws.next_layer().set_verify_callback(ssl::host_name_verification(url_.host));
    auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) co_return std::unexpected(ec_error("relay TLS handshake", tec));
    beast::get_lowest_layer(ws).expires_never();
    co_return co_await serve(ws);
}

}  // namespace quillmere::p2p::detail
