// The endpoint: UDP sockets, packet demultiplexing, relays, and the public
// handles that hop onto the endpoint's strand.
#include "p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include <cstring>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/core.hpp"

namespace quillmere::p2p {
namespace detail {

namespace {
constexpr int socket_buffer = 8 << 20;
constexpr std::size_t read_batch = 256;
}  // namespace

struct EndpointHandle {
    std::shared_ptr<EndpointCore> core;
    ~EndpointHandle() {
        auto c = core;
        asio::post(c->strand, [c] { c->close(); });
    }
};

struct ConnHandle {
    std::shared_ptr<EndpointHandle> ep;
    std::shared_ptr<ConnCore> core;
    EndpointId remote_id;
    std::string alpn;
    ~ConnHandle() {
        auto c = core;
        asio::post(c->ep->strand, [c] { c->release(); });
    }
};

EndpointCore::EndpointCore(EndpointOptions opts, std::shared_ptr<Identity> id)
    : strand(asio::make_strand(base::runtime_executor())), options(std::move(opts)), identity(std::move(id)) {}

base::Status EndpointCore::open_sockets() {
    using asio::ip::udp;
    auto open = [&](std::optional<udp::socket>& sock, const udp::endpoint& at, bool v6) -> base::Status {
        boost::system::error_code ec;
        sock.emplace(strand);
        sock->open(at.protocol(), ec);
        if (!ec && v6) sock->set_option(asio::ip::v6_only(true), ec);
        if (!ec) sock->bind(at, ec);
        if (!ec) sock->non_blocking(true, ec);
        if (ec) {
            sock.reset();
            return base::fail(ec.message());
        }
        // Large buffers absorb bursts; the kernel may clamp them.
        sock->set_option(asio::socket_base::receive_buffer_size(socket_buffer), ec);
        sock->set_option(asio::socket_base::send_buffer_size(socket_buffer), ec);
        auto local = sock->local_endpoint(ec);
        bound.push_back(local);
        auto& sa = v6 ? local6_ : local4_;
        auto& len = v6 ? local6_len_ : local4_len_;
        std::memcpy(&sa, local.data(), local.size());
        len = static_cast<socklen_t>(local.size());
        return {};
    };
    auto v4 = open(sock4, udp::endpoint(asio::ip::address_v4::any(), 0), false);
    auto v6 = open(sock6, udp::endpoint(asio::ip::address_v6::any(), 0), true);
    if (!v4 && !v6) return base::fail("no UDP socket could be bound", v4.error());
    return {};
}

void EndpointCore::start() {
    auto self = shared_from_this();
    if (sock4) read_loop(self, false);
    if (sock6) read_loop(self, true);
}

void EndpointCore::read_loop(std::shared_ptr<EndpointCore> self, bool v6) {
    (v6 ? *self->sock6 : *self->sock4).async_wait(asio::ip::udp::socket::wait_read, [self, v6](boost::system::error_code ec) {
        auto& sock = v6 ? *self->sock6 : *self->sock4;
        if (self->closed || ec == asio::error::operation_aborted || !sock.is_open()) return;
        ngtcp2_path path{};
        path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(v6 ? &self->local6_ : &self->local4_);
        path.local.addrlen = v6 ? self->local6_len_ : self->local4_len_;
        // Packets that come in while this batch is answered are read before
        // going back to the reactor, which costs a thread hand-off.
        for (int pass = 0; pass < 4; ++pass) {
            std::size_t got = 0;
            for (; got < read_batch; ++got) {
                SocketAddr from;
                boost::system::error_code rec;
                std::size_t n = sock.receive_from(asio::buffer(self->rxbuf_), from, 0, rec);
                if (rec) break;
                path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(from.data());
                path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
                Route r;
                r.udp = from;
                self->on_datagram(path, r, {self->rxbuf_.data(), n});
                if (self->closed) return;
            }
            self->flush_touched();
            if (got == 0) break;
        }
        read_loop(self, v6);
    });
}

void EndpointCore::on_datagram(const ngtcp2_path& path, const Route& route, std::span<const std::uint8_t> data) {
    if (closed || data.empty()) return;
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cid_len) != 0) return;
    std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    std::shared_ptr<ConnCore> c;
    if (auto it = by_cid.find(key); it != by_cid.end()) c = it->second.lock();
    if (!c) {
        ngtcp2_pkt_hd hd{};
        if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
        // Strangers get a bounded number of handshakes at once.
        if (pending_incoming >= options.max_pending_incoming) return;
        c = std::make_shared<ConnCore>(shared_from_this(), true);
        if (!c->start_server(route, hd, path)) return;
        conns.insert(c);
        c->counted_pending = true;
        ++pending_incoming;
        if (!options.alpns.empty()) {
            c->queued_incoming = true;
            incoming.push_back(c);
            incoming_ready.notify();
        }
    }
    c->on_packet(path, data);
    if (!c->touched) {
        c->touched = true;
        touched.push_back(c);
    }
}

