// Rooms on loopback: the time from card in hand to admitted (direct and
// through a relay server in this process), a host's fan-out of 1 KiB
// messages to 16 guests (latency at a steady rate, and the highest rate that
// still reaches every guest), and the memory a joined guest costs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/relay/relay_server.hpp"
#include "transport/room_handle.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace base = quillmere::base;
namespace protocol = quillmere::protocol;
namespace relay = quillmere::p2p::relay;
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

}  // namespace

BENCHMARK_CAPTURE(BM_RoomJoin, direct, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_RoomJoin, relayed, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RoomFanOutLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RoomFanOutRate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Arg(2000)->Arg(4000)->Arg(6000)->Arg(8000)->Arg(10000)->Arg(12000)->Arg(14000)->Arg(16000)->Arg(20000);
BENCHMARK(BM_RoomJoinMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
