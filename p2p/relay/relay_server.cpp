#include "p2p/relay/relay_server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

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
using Clock = std::chrono::steady_clock;

// Descriptors kept free for everything else of the process.
constexpr std::size_t reserved_fds = 64;
constexpr auto accept_backoff = std::chrono::milliseconds(100);
constexpr auto sweep_interval = std::chrono::milliseconds(500);
constexpr auto stop_wait = std::chrono::seconds(2);
// The kernel doubles it; 1 MiB in flight keeps a 100 ms path at 10 MB/s.
constexpr int client_send_buffer = 512 * 1024;
// What one logged-in client may hold besides its queue: socket, TLS state,
// WebSocket buffers and a read buffer grown to the largest message.
constexpr std::size_t client_memory = 128 << 10;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Where a connection comes from, for the limits per address: an IPv4 address
// (IPv4-mapped ones included), or the /64 of an IPv6 one, which is what one
// site is usually handed.
using Place = std::array<std::uint8_t, 16>;

Place place_of(const asio::ip::address& a) {
    Place p{};
    if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
        auto b = a.to_v6().to_bytes();
        std::copy_n(b.begin(), 8, p.begin());
        return p;
    }
    auto b = (a.is_v4() ? a.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6())).to_bytes();
    p[10] = p[11] = 0xff;
    std::copy(b.begin(), b.end(), p.begin() + 12);
    return p;
}

// The memory this process may use: the machine's, or less where its cgroup
// (or one above it) sets a limit.
std::size_t memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::size_t mem = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : std::size_t(4) << 30;
    std::ifstream self("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(self, line))
        if (line.starts_with("0::")) path = line.substr(3);
    for (;;) {
        std::ifstream max("/sys/fs/cgroup" + path + "/memory.max");
        // "max" where there is no limit.
        if (unsigned long long v = 0; max >> v) mem = std::min<std::size_t>(mem, v);
        auto slash = path.rfind('/');
        if (slash == std::string::npos || path.empty()) break;
        path.resize(slash);
    }
    return mem;
}

struct Client;
using Waiting = std::list<std::shared_ptr<Client>>;
// The not yet logged-in connections of one place: early ones (before the
// upgrade), and those inside their login exchange.
struct Line {
    Waiting stage[2];
};
using Lines = std::map<Place, Line>;
constexpr int early = 0, exchange = 1;

// One connection, from accept to close. It lives on one runtime thread (ex);
// other threads reach it only through its queue (under qmu) and by posting.
struct Client : std::enable_shared_from_this<Client> {
    Client(asio::any_io_executor executor, const tcp::endpoint& from)
        : ex(std::move(executor)),
          addr(from.address()),
          port(from.port()),
          place(place_of(addr)),
          wake(ex, Clock::time_point::max()) {}

    asio::any_io_executor ex;
    asio::ip::address addr;
    std::uint16_t port;
    const Place place;
    asio::steady_timer wake;          // on ex: the writer waits on it
    std::function<void()> close_fn;   // on ex: closes the socket, while the session runs

    // Under the intake's mutex.
    int stage = -1;  // early or exchange while waiting to log in
    Lines::iterator line;
    Waiting::iterator waiting_at;
    std::list<std::weak_ptr<Client>>::iterator all_at;

    // On ex.
    EndpointId id;
    bool logged_in = false;  // listed in the server's clients

    std::atomic<bool> closing{false};
    // When the write under way began (0: none); read by the stall sweep.
    std::atomic<std::int64_t> write_since{0};

    std::mutex qmu;
    std::deque<base::Bytes> queue;
    std::size_t queued_bytes = 0;  // queued and being written
    bool wake_posted = false;

    // From any thread.
    void kick() {
        closing = true;
        asio::post(ex, [self = shared_from_this()] {
            self->wake.cancel();
            if (self->close_fn) self->close_fn();
        });
    }
};