void EndpointCore::flush_touched() {
    auto batch = std::move(touched);
    touched.clear();
    for (auto& c : batch) {
        c->touched = false;
        c->flush();
    }
}

void EndpointCore::send_udp(const SocketAddr& to, std::span<const std::uint8_t> data) {
    auto& sock = to.protocol() == asio::ip::udp::v6() ? sock6 : sock4;
    if (!sock || !sock->is_open()) return;
    boost::system::error_code ec;
    // A full socket buffer drops the packet; QUIC loss recovery resends it.
    sock->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
}

std::uint8_t* EndpointCore::tx_slot(bool v6) {
    auto& b = v6 ? tx6_ : tx4_;
    return b.buf.data() + b.n * tx_slot_size;
}

void EndpointCore::tx_commit(bool v6, const ngtcp2_addr& to, std::size_t len) {
    auto& b = v6 ? tx6_ : tx4_;
    std::memcpy(&b.to[b.n], to.addr, to.addrlen);
    b.iov[b.n] = {b.buf.data() + b.n * tx_slot_size, len};
    auto& h = b.msgs[b.n].msg_hdr;
    h = {};
    h.msg_name = &b.to[b.n];
    h.msg_namelen = to.addrlen;
    h.msg_iov = &b.iov[b.n];
    h.msg_iovlen = 1;
    if (++b.n == tx_batch) tx_send(v6);
}

void EndpointCore::tx_flush() {
    if (tx4_.n) tx_send(false);
    if (tx6_.n) tx_send(true);
}

void EndpointCore::tx_send(bool v6) {
    auto& b = v6 ? tx6_ : tx4_;
    auto& sock = v6 ? sock6 : sock4;
    std::size_t done = 0;
    while (sock && sock->is_open() && done < b.n) {
        int r = ::sendmmsg(sock->native_handle(), b.msgs.data() + done, static_cast<unsigned>(b.n - done), 0);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            // A full socket buffer drops the rest; QUIC loss recovery resends it.
            break;
        }
    }
    b.n = 0;
}

void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& c) { by_cid[cid] = c; }

void EndpointCore::unregister_cid(const std::string& cid) { by_cid.erase(cid); }

void EndpointCore::forget(ConnCore* c) {
    std::erase_if(incoming, [c](auto& p) { return p.get() == c; });
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->get() == c) {
            conns.erase(it);
            break;
        }
    }
}

std::shared_ptr<RelayClient> EndpointCore::relay_for(const RelayUrl& url, bool advertised) {
    auto key = url.key();
    auto match = [&](auto& r) { return r->url().key() == key; };
    if (auto it = std::find_if(relays.begin(), relays.end(), match); it != relays.end()) return *it;
    if (auto it = std::find_if(dialed.begin(), dialed.end(), match); it != dialed.end()) {
        auto r = *it;
        if (advertised) {
            dialed.erase(it);
            relays.push_back(r);
        }
        return r;
    }
    auto r = std::make_shared<RelayClient>(shared_from_this(), url);
    (advertised ? relays : dialed).push_back(r);
    r->start();
    return r;
}

bool EndpointCore::online_now() const { return !closed && (relays.empty() || relays.front()->connected()); }

void EndpointCore::relay_state_changed() { online_changed.notify(); }

