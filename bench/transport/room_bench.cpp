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
    state.counters["threads"] = static_cast<double>(std::thread::hardware_concurrency());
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
        auto ev = co_await rx.receive();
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

struct FanOutRoom {
    RoomHandle host = start_host(RelayPolicy::disabled());
    std::vector<RoomHandle> guests;
    explicit FanOutRoom(int n) {
        for (int i = 0; i < n; ++i) guests.push_back(join(host, fmt::format("g{}", i)));
    }
    ~FanOutRoom() {
        for (auto& g : guests) run(g.close("bye"));
        run(host.close("done"));
    }
    // Sends `count` 1 KiB messages at `rate` per second (0: as fast as the
    // host takes them). Returns the seconds until every guest had every one,
    // and the latencies seen.
    std::pair<double, std::vector<double>> send(std::size_t count, double rate, std::size_t* delivered) {
        std::vector<std::unique_ptr<Arrivals>> arrivals;
        std::vector<std::future<void>> finished;
        for (auto& g : guests) {
            arrivals.push_back(std::make_unique<Arrivals>());
            finished.push_back(arrivals.back()->done.get_future());
            asio::co_spawn(base::runtime_executor(), collect(g.subscribe_events(), arrivals.back().get(), count),
                           asio::detached);
        }
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(static_cast<long>(1e9 * static_cast<double>(i) / rate)));
            auto sent = run(host.send_message(payload(1024), std::nullopt, std::nullopt, false, true));
            if (!sent) throw std::runtime_error(sent.error().chain());
        }
        std::vector<double> all;
        *delivered = 0;
        for (std::size_t i = 0; i < finished.size(); ++i) {
            if (finished[i].wait_for(20s) != std::future_status::ready) throw std::runtime_error("guest stopped receiving");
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

// The host sends as fast as it can: the rate at which every guest still got
// every message.
void BM_RoomFanOutRate(benchmark::State& state) {
    FanOutRoom room(16);
    std::vector<double> ms;
    std::size_t delivered = 0;
    double rate = 0;
    for (auto _ : state) {
        constexpr std::size_t kCount = 20000;
        auto [secs, lat] = room.send(kCount, 0, &delivered);
        state.SetIterationTime(secs);
        rate = static_cast<double>(kCount) / secs;
        ms.insert(ms.end(), lat.begin(), lat.end());
    }
    latency_counters(state, ms);
    state.counters["msgs_per_s"] = rate;
    state.counters["delivered_share"] = static_cast<double>(delivered) / (20000.0 * 16);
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
BENCHMARK(BM_RoomFanOutRate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RoomJoinMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
