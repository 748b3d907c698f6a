#include "p2p/relay/relay_server.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_wire.hpp"

namespace quillmere::p2p::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// One authenticated client's outgoing queue; the session's writer drains it.
struct Client {
    explicit Client(Strand& s) : wake(s, asio::steady_timer::time_point::max()) {}
    EndpointId id;
    std::deque<base::Bytes> queue;
    std::size_t queued_bytes = 0;
    bool closing = false;
    asio::steady_timer wake;
    std::function<void()> kick;  // closes the socket
};

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
    RelayServerOptions options;
    Strand strand{asio::make_strand(base::runtime_executor())};
    tcp::acceptor acceptor{strand};
    std::optional<ssl::context> tls;
    std::map<EndpointId, std::shared_ptr<Client>> clients;
    std::size_t sessions = 0;
    std::atomic<std::size_t> client_gauge{0};
    std::atomic<bool> stopped{false};
    std::vector<std::weak_ptr<Client>> all;

    void log(std::string_view line) {
        if (options.log) options.log(line);
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (stopped) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            if (sessions >= options.max_clients) continue;
            ++sessions;
            boost::system::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            auto peer = sock.remote_endpoint(ignored);
            // Sessions share this strand: the client map needs no lock.
            asio::co_spawn(strand, session(std::move(sock), peer), [self](std::exception_ptr) { --self->sessions; });
        }
    }

    asio::awaitable<void> session(tcp::socket sock, tcp::endpoint peer) {
        auto self = shared_from_this();
        if (tls) {
            websocket::stream<ssl::stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(sock)), *tls);
            beast::get_lowest_layer(ws).expires_after(options.auth_timeout);
            auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            beast::get_lowest_layer(ws).expires_never();
            co_await serve(ws, peer);
        } else {
            websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(sock)));
            co_await serve(ws, peer);
        }
    }

    template <class Ws>
    asio::awaitable<void> serve(Ws& ws, tcp::endpoint peer) {
        auto self = shared_from_this();
        ws.binary(true);
        ws.auto_fragment(false);
        ws.read_message_max(relay_wire::max_message + 64);
        ws.set_option(websocket::stream_base::timeout{options.auth_timeout, options.idle_timeout, true});
        auto kick = [&ws] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        };
        // The key proof must come within the time limit, pings or not. The
        // timer's handler may run after this frame is gone, so it reaches the
        // socket only through a guard that the frame disarms on its way out.
        struct AuthGuard {
            std::function<void()> kick;
        };
        auto guard = std::make_shared<AuthGuard>(AuthGuard{kick});
        struct Disarm {
            std::shared_ptr<AuthGuard> g;
            ~Disarm() { g->kick = nullptr; }
        } disarm{guard};
        asio::steady_timer auth_timer(strand, options.auth_timeout);
        auth_timer.async_wait([guard](boost::system::error_code ec) {
            if (!ec && guard->kick) guard->kick();
        });
        auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        std::array<std::uint8_t, relay_wire::challenge_size> nonce{};
        base::random_bytes(nonce);
        auto challenge = relay_wire::make_challenge(nonce);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(challenge), asio::as_tuple(asio::use_awaitable));
        beast::flat_buffer buf;
        if (!wec) {
            auto [rec, rn] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            wec = rec;
        }
        if (wec) co_return;
        std::span<const std::uint8_t> msg(static_cast<const std::uint8_t*>(buf.data().data()), buf.size());
        std::optional<EndpointId> id;
        if (msg.size() == 1 + EndpointId::size + relay_wire::signature_size &&
            msg[0] == std::uint8_t(relay_wire::Kind::auth)) {
            auto claimed = relay_wire::peer_of(msg);
            if (verify_signature(claimed, relay_wire::signed_payload(nonce), msg.subspan(relay_wire::header_size)))
                id = claimed;
        }
        if (!id) {
            log(fmt::format("refused {}: key proof failed", peer.address().to_string()));
            auto [cec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "authentication failed"),
                                                 asio::as_tuple(asio::use_awaitable));
            (void)cec;
            co_return;
        }
        guard->kick = nullptr;
        auth_timer.cancel();
        buf.consume(buf.size());
        auto me = std::make_shared<Client>(strand);
        me->id = *id;
        me->kick = kick;
        // Registered before "ready" goes out: a peer that hears of it at once
        // can already reach it.
        // Before it, and only to the client itself: where it is seen from.
        me->queue.push_back(relay_wire::make_observed({peer.address(), peer.port()}));
        me->queue.push_back(base::Bytes{std::uint8_t(relay_wire::Kind::ready)});
        me->queued_bytes = me->queue.front().size() + 1;
        // A newer session with the same key replaces the older one.
        if (auto old = clients.find(*id); old != clients.end()) {
            old->second->closing = true;
            old->second->kick();
        }
        clients[*id] = me;
        std::erase_if(all, [](auto& w) { return w.expired(); });
        all.push_back(me);
        client_gauge = clients.size();
        log(fmt::format("client {} connected from {}", id->short_string(), peer.address().to_string()));

        bool reader_done = false;
        asio::steady_timer reader_exit(strand, asio::steady_timer::time_point::max());
        // Kept in this frame until the reader ends.
        auto reader = [&]() -> asio::awaitable<void> {
            beast::flat_buffer rb;
            for (;;) {
                auto [ec, n] = co_await ws.async_read(rb, asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                base::Bytes m(static_cast<const std::uint8_t*>(rb.data().data()),
                              static_cast<const std::uint8_t*>(rb.data().data()) + rb.size());
                rb.consume(rb.size());
                forward(*me, std::move(m));
            }
            reader_done = true;
            me->closing = true;
            me->wake.cancel();
            reader_exit.cancel();
        };
        asio::co_spawn(strand, reader(), asio::detached);

        while (!me->closing || !reader_done) {
            if (me->queue.empty()) {
                if (me->closing) break;
                // A timer wait ends by cancellation; the loop re-checks the state.
                (void)co_await me->wake.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto m = std::move(me->queue.front());
            me->queue.pop_front();
            me->queued_bytes -= m.size();
            auto [ec, n] = co_await ws.async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
        me->closing = true;
        kick();
        while (!reader_done) {
            (void)co_await reader_exit.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (auto it = clients.find(*id); it != clients.end() && it->second == me) clients.erase(it);
        client_gauge = clients.size();
        log(fmt::format("client {} disconnected", id->short_string()));
    }

    void forward(Client& from, base::Bytes m) {
        if (m.empty() || m[0] != std::uint8_t(relay_wire::Kind::send)) return;
        // Only well-formed batches travel on; the relay does not look further.
        if (!relay_wire::for_each_datagram(m, [](auto) {})) return;
        auto it = clients.find(relay_wire::peer_of(m));
        if (it == clients.end()) return;
        auto& to = *it->second;
        if (to.closing || to.queued_bytes + m.size() > options.max_queue_bytes) return;
        // Same layout, addressed by the sender instead of the receiver.
        m[0] = std::uint8_t(relay_wire::Kind::recv);
        std::copy(from.id.bytes().begin(), from.id.bytes().end(), m.begin() + 1);
        to.queued_bytes += m.size();
        to.queue.push_back(std::move(m));
        to.wake.cancel();
    }
};

base::Result<std::shared_ptr<RelayServer>> RelayServer::start(RelayServerOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    auto& o = impl->options;
    if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
        impl->tls.emplace(ssl::context::tls_server);
        boost::system::error_code ec;
        impl->tls->use_certificate_chain_file(o.tls_cert_file, ec);
        if (!ec) impl->tls->use_private_key_file(o.tls_key_file, ssl::context::pem, ec);
        if (ec) return base::fail(fmt::format("relay TLS files: {}", ec.message()));
    }
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(o.address, ec);
    if (ec) return base::fail(fmt::format("invalid listen address: {}", o.address));
    tcp::endpoint at(addr, o.port);
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(fmt::format("could not listen on {}:{}: {}", o.address, o.port, ec.message()));
    asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
    return std::shared_ptr<RelayServer>(new RelayServer(impl));
}

RelayServer::~RelayServer() { stop(); }

std::uint16_t RelayServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

std::size_t RelayServer::client_count() const { return impl_->client_gauge; }

void RelayServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    auto impl = impl_;
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(impl->strand, [impl, &done] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        for (auto& w : impl->all)
            if (auto c = w.lock()) {
                c->closing = true;
                c->kick();
                c->wake.cancel();
            }
        done.set_value();
    });
    fut.wait();
}

}  // namespace quillmere::p2p::relay