std::vector<std::shared_ptr<RelayClient>> EndpointCore::close() {
    if (closed) return {};
    auto self = shared_from_this();
    std::vector<std::shared_ptr<ConnCore>> all(conns.begin(), conns.end());
    for (auto& c : all) c->close_local(0, "endpoint closed", base::Error("endpoint closed"));
    closed = true;
    closed_flag = true;
    incoming.clear();
    conns.clear();
    by_cid.clear();
    std::vector<std::shared_ptr<RelayClient>> stopped = std::move(relays);
    stopped.insert(stopped.end(), dialed.begin(), dialed.end());
    for (auto& r : stopped) r->stop();
    relays.clear();
    dialed.clear();
    {
        std::lock_guard lock(addr_mutex);
        relay_texts.clear();
    }
    boost::system::error_code ec;
    if (sock4) sock4->close(ec);
    if (sock6) sock6->close(ec);
    incoming_ready.notify();
    online_changed.notify();
    return stopped;
}

namespace {

base::Error closed_error(const ConnCore& c) { return c.error.value_or(base::Error("connection closed")); }

void update_relay_texts(EndpointCore& core) {
    std::vector<std::string> texts;
    for (auto& r : core.relays) texts.push_back(r->url().text);
    std::lock_guard lock(core.addr_mutex);
    core.relay_texts = std::move(texts);
}

}  // namespace
}  // namespace detail

using detail::ConnCore;
using detail::ConnHandle;
using detail::EndpointCore;
using detail::EndpointHandle;

// --- SendStream / RecvStream -------------------------------------------------

// Public operations run their body on the endpoint's strand. The closure is
// a named local and only its awaitable goes to co_spawn: g++ 12 miscompiles
// closures handed to co_spawn or to a coroutine by value.

asio::awaitable<base::Status> SendStream::write_all(std::span<const std::uint8_t> data) {
    auto c = conn_->core;
    auto s = stream_;
    auto fn = [c, s, data]() -> asio::awaitable<base::Status> {
        std::size_t off = 0;
        while (off < data.size()) {
            if (s->send_error) co_return std::unexpected(*s->send_error);
            if (c->state == ConnCore::State::closed) co_return std::unexpected(detail::closed_error(*c));
            if (s->fin_requested) co_return base::fail("stream already finished");
            std::uint64_t buffered = s->queued - s->acked;
            if (buffered >= detail::send_buffer_cap) {
                co_await s->send_space.wait();
                continue;
            }
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - off, detail::send_buffer_cap - buffered));
            s->append_chunks(data.subspan(off, n));
            off += n;
            c->schedule_flush();
        }
        co_return base::Status{};
    };
    co_return co_await asio::co_spawn((*c->ep).strand, fn(), asio::use_awaitable);
}

asio::awaitable<base::Status> SendStream::finish() {
    auto c = conn_->core;
    auto s = stream_;
    auto fn = [c, s]() -> asio::awaitable<base::Status> {
        if (s->send_error) co_return std::unexpected(*s->send_error);
        if (c->state == ConnCore::State::closed) co_return std::unexpected(detail::closed_error(*c));
        s->fin_requested = true;
        c->schedule_flush();
        co_return base::Status{};
    };
    co_return co_await asio::co_spawn((*c->ep).strand, fn(), asio::use_awaitable);
}

asio::awaitable<base::Result<std::optional<base::Bytes>>> RecvStream::read_exact(std::size_t n) {
    auto c = conn_->core;
    auto s = stream_;
    auto fn = [c, s, n]() -> asio::awaitable<base::Result<std::optional<base::Bytes>>> {
            base::Bytes out;
            out.reserve(n);
            // Bytes move out as they come so that flow control keeps granting
            // credit even when n is larger than the receive window.
            for (;;) {
                std::size_t take = std::min(n - out.size(), s->readable_bytes());
                if (take > 0) {
                    auto from = s->rbuf.begin() + static_cast<std::ptrdiff_t>(s->rpos);
                    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
                    s->rpos += take;
                    if (s->rpos == s->rbuf.size()) {
                        s->rbuf.clear();
                        s->rpos = 0;
                    }
                    c->consumed(*s, take);
                }
                if (out.size() == n) co_return std::optional<base::Bytes>(std::move(out));
                if (s->recv_fin) co_return std::optional<base::Bytes>();
                if (s->recv_error) co_return std::unexpected(*s->recv_error);
                s->want = std::min(n - out.size(), detail::read_wake_bytes);
                co_await s->readable.wait();
                s->want = 0;
            }
        };
    co_return co_await asio::co_spawn((*c->ep).strand, fn(), asio::use_awaitable);
}