// Connections that have not logged in yet, and every connection for stop().
// A newcomer beyond the limits takes the slot of the oldest early connection
// of the place that holds the most early ones. Connections inside their login
// exchange are never pushed out by newcomers: they hold at most half the
// slots, and one that enters the exchange when those are taken gets one only
// from a place holding more of them than its own.
class Intake {
public:
    void set_limits(std::size_t total, std::size_t per_place) {
        total_ = std::max<std::size_t>(2, total);
        exchange_cap_ = total_ / 2;
        per_place_ = std::max<std::size_t>(1, per_place);
    }

    // Returns the connection that makes room for `c`, to be closed.
    std::shared_ptr<Client> admit(const std::shared_ptr<Client>& c) {
        std::lock_guard lock(mu_);
        c->line = lines_.try_emplace(c->place).first;
        c->all_at = all_.insert(all_.end(), c);
        std::shared_ptr<Client> out;
        if (c->line->second.stage[early].size() >= per_place_) {
            out = take(*c->line->second.stage[early].front());
        } else if (count_[early] + count_[exchange] >= total_) {
            out = take_from_fullest(early);
        }
        put(c, early);
        tidy(out.get());
        return out;
    }

    // After the upgrade, before the challenge. False when `c` is to close:
    // pushed out before, or no slot for it.
    std::pair<bool, std::shared_ptr<Client>> enter_exchange(Client& c) {
        std::lock_guard lock(mu_);
        if (c.stage != early) return {false, nullptr};
        const std::size_t mine = c.line->second.stage[exchange].size();
        std::shared_ptr<Client> out;
        if (mine < per_place_ && count_[exchange] >= exchange_cap_ && rank_[exchange].rbegin()->first > mine)
            out = take_from_fullest(exchange);
        auto self = take(c);
        if (mine >= per_place_ || count_[exchange] >= exchange_cap_) {
            tidy(&c);
            return {false, nullptr};
        }
        put(self, exchange);
        tidy(out.get());
        return {true, std::move(out)};
    }

    // True when `c` was still waiting (and now no longer is).
    bool leave(Client& c) {
        std::lock_guard lock(mu_);
        if (c.stage < 0) return false;
        take(c);
        tidy(&c);
        return true;
    }

    void gone(Client& c) {
        std::lock_guard lock(mu_);
        if (c.stage >= 0) {
            take(c);
            tidy(&c);
        }
        all_.erase(c.all_at);
        if (all_.empty()) none_.notify_all();
    }

    // Until every connection has gone, or `limit` has passed.
    void wait_until_none(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        none_.wait_for(lock, limit, [this] { return all_.empty(); });
    }

    // An early connection to close when descriptors run out.
    std::shared_ptr<Client> make_room() {
        std::lock_guard lock(mu_);
        if (count_[early] == 0) return nullptr;
        auto out = take_from_fullest(early);
        tidy(out.get());
        return out;
    }

    template <class Fn>
    void for_all(Fn fn) {
        std::lock_guard lock(mu_);
        for (auto& w : all_)
            if (auto c = w.lock()) fn(*c);
    }

private:
    void rank(int s, const Place& p, std::size_t from, std::size_t to) {
        if (from) rank_[s].erase({from, p});
        if (to) rank_[s].insert({to, p});
    }
    void put(const std::shared_ptr<Client>& c, int s) {
        auto& w = c->line->second.stage[s];
        rank(s, c->place, w.size(), w.size() + 1);
        c->waiting_at = w.insert(w.end(), c);
        c->stage = s;
        ++count_[s];
    }
    std::shared_ptr<Client> take(Client& c) {
        auto& w = c.line->second.stage[c.stage];
        rank(c.stage, c.place, w.size(), w.size() - 1);
        auto out = std::move(*c.waiting_at);
        w.erase(c.waiting_at);
        --count_[c.stage];
        c.stage = -1;
        return out;
    }
    std::shared_ptr<Client> take_from_fullest(int s) {
        auto& fullest = lines_.find(rank_[s].rbegin()->second)->second.stage[s];
        return take(*fullest.front());
    }
    // Once `c` waits no more, its place may go.
    void tidy(Client* c) {
        if (c && c->line->second.stage[early].empty() && c->line->second.stage[exchange].empty()) {
            lines_.erase(c->line);
            c->line = lines_.end();
        }
    }

