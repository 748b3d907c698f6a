// Rooms on loopback: the time from card in hand to admitted (direct and
// through a relay server in this process, and while a silent flood from
// another loopback address holds what it can of the admissions), a host's
// fan-out of 1 KiB messages to 16 guests (latency at a steady rate, and the
// highest rate that still reaches every guest) and to guests beside one that
// stopped reading, the memory a joined guest costs, and a host in a process
// of its own under a flood of 1 MiB messages with the page's event reader.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "p2p/relay/relay_server.hpp"
#include "transport/framing.hpp"
#include "transport/host_room.hpp"
#include "transport/room_handle.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace base = quillmere::base;
namespace protocol = quillmere::protocol;
namespace p2p = quillmere::p2p;
namespace relay = quillmere::p2p::relay;
namespace transport = quillmere::transport;
using quillmere::transport::HostConfig;
using quillmere::transport::JoinSettings;
using quillmere::transport::RelayPolicy;
using quillmere::transport::RoomEvent;
using quillmere::transport::RoomHandle;
using quillmere::transport::RoomSettings;
using Clock = std::chrono::steady_clock;

template <class T>
T run(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        base::block_on(std::move(task));
    } else {
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        return std::move(*base::block_on(wrapped(std::move(task))));
    }
}

// Runs the task on runtime thread `index` and waits for it.
template <class T>
T run_on(unsigned index, asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(base::runtime_executor(index), wrapped(std::move(task)), asio::use_future).get());
}

RoomHandle start_host(RelayPolicy relay_policy) {
    HostConfig c;
    c.topic = "bench";
    c.host_name = "Host";
    c.relay_policy = std::move(relay_policy);
    c.lifetime_secs = 3600;
    c.max_turns = 1'000'000'000;
    c.max_members = 200;
    auto h = run(RoomHandle::start_host(std::move(c), RoomSettings{}));
    if (!h) throw std::runtime_error(h.error().chain());
    return *h;
}

JoinSettings guest(const RoomHandle& host, std::string name, bool relay_only) {
    JoinSettings j;
    j.card = host.invite_card();
    std::erase_if(j.card.direct_addrs, [&](const std::string& a) { return relay_only || !a.starts_with("127."); });
    j.member_name = std::move(name);
    j.relay = relay_only ? RelayPolicy::standard() : RelayPolicy::disabled();
    return j;
}

RoomHandle join(const RoomHandle& host, std::string name, bool relay_only = false) {
    auto g = run(RoomHandle::join_guest(guest(host, std::move(name), relay_only), RoomSettings{}));
    if (!g) throw std::runtime_error(g.error().chain());
    return *g;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void latency_counters(benchmark::State& state, const std::vector<double>& ms) {
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["runtime_threads"] = static_cast<double>(base::runtime_threads());
}

std::shared_ptr<relay::RelayServer> start_relay() {
    relay::RelayServerOptions o;
    o.address = "127.0.0.1";
    auto s = relay::RelayServer::start(o);
    if (!s) throw std::runtime_error(s.error().chain());
    return *s;
}

// Card in hand to admitted.
void BM_RoomJoin(benchmark::State& state, bool relayed) {
    std::shared_ptr<relay::RelayServer> server;
    if (relayed) server = start_relay();
    auto host = start_host(relayed ? RelayPolicy::custom(fmt::format("http://127.0.0.1:{}", server->port()))
                                   : RelayPolicy::disabled());
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        auto settings = guest(host, fmt::format("g{}", n++), relayed);
        const auto t0 = Clock::now();
        auto g = run(RoomHandle::join_guest(std::move(settings), RoomSettings{}));
        const std::chrono::duration<double> took = Clock::now() - t0;
        if (!g) {
            state.SkipWithError(g.error().chain().c_str());
            break;
        }
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
        run(g->close("bye"));
    }
    latency_counters(state, ms);
    run(host.close("done"));
}