// --- Connection / Incoming ---------------------------------------------------

const EndpointId& Connection::remote_id() const { return h_->remote_id; }
const std::string& Connection::alpn() const { return h_->alpn; }
bool Connection::is_relayed() const { return h_->core->route.relayed; }

asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> Connection::open_bi() {
    auto h = h_;
    auto fn = [h]() -> asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> {
            auto s = h->core->open_stream();
            if (!s) co_return std::unexpected(s.error());
            SendStream tx;
            tx.conn_ = h;
            tx.stream_ = *s;
            RecvStream rx;
            rx.conn_ = h;
            rx.stream_ = *s;
            co_return std::pair{std::move(tx), std::move(rx)};
        };
    co_return co_await asio::co_spawn((*h->core->ep).strand, fn(), asio::use_awaitable);
}

asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> Connection::accept_bi() {
    auto h = h_;
    auto fn = [h]() -> asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> {
            auto& c = *h->core;
            for (;;) {
                if (!c.incoming_streams.empty()) {
                    auto s = c.incoming_streams.front();
                    c.incoming_streams.pop_front();
                    SendStream tx;
                    tx.conn_ = h;
                    tx.stream_ = s;
                    RecvStream rx;
                    rx.conn_ = h;
                    rx.stream_ = s;
                    co_return std::pair{std::move(tx), std::move(rx)};
                }
                if (c.state == ConnCore::State::closed) co_return std::unexpected(detail::closed_error(c));
                co_await c.changed.wait();
            }
        };
    co_return co_await asio::co_spawn((*h->core->ep).strand, fn(), asio::use_awaitable);
}

asio::awaitable<void> Connection::close(std::uint64_t code, std::string reason) {
    auto h = h_;
    auto fn = [h, code, reason]() -> asio::awaitable<void> {
        h->core->close_local(code, reason, base::Error("connection closed locally"));
        co_return;
    };
    co_await asio::co_spawn((*h->core->ep).strand, fn(), asio::use_awaitable);
}

asio::awaitable<base::Result<Connection>> Incoming::handshake() {
    auto h = h_;
    auto fn = [h]() -> asio::awaitable<base::Result<Connection>> {
        auto& c = *h->core;
        while (c.state == ConnCore::State::handshaking) co_await c.changed.wait();
        if (c.state == ConnCore::State::closed) co_return std::unexpected(detail::closed_error(c));
        h->remote_id = *c.peer_id;
        h->alpn = c.alpn;
        Connection conn;
        conn.h_ = h;
        co_return conn;
    };
    co_return co_await asio::co_spawn((*h->core->ep).strand, fn(), asio::use_awaitable);
}

// --- Endpoint ----------------------------------------------------------------

asio::awaitable<base::Result<Endpoint>> Endpoint::bind(EndpointOptions options) {
    std::vector<RelayUrl> urls;
    for (auto& text : options.relay_urls) {
        auto u = RelayUrl::parse(text);
        if (!u) co_return base::fail(fmt::format("invalid relay URL: {}", text), u.error());
        urls.push_back(*u);
    }
    auto identity = Identity::generate();
    if (!identity) co_return base::fail("could not create the endpoint key", identity.error());
    auto core = std::make_shared<EndpointCore>(std::move(options), *identity);
    if (auto st = core->open_sockets(); !st) co_return base::fail("could not bind the endpoint's sockets", st.error());
    auto fn = [core, urls]() -> asio::awaitable<void> {
        core->start();
        for (auto& u : urls) core->relay_for(u, true);
        detail::update_relay_texts(*core);
        co_return;
    };
    co_await asio::co_spawn((*core).strand, fn(), asio::use_awaitable);
    Endpoint ep;
    ep.h_ = std::make_shared<EndpointHandle>();
    ep.h_->core = core;
    co_return ep;
}

const EndpointId& Endpoint::id() const { return h_->core->identity->id(); }