    std::mutex mu_;
    std::size_t total_ = 2, exchange_cap_ = 1, per_place_ = 1;
    Lines lines_;
    // (waiting connections, place) per stage: the fullest place last.
    std::set<std::pair<std::size_t, Place>> rank_[2];
    std::size_t count_[2] = {0, 0};
    std::list<std::weak_ptr<Client>> all_;
    std::condition_variable none_;
};

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
    RelayServerOptions options;
    std::vector<asio::any_io_executor> threads;
    tcp::acceptor acceptor;
    asio::steady_timer sweep_timer;
    std::optional<ssl::context> tls;
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> client_gauge{0};
    std::atomic<std::size_t> total_queued{0};
    std::size_t client_cap = 0, pending_cap = 0;
    unsigned next_thread = 0;  // acceptor's thread only

    // Guards the tables below; forwarding takes it shared, per new destination.
    std::shared_mutex mu;
    std::map<EndpointId, std::shared_ptr<Client>> clients;
    std::map<Place, std::size_t> clients_from;
    // Apart from mu: a flood of connections that never log in takes only this.
    Intake intake;

    Impl()
        : threads(make_threads()),
          acceptor(threads.front()),
          sweep_timer(threads.front()) {}

    static std::vector<asio::any_io_executor> make_threads() {
        std::vector<asio::any_io_executor> out;
        for (unsigned i = 0; i < base::runtime_threads(); ++i) out.emplace_back(base::runtime_executor(i));
        return out;
    }

    void log(std::string_view line) {
        if (options.log) options.log(line);
    }

    // Caps below the descriptor limit (an accept that fails for want of one
    // is worse than a refusal) and within half the memory, the queues' budget
    // included.
    void set_caps() {
        rlimit rl{};
        std::size_t fds = 1 << 20;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) fds = rl.rlim_cur;
        std::size_t room = fds > 2 * reserved_fds ? fds - reserved_fds : fds / 2;
        pending_cap = std::max<std::size_t>(2, std::min(options.max_pending, room / 4));
        std::size_t memory = memory_bytes() / 2;
        memory = memory > options.max_total_queue_bytes ? memory - options.max_total_queue_bytes : 0;
        client_cap = std::min(room > pending_cap ? room - pending_cap : 1, memory / client_memory);
        if (options.max_clients > 0) client_cap = std::min(client_cap, options.max_clients);
        client_cap = std::max<std::size_t>(1, client_cap);
        intake.set_limits(pending_cap, options.max_pending_per_address);
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        bool warned = false;
        for (;;) {
            auto& target = threads[next_thread++ % threads.size()];
            auto [ec, sock] = co_await acceptor.async_accept(target, asio::as_tuple(asio::use_awaitable));
            if (stopped) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
                    ec == asio::error::no_memory) {
                    // The connection stays in the backlog: retrying at once
                    // would spin. Free what can be freed and wait a little.
                    if (!warned) log(fmt::format("accept: {}; backing off", ec.message()));
                    warned = true;
                    if (auto out = intake.make_room()) out->kick();
                    asio::steady_timer pause(threads.front(), accept_backoff);
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                continue;
            }
            warned = false;
            boost::system::error_code ignored;
            auto peer = sock.remote_endpoint(ignored);
            if (ignored) continue;
            auto c = std::make_shared<Client>(target, peer);
            if (auto out = intake.admit(c)) out->kick();
            sock.set_option(tcp::no_delay(true), ignored);
            // What a client does not read waits in its queue, under the budget,
            // rather than in kernel buffers that grow to megabytes each.
            sock.set_option(asio::socket_base::send_buffer_size(client_send_buffer), ignored);
            asio::co_spawn(target, session(c, std::move(sock)), [self, c](std::exception_ptr) { self->ended(*c); });
        }
    }

    // Every session ends here, whatever stopped it.
    void ended(Client& c) {
        c.closing = true;
        c.close_fn = nullptr;
        std::size_t dropped = 0;
        {
            std::lock_guard q(c.qmu);
            dropped = c.queued_bytes;
            c.queue.clear();
            c.queued_bytes = 0;
        }
        total_queued -= dropped;
        intake.gone(c);
        if (!c.logged_in) return;
        std::unique_lock lock(mu);
        // Not when a newer session with its key replaced it.
        if (auto it = clients.find(c.id); it != clients.end() && it->second.get() == &c) {
            clients.erase(it);
            uncount(c.place);
            client_gauge = clients.size();
            lock.unlock();
            log(fmt::format("client {} disconnected", c.id.short_string()));
        }
    }

    // Under mu (exclusive).
    void uncount(const Place& p) {
        if (auto it = clients_from.find(p); it != clients_from.end() && --it->second == 0) clients_from.erase(it);
    }

    asio::awaitable<void> session(std::shared_ptr<Client> c, tcp::socket sock) {
        auto self = shared_from_this();
        // The key proof must come within the time limit, pings or not, TLS
        // included. Closing the socket ends whatever is under way.
        asio::steady_timer auth_timer(c->ex, options.auth_timeout);
        auth_timer.async_wait([c](boost::system::error_code ec) {
            if (!ec && c->close_fn) c->close_fn();
        });
        if (tls) {
            websocket::stream<ssl::stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(sock)), *tls);
            c->close_fn = [&ws] {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
            };
            Unhook unhook{*c};
            if (c->closing) co_return;
            auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            co_await serve(ws, c, auth_timer);
        } else {
            websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(sock)));
            c->close_fn = [&ws] {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
            };
            Unhook unhook{*c};
            if (c->closing) co_return;
            co_await serve(ws, c, auth_timer);
        }
    }

    // Leaves with the stream that close_fn reaches.
    struct Unhook {
        Client& c;
        ~Unhook() { c.close_fn = nullptr; }
    };

    template <class Ws>
    asio::awaitable<void> serve(Ws& ws, std::shared_ptr<Client> c, asio::steady_timer& auth_timer) {
        auto self = shared_from_this();
        ws.binary(true);
        ws.auto_fragment(false);
        // Before the proof only the proof is read: small, and no bigger.
        ws.read_message_max(1 + EndpointId::size + relay_wire::signature_size + 64);
        ws.set_option(websocket::stream_base::timeout{options.auth_timeout, options.idle_timeout, true});
        auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        auto [admitted, pushed_out] = intake.enter_exchange(*c);
        if (pushed_out) pushed_out->kick();
        if (!admitted) co_return;
        std::array<std::uint8_t, relay_wire::challenge_size> nonce{};
        base::random_bytes(nonce);
        auto challenge = relay_wire::make_challenge(nonce);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(challenge), asio::as_tuple(asio::use_awaitable));
        beast::flat_buffer buf;
        if (!wec) {
            auto [rec, rn] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            wec = rec;
        }
        if (wec || c->closing) co_return;
        std::span<const std::uint8_t> msg(static_cast<const std::uint8_t*>(buf.data().data()), buf.size());
        std::optional<EndpointId> id;
        if (msg.size() == 1 + EndpointId::size + relay_wire::signature_size &&
            msg[0] == std::uint8_t(relay_wire::Kind::auth)) {
            auto claimed = relay_wire::peer_of(msg);
            if (verify_signature(claimed, relay_wire::signed_payload(nonce), msg.subspan(relay_wire::header_size)))
                id = claimed;
        }
        auto refuse = [&](const char* why) -> asio::awaitable<void> {
            auto [cec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, why),
                                                 asio::as_tuple(asio::use_awaitable));
            (void)cec;
        };
        if (!id) {
            log(fmt::format("refused {}: key proof failed", c->addr.to_string()));
            co_await refuse("authentication failed");
            co_return;
        }
        auth_timer.cancel();
        buf.consume(buf.size());
        ws.read_message_max(relay_wire::max_message + 64);
        c->id = *id;
        // Registered before "ready" goes out: a peer that hears of it at once
        // can already reach it.
        // Before it, and only to the client itself: where it is seen from.
        c->queue.push_back(relay_wire::make_observed({c->addr, c->port}));
        c->queue.push_back(base::Bytes{std::uint8_t(relay_wire::Kind::ready)});
        c->queued_bytes = c->queue.front().size() + 1;
        total_queued += c->queued_bytes;
        if (!intake.leave(*c)) co_return;  // pushed out meanwhile
        std::shared_ptr<Client> replaced;
        const char* refusal = nullptr;
        {
            std::unique_lock lock(mu);
            auto old = clients.find(*id);
            std::size_t here = 0;
            if (auto it = clients_from.find(c->place); it != clients_from.end()) here = it->second;
            // A newer session with the same key replaces the older one, and
            // takes its place in the count.
            if (old != clients.end() && old->second->place == c->place) --here;
            if (here >= options.max_clients_per_address) {
                refusal = "too many clients from this address";
            } else if (old == clients.end() && clients.size() >= client_cap) {
                refusal = "relay full";
            } else {
                if (old != clients.end()) {
                    replaced = old->second;
                    uncount(replaced->place);
                }
                clients[*id] = c;
                ++clients_from[c->place];
                c->logged_in = true;
                client_gauge = clients.size();
            }
        }
        if (refusal) {
            log(fmt::format("refused {}: {}", c->addr.to_string(), refusal));
            co_await refuse(refusal);
            co_return;
        }
        if (replaced) replaced->kick();
        log(fmt::format("client {} connected from {}", id->short_string(), c->addr.to_string()));

        bool reader_done = false;
        asio::steady_timer reader_exit(c->ex, Clock::time_point::max());
        // Kept in this frame until the reader ends.
        auto reader = [&]() -> asio::awaitable<void> {
            beast::flat_buffer rb;
            Route cache;
            for (;;) {
                auto [ec, n] = co_await ws.async_read(rb, asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                base::Bytes m(static_cast<const std::uint8_t*>(rb.data().data()),
                              static_cast<const std::uint8_t*>(rb.data().data()) + rb.size());
                rb.consume(rb.size());
                forward(*c, cache, std::move(m));
            }
            reader_done = true;
            c->closing = true;
            c->wake.cancel();
            reader_exit.cancel();
        };
        asio::co_spawn(c->ex, reader(), asio::detached);

        std::deque<base::Bytes> batch;
        for (;;) {
            {
                std::lock_guard q(c->qmu);
                batch.swap(c->queue);
            }
            if (batch.empty()) {
                if (c->closing) break;
                // Ends by cancellation: forward() wakes it, as does the end.
                (void)co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            bool failed = false;
            while (!batch.empty()) {
                auto m = std::move(batch.front());
                batch.pop_front();
                if (!failed) {
                    c->write_since = now_ns();
                    auto [ec, n] = co_await ws.async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
                    c->write_since = 0;
                    failed = static_cast<bool>(ec);
                }
                {
                    std::lock_guard q(c->qmu);
                    c->queued_bytes -= m.size();
                }
                total_queued -= m.size();
            }
            if (failed) break;
        }
        c->closing = true;
        if (c->close_fn) c->close_fn();
        while (!reader_done) {
            (void)co_await reader_exit.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // The last destination a reader sent to, so that a stream of messages to
    // one peer looks it up once.
    struct Route {
        EndpointId id;
        std::weak_ptr<Client> to;
    };

    // On the sender's thread; the receiver may live on another one.
    void forward(Client& from, Route& cache, base::Bytes m) {
        if (m.empty() || m[0] != std::uint8_t(relay_wire::Kind::send)) return;
        // Only well-formed batches travel on; the relay does not look further.
        if (!relay_wire::for_each_datagram(m, [](auto) {})) return;
        auto dest = relay_wire::peer_of(m);
        auto to = cache.id == dest ? cache.to.lock() : nullptr;
        if (!to || to->closing) {
            std::shared_lock lock(mu);
            auto it = clients.find(dest);
            if (it == clients.end()) return;
            to = it->second;
            cache = {dest, to};
        }
        // Same layout, addressed by the sender instead of the receiver.
        m[0] = std::uint8_t(relay_wire::Kind::recv);
        std::copy(from.id.bytes().begin(), from.id.bytes().end(), m.begin() + 1);
        const std::size_t n = m.size();
        bool post_wake = false;
        {
            std::lock_guard q(to->qmu);
            if (to->closing || to->queued_bytes + n > options.max_queue_bytes) return;
            // The budget of all queues together; over it, datagrams drop and
            // QUIC's loss recovery slows the senders down.
            if (total_queued.fetch_add(n) + n > options.max_total_queue_bytes) {
                total_queued -= n;
                return;
            }
            to->queued_bytes += n;
            to->queue.push_back(std::move(m));
            if (!to->wake_posted) {
                to->wake_posted = true;
                post_wake = true;
            }
        }
        if (!post_wake) return;
        // One hop per batch: what is queued before the wake runs goes with it.
        auto wake = [to] {
            {
                std::lock_guard q(to->qmu);
                to->wake_posted = false;
            }
            to->wake.cancel();
        };
        if (to->ex == from.ex) {
            // The writer is parked on this thread; it runs after this reader.
            wake();
        } else {
            asio::post(to->ex, std::move(wake));
        }
    }

    // Drops clients whose writes have stood still too long: they read nothing
    // while their queue holds part of the shared budget.
    asio::awaitable<void> sweep_loop() {
        auto self = shared_from_this();
        const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(options.stall_timeout).count();
        while (!stopped) {
            sweep_timer.expires_after(sweep_interval);
            auto [ec] = co_await sweep_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || stopped) co_return;
            std::vector<std::shared_ptr<Client>> stalled;
            auto now = now_ns();
            {
                std::shared_lock lock(mu);
                for (auto& [id, c] : clients) {
                    auto since = c->write_since.load();
                    if (since != 0 && now - since > limit && !c->closing) stalled.push_back(c);
                }
            }
            for (auto& c : stalled) {
                log(fmt::format("dropped client {}: it takes nothing", c->id.short_string()));
                c->kick();
            }
        }
    }
};

base::Result<std::shared_ptr<RelayServer>> RelayServer::start(RelayServerOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->set_caps();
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
    asio::co_spawn(impl->threads.front(), impl->accept_loop(), asio::detached);
    asio::co_spawn(impl->threads.front(), impl->sweep_loop(), asio::detached);
    return std::shared_ptr<RelayServer>(new RelayServer(impl));
}

RelayServer::~RelayServer() { stop(); }

std::uint16_t RelayServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

std::size_t RelayServer::client_count() const { return impl_->client_gauge; }

std::size_t RelayServer::client_limit() const { return impl_->client_cap; }

void RelayServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    auto impl = impl_;
    auto shut = [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        impl->sweep_timer.cancel();
        impl->intake.for_all([](Client& c) { c.kick(); });
    };
    // The acceptor belongs to its thread; from that thread it closes at once.
    auto& home = impl->threads.front();
    if (auto* io = home.target<asio::io_context::executor_type>(); io && io->running_in_this_thread()) {
        shut();
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(home, [&] {
        shut();
        done.set_value();
    });
    fut.wait();
    // Off the runtime, sessions end before the caller goes on: one still under
    // way when the process exits would meet libraries already torn down.
    if (base::runtime_thread_index() < 0) impl->intake.wait_until_none(stop_wait);
}

}  // namespace quillmere::p2p::relay