// One guest's arrivals: latency of each message from its send time, carried
// in the text, until `expected` messages have come.
struct Arrivals {
    std::vector<double> ms;
    std::size_t count = 0;  // received or lost
    std::size_t lost = 0;
    std::promise<void> done;
};

asio::awaitable<void> collect(base::BroadcastReceiver<RoomEvent> rx, Arrivals* a, std::size_t expected) {
    while (a->count < expected) {
        // Taken at once when already there, as the page's forwarder does.
        auto ready = rx.try_receive();
        if (!ready) ready = co_await rx.receive();
        auto& ev = *ready;
        if (!ev) {
            if (ev.error().kind == base::BroadcastError::Kind::Closed) break;
            // Lagged: the lost ones count as not delivered.
            a->lost += ev.error().missed;
            a->count += ev.error().missed;
            continue;
        }
        const auto* m = ev->get_if<RoomEvent::MessageReceived>();
        if (!m) continue;
        const auto sent_ns = std::stoll(m->message.content.substr(0, m->message.content.find(' ')));
        const auto now_ns = Clock::now().time_since_epoch().count();
        a->ms.push_back(static_cast<double>(now_ns - sent_ns) / 1e6);
        ++a->count;
    }
    a->done.set_value();
}

std::string payload(std::size_t size) {
    std::string text = fmt::format("{} ", Clock::now().time_since_epoch().count());
    text.resize(size, 'x');
    return text;
}

// The host's endpoint has runtime thread 0 to itself, as on a host's own
// machine; the guests share the other threads.
struct FanOutRoom {
    RoomHandle host;
    std::vector<RoomHandle> guests;
    explicit FanOutRoom(int n) {
        HostConfig c;
        c.topic = "bench";
        c.host_name = "Host";
        c.relay_policy = RelayPolicy::disabled();
        c.lifetime_secs = 3600;
        c.max_turns = 1'000'000'000;
        c.max_members = 200;
        auto h = run_on(0, RoomHandle::start_host(std::move(c), RoomSettings{}));
        if (!h) throw std::runtime_error(h.error().chain());
        host = *h;
        const unsigned others = std::max(1u, base::runtime_threads() - 1);
        for (int i = 0; i < n; ++i) {
            auto g = run_on(1 + static_cast<unsigned>(i) % others,
                            RoomHandle::join_guest(guest(host, fmt::format("g{}", i), false), RoomSettings{}));
            if (!g) throw std::runtime_error(g.error().chain());
            guests.push_back(*g);
        }
        // The first messages on new connections pay one-time costs (the
        // congestion window opening, first allocations); they are not measured.
        std::size_t delivered = 0;
        (void)send(200, 1000, &delivered);
    }
    ~FanOutRoom() {
        for (auto& g : guests) run(g.close("bye"));
        run(host.close("done"));
    }
    // Sends `count` 1 KiB messages at `rate` per second from one task on the
    // host's thread, as the room's own caller there would: in steps of 1 ms,
    // each step sending what is due by then. Returns the seconds until every
    // guest had every one, and the latencies seen.
    std::pair<double, std::vector<double>> send(std::size_t count, double rate, std::size_t* delivered) {
        std::vector<std::unique_ptr<Arrivals>> arrivals;
        std::vector<std::future<void>> finished;
        const unsigned others = std::max(1u, base::runtime_threads() - 1);
        for (std::size_t i = 0; i < guests.size(); ++i) {
            arrivals.push_back(std::make_unique<Arrivals>());
            finished.push_back(arrivals.back()->done.get_future());
            asio::co_spawn(base::runtime_executor(1 + static_cast<unsigned>(i) % others),
                           collect(guests[i].subscribe_events(), arrivals.back().get(), count), asio::detached);
        }
        const auto t0 = Clock::now();
        auto failed = run_on(0, [](RoomHandle h, std::size_t n, double per_s) -> asio::awaitable<std::string> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            const auto start = Clock::now();
            std::size_t i = 0;
            while (i < n) {
                const auto due = std::min<std::size_t>(
                    n, static_cast<std::size_t>(std::chrono::duration<double>(Clock::now() - start).count() * per_s) + 1);
                for (; i < due; ++i) {
                    auto sent = co_await h.send_message(payload(1024), std::nullopt, std::nullopt, false, true);
                    if (!sent) co_return sent.error().chain();
                }
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_return std::string();
        }(host, count, rate));
        if (!failed.empty()) throw std::runtime_error(failed);
        std::vector<double> all;
        *delivered = 0;
        for (std::size_t i = 0; i < finished.size(); ++i) {
            if (finished[i].wait_for(30s) != std::future_status::ready) throw std::runtime_error("guest stopped receiving");
            *delivered += arrivals[i]->count - arrivals[i]->lost;
            all.insert(all.end(), arrivals[i]->ms.begin(), arrivals[i]->ms.end());
        }
        const std::chrono::duration<double> took = Clock::now() - t0;
        return {took.count(), all};
    }
};