asio::awaitable<bool> Endpoint::online(std::chrono::milliseconds timeout) const {
    auto core = h_->core;
    auto fn = [core, timeout]() -> asio::awaitable<bool> {
        auto deadline = detail::Clock::now() + timeout;
        for (;;) {
            if (core->online_now()) co_return true;
            if (core->closed || detail::Clock::now() >= deadline) co_return false;
            co_await core->online_changed.wait(deadline);
        }
    };
    co_return co_await asio::co_spawn((*core).strand, fn(), asio::use_awaitable);
}

LocalAddr Endpoint::addr() const {
    auto& core = *h_->core;
    LocalAddr out;
    std::uint16_t port4 = 0, port6 = 0;
    for (auto& b : core.bound) (b.address().is_v6() ? port6 : port4) = b.port();
    ifaddrs* list = nullptr;
    if (!core.closed_flag && getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
            if (i->ifa_addr->sa_family == AF_INET && port4) {
                auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
                asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &sin->sin_addr, 4);
                out.direct_addrs.emplace_back(asio::ip::address_v4(b), port4);
            } else if (i->ifa_addr->sa_family == AF_INET6 && port6) {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sin6->sin6_addr, 16);
                asio::ip::address_v6 a(b);
                // Link-local addresses need a zone that a peer cannot use.
                if (a.is_link_local()) continue;
                out.direct_addrs.emplace_back(a, port6);
            }
        }
        freeifaddrs(list);
    }
    std::sort(out.direct_addrs.begin(), out.direct_addrs.end(), [](const SocketAddr& a, const SocketAddr& b) {
        if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
        return a < b;
    });
    out.direct_addrs.erase(std::unique(out.direct_addrs.begin(), out.direct_addrs.end()), out.direct_addrs.end());
    std::lock_guard lock(core.addr_mutex);
    out.relay_urls = core.relay_texts;
    return out;
}

std::vector<SocketAddr> Endpoint::bound_sockets() const { return h_->core->bound; }

asio::awaitable<base::Status> Endpoint::add_relay(std::string url, std::uint16_t) {
    auto u = RelayUrl::parse(url);
    if (!u) co_return base::fail(fmt::format("invalid relay URL: {}", url), u.error());
    auto core = h_->core;
    auto fn = [core, r = *u]() -> asio::awaitable<void> {
        if (core->closed) co_return;
        core->relay_for(r, true);
        detail::update_relay_texts(*core);
        core->relay_state_changed();
    };
    co_await asio::co_spawn((*core).strand, fn(), asio::use_awaitable);
    co_return base::Status{};
}

asio::awaitable<void> Endpoint::remove_relay(std::string url) {
    auto u = RelayUrl::parse(url);
    if (!u) co_return;
    auto core = h_->core;
    auto fn = [core, key = u->key()]() -> asio::awaitable<void> {
        if (core->closed) co_return;
        std::vector<std::shared_ptr<detail::RelayClient>> gone;
        for (auto* list : {&core->relays, &core->dialed}) {
            std::erase_if(*list, [&](auto& r) {
                if (r->url().key() != key) return false;
                gone.push_back(r);
                return true;
            });
        }
        for (auto& r : gone) {
            // Connections that ran through it have no path left.
            std::vector<std::shared_ptr<ConnCore>> affected;
            for (auto& c : core->conns)
                if (c->route.relayed && c->route.relay == r) affected.push_back(c);
            for (auto& c : affected) c->close_local(0, "relay removed", base::Error("relay removed"));
            r->stop();
        }
        detail::update_relay_texts(*core);
        core->relay_state_changed();
    };
    co_await asio::co_spawn((*core).strand, fn(), asio::use_awaitable);
}

bool Endpoint::is_closed() const { return h_->core->closed_flag; }

asio::awaitable<void> Endpoint::close() {
    auto core = h_->core;
    auto fn = [core]() -> asio::awaitable<void> {
        // Relay sessions are the endpoint's own tasks: they get a moment to
        // say goodbye and end, so that nothing of it is left running.
        auto deadline = detail::Clock::now() + std::chrono::milliseconds(500);
        for (auto& r : core->close()) co_await r->wait_stopped(deadline);
    };
    co_await asio::co_spawn((*core).strand, fn(), asio::use_awaitable);
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
    auto h = h_;
    auto fn = [h]() -> asio::awaitable<std::optional<Incoming>> {
        auto& core = *h->core;
        for (;;) {
            if (core.closed) co_return std::nullopt;
            if (!core.incoming.empty()) {
                auto c = core.incoming.front();
                core.incoming.pop_front();
                c->queued_incoming = false;
                if (c->state != ConnCore::State::handshaking) c->uncount();
                Incoming in;
                in.h_ = std::make_shared<ConnHandle>();
                in.h_->ep = h;
                in.h_->core = c;
                co_return in;
            }
            co_await core.incoming_ready.wait();
        }
    };
    co_return co_await asio::co_spawn((*h->core).strand, fn(), asio::use_awaitable);
}

asio::awaitable<base::Result<Connection>> Endpoint::connect(EndpointAddr to, std::string alpn) {
    auto h = h_;
    auto fn = [h, to = std::move(to), alpn = std::move(alpn)]() -> asio::awaitable<base::Result<Connection>> {
            auto& core = *h->core;
            auto fail = [&](std::string why) {
                return base::fail(fmt::format("could not connect to endpoint {}", to.id.short_string()),
                                  base::Error(std::move(why)));
            };
            if (core.closed) co_return fail("endpoint closed");
            if (to.id == core.identity->id()) co_return fail("cannot connect to itself");
            std::vector<std::shared_ptr<ConnCore>> tries;
            std::optional<base::Error> first_error;
            auto start = [&](const detail::Route& r) {
                auto c = std::make_shared<ConnCore>(h->core, false);
                if (auto st = c->start_client(r, to.id, alpn); !st) {
                    if (!first_error) first_error = st.error();
                    return;
                }
                core.conns.insert(c);
                tries.push_back(c);
            };
            std::vector<SocketAddr> seen;
            for (auto& a : to.direct_addrs) {
                if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
                seen.push_back(a);
                detail::Route r;
                r.udp = a;
                start(r);
            }
            if (to.relay_url) {
                if (auto u = RelayUrl::parse(*to.relay_url)) {
                    detail::Route r;
                    r.relayed = true;
                    r.relay = core.relay_for(*u, false);
                    r.relay_peer = to.id;
                    start(r);
                }
            }
            if (tries.empty()) co_return fail(first_error ? first_error->message() : "no address to reach it");
            auto race = std::make_shared<detail::Race>();
            auto& progress = race->progress;
            std::shared_ptr<ConnCore> winner;
            // Also when this coroutine is cancelled: every attempt not handed
            // out stops.
            struct Settle {
                std::vector<std::shared_ptr<ConnCore>>& tries;
                std::shared_ptr<ConnCore> kept;
                ~Settle() {
                    for (auto& c : tries) {
                        c->race.reset();
                        if (c != kept) c->close_local(0, "superseded", base::Error("superseded"));
                    }
                }
            } settle{tries, nullptr};
            for (auto& c : tries) c->race = race;
            for (auto& c : tries) c->flush();
            auto deadline = detail::Clock::now() + core.options.connect_timeout;
            bool timed_out = false;
            for (;;) {
                bool any_open = false;
                for (auto& c : tries) {
                    if (c->state == ConnCore::State::established && c.get() == race->winner) {
                        winner = c;
                        break;
                    }
                    if (c->state == ConnCore::State::handshaking) any_open = true;
                }
                if (winner || !any_open) break;
                if (detail::Clock::now() >= deadline) {
                    timed_out = true;
                    break;
                }
                co_await progress.wait(deadline);
            }
            if (!winner) {
                if (timed_out) co_return fail("timed out");
                // A peer that answered says more than a path that timed out.
                const base::Error* best = nullptr;
                for (auto& c : tries) {
                    if (!c->error) continue;
                    if (!best || best->message().find("timed out") != std::string::npos) best = &*c->error;
                }
                co_return fail(best ? best->message() : "failed");
            }
            Connection conn;
            conn.h_ = std::make_shared<ConnHandle>();
            conn.h_->ep = h;
            conn.h_->core = winner;
            conn.h_->remote_id = *winner->peer_id;
            conn.h_->alpn = winner->alpn;
            settle.kept = winner;
            co_return conn;
        };
    co_return co_await asio::co_spawn((*h->core).strand, fn(), asio::use_awaitable);
}

}  // namespace quillmere::p2p