// Latency from send to arrival at every one of 16 guests at 1,000 msg/s.
void BM_RoomFanOutLatency(benchmark::State& state) {
    FanOutRoom room(16);
    std::vector<double> ms;
    std::size_t delivered = 0;
    for (auto _ : state) {
        auto [secs, lat] = room.send(2000, 1000, &delivered);
        state.SetIterationTime(secs);
        ms.insert(ms.end(), lat.begin(), lat.end());
    }
    latency_counters(state, ms);
    state.counters["delivered_share"] = static_cast<double>(delivered) / (2000.0 * 16);
}

// The host sends at the given rate (msg/s): the rate reached until every
// guest had every message, and the share delivered. The highest rate still
// at a share of 1 is the figure.
void BM_RoomFanOutRate(benchmark::State& state) {
    FanOutRoom room(16);
    const auto target = static_cast<double>(state.range(0));
    const auto count = static_cast<std::size_t>(target * 2);  // two seconds' worth
    std::vector<double> ms;
    std::size_t delivered = 0;
    double rate = 0;
    for (auto _ : state) {
        auto [secs, lat] = room.send(count, target, &delivered);
        state.SetIterationTime(secs);
        rate = static_cast<double>(count) / secs;
        ms.insert(ms.end(), lat.begin(), lat.end());
    }
    latency_counters(state, ms);
    state.counters["msgs_per_s"] = rate;
    state.counters["delivered_share"] = static_cast<double>(delivered) / (static_cast<double>(count) * 16);
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            status >> v;
            return v;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// RSS growth while 64 guests join one host. Host and guests share this
// process, so the figure holds both sides of each member.
void BM_RoomJoinMemory(benchmark::State& state) {
    for (auto _ : state) {
        auto host = start_host(RelayPolicy::disabled());
        const long before = rss_kib();
        std::vector<RoomHandle> guests;
        for (int i = 0; i < 64; ++i) guests.push_back(join(host, fmt::format("g{}", i)));
        std::this_thread::sleep_for(200ms);
        const long after = rss_kib();
        state.counters["kib_per_guest"] = static_cast<double>(after - before) / 64.0;
        for (auto& g : guests) run(g.close("bye"));
        run(host.close("done"));
    }
}

// ---- joining beside a silent flood -------------------------------------------------

// The host's IPv6 socket on [::1]: a loopback source other than the
// guests' 127.0.0.1 (every endpoint here binds the wildcard address, and
// the kernel sends from 127.0.0.1 to any 127/8 address).
p2p::SocketAddr host_on_v6_loopback(const RoomHandle& host) {
    for (const auto& b : std::get<RoomHandle::Host>(host.kind).room->endpoint.bound_sockets()) {
        if (b.address().is_v6()) return {asio::ip::address_v6::loopback(), b.port()};
    }
    throw std::runtime_error("the host has no IPv6 socket");
}

// Connections that pass the QUIC handshake and then say nothing, each
// reconnecting at once whenever the host lets it go.
class SilentFlood {
public:
    SilentFlood(const RoomHandle& host, int connections) {
        to_.id = p2p::EndpointId::parse(host.invite_card().host_endpoint_id).value();
        to_.direct_addrs = {host_on_v6_loopback(host)};
        for (int i = 0; i < connections; ++i) {
            p2p::EndpointOptions o;
            auto ep = run(p2p::Endpoint::bind(o));
            if (!ep) throw std::runtime_error(ep.error().chain());
            endpoints_.push_back(*ep);
            slots_.push_back(asio::co_spawn(base::runtime_executor(), hold(*ep, to_, this), asio::use_future));
        }
    }
    ~SilentFlood() {
        stop_ = true;
        for (auto& ep : endpoints_) run(ep.close());
        for (auto& f : slots_) f.wait();
    }
    std::uint64_t connections() const { return connections_.load(); }
    std::uint64_t challenged() const { return challenged_.load(); }
    std::size_t holding() const { return holding_.load(); }

private:
    static asio::awaitable<void> hold(p2p::Endpoint ep, p2p::EndpointAddr to, SilentFlood* self) {
        while (!self->stop_) {
            auto c = co_await ep.connect(to, std::string(transport::ROOM_ALPN));
            if (!c) {
                if (ep.is_closed()) co_return;
                continue;
            }
            self->connections_.fetch_add(1);
            auto bi = co_await c->accept_bi();
            if (!bi) continue;  // turned away before anything was sent
            auto challenge = co_await transport::read_frame(bi->second);
            if (!challenge || !*challenge) continue;
            self->challenged_.fetch_add(1);
            self->holding_.fetch_add(1);
            (void)co_await transport::read_frame(bi->second);  // until the host lets go
            self->holding_.fetch_sub(1);
        }
    }

    p2p::EndpointAddr to_;
    std::vector<p2p::Endpoint> endpoints_;
    std::vector<std::future<void>> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> connections_{0}, challenged_{0};
    std::atomic<std::size_t> holding_{0};
};

// Card in hand to admitted from 127.0.0.1, first alone, then while 64
// silent connections from [::1] hold what they can of the admissions.
void BM_RoomJoinUnderSilentFlood(benchmark::State& state) {
    auto host = start_host(RelayPolicy::disabled());
    int n = 0;
    auto join_ms = [&]() {
        auto settings = guest(host, fmt::format("g{}", n++), false);
        const auto t0 = Clock::now();
        auto g = run(RoomHandle::join_guest(std::move(settings), RoomSettings{}));
        const std::chrono::duration<double, std::milli> took = Clock::now() - t0;
        if (!g) throw std::runtime_error(g.error().chain());
        run(g->close("bye"));
        return took.count();
    };
    std::vector<double> alone;
    for (int i = 0; i < 20; ++i) alone.push_back(join_ms());

    SilentFlood flood(host, 64);
    // The flood takes what it can first, and is let go of at the silence
    // limit (2 s) at least once before the joins.
    std::this_thread::sleep_for(3s);
    std::vector<double> ms;
    for (auto _ : state) {
        const double took = join_ms();
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
    }
    latency_counters(state, ms);
    state.counters["unflooded_p50_ms"] = percentile(alone, 0.50);
    state.counters["flood_held_at_end"] = static_cast<double>(flood.holding());
    state.counters["flood_connections"] = static_cast<double>(flood.connections());
    state.counters["flood_challenged"] = static_cast<double>(flood.challenged());
    run(host.close("done"));
}

// ---- fan-out beside a member that stopped reading ------------------------------------

// A member that passes its admission and then never reads again.
struct StalledMember {
    p2p::Endpoint endpoint;
    p2p::Connection connection;
    std::optional<p2p::SendStream> send;
    std::optional<p2p::RecvStream> recv;

    explicit StalledMember(const RoomHandle& host) {
        endpoint = run(p2p::Endpoint::bind(p2p::EndpointOptions{})).value();
        const auto card = host.invite_card();
        p2p::EndpointAddr to;
        to.id = p2p::EndpointId::parse(card.host_endpoint_id).value();
        for (const auto& a : card.direct_addrs) {
            if (!a.starts_with("127.")) continue;
            const auto colon = a.rfind(':');
            to.direct_addrs.emplace_back(asio::ip::make_address(a.substr(0, colon)),
                                         static_cast<std::uint16_t>(std::stoi(a.substr(colon + 1))));
        }
        connection = run(endpoint.connect(to, std::string(transport::ROOM_ALPN))).value();
        auto bi = run(connection.accept_bi()).value();
        send.emplace(std::move(bi.first));
        recv.emplace(std::move(bi.second));
        if (!run(transport::read_frame(*recv)).value()) throw std::runtime_error("no challenge");
        const protocol::WireFrame request = protocol::JoinRequest{"Stalled", protocol::SenderRole::Human, {}, {}, {}};
        if (!run(transport::write_frame(*send, request))) throw std::runtime_error("join request");
        auto decision = run(transport::read_frame(*recv)).value();
        if (!decision || !decision->frame.is<protocol::JoinDecision>()) throw std::runtime_error("no decision");
    }
    ~StalledMember() { run(endpoint.close()); }
};

// 1 KiB at 1,000 msg/s for 10 s from the host to three guests beside a
// fourth that stopped reading: the three's latency and share delivered.
void BM_RoomFanOutStalledMember(benchmark::State& state) {
    FanOutRoom room(3);
    StalledMember stalled(room.host);
    std::vector<double> ms;
    std::size_t delivered = 0;
    // When the stalled member goes: on its own, once it has taken nothing for
    // the stall limit (5 s) after the stream's buffers filled.
    std::atomic<bool> watching{true};
    std::atomic<double> dropped_after_s{-1};
    const auto t0 = Clock::now();
    std::thread watch([&] {
        while (watching && dropped_after_s < 0) {
            if (run(room.host.status()).members.size() == 4) {
                dropped_after_s = std::chrono::duration<double>(Clock::now() - t0).count();
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto _ : state) {
        auto [secs, lat] = room.send(10'000, 1000, &delivered);
        state.SetIterationTime(secs);
        ms.insert(ms.end(), lat.begin(), lat.end());
    }
    while (dropped_after_s < 0 && Clock::now() - t0 < 30s) std::this_thread::sleep_for(20ms);
    watching = false;
    watch.join();
    latency_counters(state, ms);
    state.counters["delivered_share"] = static_cast<double>(delivered) / (10'000.0 * 3);
    state.counters["stalled_dropped_after_s"] = dropped_after_s.load();
}

// ---- a host's memory under a flood of large messages --------------------------------

long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string k;
    while (status >> k) {
        if (k == key) {
            long v = 0;
            status >> v;
            return v;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// The host's side, in a process of its own: prints its card, reads its
// events as the desktop's forwarder does (each written as the page's
// payload), and ends, printing what it read, once its standard input closes.
int flood_host_main() {
    auto host = start_host(RelayPolicy::disabled());
    auto card = host.invite_card().to_uri();
    if (!card) return 1;
    std::fputs((*card + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::atomic<std::uint64_t> events{0}, lost{0};
    auto reader = asio::co_spawn(
        base::runtime_executor(),
        [](base::BroadcastReceiver<RoomEvent> rx, std::string room_id, std::atomic<std::uint64_t>* seen,
           std::atomic<std::uint64_t>* missed) -> asio::awaitable<void> {
            for (;;) {
                auto ready = rx.try_receive();
                if (!ready) ready = co_await rx.receive();
                auto& next = *ready;
                if (!next) {
                    if (next.error().kind == base::BroadcastError::Kind::Closed) co_return;
                    missed->fetch_add(next.error().missed);
                    continue;
                }
                std::string payload = fmt::format("{{\"room_id\":\"{}\",\"event\":", room_id);
                next->write(payload);
                payload += '}';
                benchmark::DoNotOptimize(payload);
                seen->fetch_add(1);
                if (next->get_if<RoomEvent::RoomClosed>()) co_return;
            }
        }(host.subscribe_events(), host.invite_card().room_id, &events, &lost),
        asio::use_future);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    run(host.close("done"));
    reader.wait();
    std::fputs(fmt::format("read {} lost {}\n", events.load(), lost.load()).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

// A guest here sends 1 MiB messages as fast as it can for 10 s to a host in
// its own process with an event reader attached: the host's resident memory
// at the start, its peak over the start, and over the start 5 s after.
void BM_RoomHostMemoryUnderFlood(benchmark::State& state) {
    for (auto _ : state) {
        base::ProcessOptions o;
        o.program = "/proc/self/exe";
        o.args = {"--flood-host"};
        o.env = {{"QUILLMERE_PORT_MAPPING", "off"}};
        o.in = base::ChildStream::Pipe;
        o.err = base::ChildStream::Inherit;
        auto child = base::spawn_process(o);
        if (!child) {
            state.SkipWithError(child.error().chain().c_str());
            return;
        }
        const std::string uri = read_line(child->stdout_pipe().get());
        auto parsed = protocol::InviteCard::parse_from_text(uri);
        if (!parsed) {
            state.SkipWithError(("no card from the host: " + uri).c_str());
            return;
        }
        JoinSettings j;
        j.card = parsed->card;
        std::erase_if(j.card.direct_addrs, [](const std::string& a) { return !a.starts_with("127."); });
        j.member_name = "flooder";
        j.relay = RelayPolicy::disabled();
        auto g = run(RoomHandle::join_guest(std::move(j), RoomSettings{}));
        if (!g) {
            state.SkipWithError(g.error().chain().c_str());
            return;
        }
        std::this_thread::sleep_for(1s);
        const pid_t pid = child->pid();
        const long start = status_kib(pid, "VmRSS:");

        std::atomic<bool> flooding{true};
        long peak = start;
        std::thread sampler([&] {
            while (flooding) {
                peak = std::max(peak, status_kib(pid, "VmRSS:"));
                std::this_thread::sleep_for(20ms);
            }
        });
        const std::string mib(1 << 20, 'm');
        auto sent = run([](RoomHandle h, std::string text) -> asio::awaitable<std::uint64_t> {
            const auto until = Clock::now() + 10s;
            std::uint64_t n = 0;
            while (Clock::now() < until) {
                auto r = co_await h.send_message(text, std::nullopt, std::nullopt, false, true);
                if (!r) {
                    std::fprintf(stderr, "flood stopped: %s\n", r.error().message().c_str());
                    break;
                }
                ++n;
            }
            co_return n;
        }(*g, mib));
        flooding = false;
        sampler.join();
        peak = std::max(peak, status_kib(pid, "VmHWM:"));
        std::this_thread::sleep_for(5s);
        const long after = status_kib(pid, "VmRSS:");

        run(g->close("bye"));
        child->stdin_pipe().reset();
        // The host's log lines come first.
        std::string line;
        do {
            line = read_line(child->stdout_pipe().get());
        } while (!line.empty() && !line.starts_with("read "));
        std::istringstream seen(line);
        std::string word;
        double events = 0, lost = 0;
        seen >> word >> events >> word >> lost;
        (void)child->wait();

        state.counters["start_mib"] = static_cast<double>(start) / 1024;
        state.counters["peak_over_start_mib"] = static_cast<double>(peak - start) / 1024;
        state.counters["after_5s_over_start_mib"] = static_cast<double>(after - start) / 1024;
        state.counters["messages_sent"] = static_cast<double>(sent);
        state.counters["page_events"] = events;
        state.counters["page_events_lost"] = lost;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_RoomJoin, direct, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_RoomJoin, relayed, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RoomFanOutLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RoomFanOutRate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Arg(2000)->Arg(4000)->Arg(6000)->Arg(8000)->Arg(10000)->Arg(12000)->Arg(14000)->Arg(16000)->Arg(20000);
BENCHMARK(BM_RoomJoinMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RoomJoinUnderSilentFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RoomFanOutStalledMember)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RoomHostMemoryUnderFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--flood-host") return flood_host_main();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
