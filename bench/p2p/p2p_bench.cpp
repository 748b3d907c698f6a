// Endpoint handshake time and one-stream throughput over loopback, direct and
// through a relay server running in this process; small writes from a host to
// its guests; the relay program carrying many pairs at once. Every figure
// carries the runtime's thread count ("threads") beside it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "bench/p2p/raw_reference.hpp"
#include "bench/p2p/streams.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay/relay_server.hpp"
#include "p2p/tests/relay_flood.hpp"

namespace {

using namespace p2pbench;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace base = quillmere::base;
namespace p2p = quillmere::p2p;
using Clock = std::chrono::steady_clock;

const std::string kAlpn = "quillmere/bench/1";
constexpr std::size_t kStreamBytes = 64u << 20;

// One relay for the whole run, started on first use.
const std::string& relay_url() {
    static std::shared_ptr<p2p::relay::RelayServer> server;
    static std::string url;
    if (!server) {
        p2p::relay::RelayServerOptions o;
        o.address = "127.0.0.1";
        server = must(p2p::relay::RelayServer::start(o), "relay start");
        url = fmt::format("http://127.0.0.1:{}", server->port());
    }
    return url;
}

// An endpoint bound by a task on runtime thread `thread`, so that it lives
// there. The benches place endpoints themselves: the runtime's turn-by-turn
// choice for tasks from outside would follow the bench's own rhythm of calls
// (five per pair on five threads put every host on one thread).
p2p::Endpoint bind_on(unsigned thread, p2p::EndpointOptions o) {
    auto ep = asio::co_spawn(base::runtime_executor(thread), p2p::Endpoint::bind(std::move(o)), asio::use_future).get();
    return must(std::move(ep), "bind");
}

// A host and a guest endpoint, and where the guest finds the host.
struct Pair {
    p2p::Endpoint host, guest;
    p2p::EndpointAddr to;

    // One thread: both endpoints bound by one task live on its thread, as
    // the reference drives both ends from one loop. Else each on its own.
    // `punch`: a relayed connection may move to the direct loopback path;
    // off where the relay itself is measured.
    static Pair make(bool relayed, bool one_thread = true, bool punch = false) {
        auto opts = [&](std::vector<std::string> alpns) {
            p2p::EndpointOptions o;
            o.alpns = std::move(alpns);
            if (relayed) o.relay_urls = {relay_url()};
            o.hole_punching = punch;
            return o;
        };
        std::optional<p2p::Endpoint> host = bind_on(0, opts({kAlpn}));
        std::optional<p2p::Endpoint> guest = bind_on(one_thread ? 0 : 1, opts({}));
        if (!base::block_on(host->online(5s)) || !base::block_on(guest->online(5s)))
            throw std::runtime_error("endpoints did not come online");
        p2p::EndpointAddr to;
        to.id = host->id();
        if (relayed) {
            to.relay_url = relay_url();
        } else {
            // One path only, so that each round is a single handshake.
            for (auto& s : host->bound_sockets())
                if (s.address().is_v4()) to.direct_addrs.emplace_back(asio::ip::make_address("127.0.0.1"), s.port());
        }
        return Pair{std::move(*host), std::move(*guest), std::move(to)};
    }
};

asio::awaitable<base::Result<Connected>> connect_pair(Pair& p) { return connect_both(p.host, p.guest, p.to, kAlpn); }

// The handshake timed inside a task on runtime thread `thread`: on the
// endpoints' own (0), the calls go through inline, as the reference's loop
// has no caller elsewhere; from another, each call hops there and back.
asio::awaitable<std::pair<base::Result<Connected>, double>> timed_connect(Pair& p) {
    auto t0 = Clock::now();
    auto c = co_await connect_pair(p);
    co_return std::pair{std::move(c), std::chrono::duration<double>(Clock::now() - t0).count()};
}

void BM_Handshake(benchmark::State& state, bool relayed, unsigned caller_thread, bool punch) {
    auto pair = Pair::make(relayed, true, punch);
    std::vector<double> ms;
    for (auto _ : state) {
        auto [c, dt] = asio::co_spawn(base::runtime_executor(caller_thread), timed_connect(pair), asio::use_future).get();
        auto conn = must(std::move(c), "handshake");
        state.SetIterationTime(dt);
        ms.push_back(dt * 1e3);
        base::block_on(close_pair(std::move(conn)));
    }
    state.counters["median_ms"] = median(ms);
    state.counters["threads"] = base::runtime_threads();
    state.counters["caller_on_endpoint_thread"] = caller_thread == 0 ? 1 : 0;
}

// Ours and the reference's handshake taken in turns on one thread, so that a
// machine whose speed drifts (a shared VM) weighs on both alike; the ratio of
// the medians.
void BM_HandshakeAgainstReference(benchmark::State& state) {
    auto pair = Pair::make(false);
    std::vector<double> ours, raw;
    for (auto _ : state) {
        // On the same thread as ours: the cores of a VM do not run alike.
        raw.push_back(asio::co_spawn(
                          base::runtime_executor(0), []() -> asio::awaitable<double> { co_return p2pbench::raw_handshake_ms(); },
                          asio::use_future)
                          .get());
        auto [c, dt] = asio::co_spawn(base::runtime_executor(0), timed_connect(pair), asio::use_future).get();
        auto conn = must(std::move(c), "handshake");
        state.SetIterationTime(dt);
        ours.push_back(dt * 1e3);
        base::block_on(close_pair(std::move(conn)));
    }
    state.counters["median_ms"] = median(ours);
    state.counters["reference_median_ms"] = median(raw);
    state.counters["ratio"] = median(ours) / median(raw);
    state.counters["threads"] = base::runtime_threads();
}

// Context switches of the calling thread so far.
long thread_switches() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// CPU seconds runtime thread `thread` has used so far.
double thread_cpu_seconds(unsigned thread) {
    auto read = []() -> asio::awaitable<double> {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        co_return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    return asio::co_spawn(base::runtime_executor(thread), read(), asio::use_future).get();
}

// Context switches runtime thread `thread` has made so far.
long switches_of(unsigned thread) {
    auto read = []() -> asio::awaitable<long> { co_return thread_switches(); };
    return asio::co_spawn(base::runtime_executor(thread), read(), asio::use_future).get();
}

// Context switches of every thread of this process so far, those that have
// ended included (summing the live threads' counts went negative when one ended).
long process_switches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// A transfer with the context switches of the host's thread meanwhile.
asio::awaitable<std::pair<base::Status, long>> counted_transfer(Connected& c, const std::vector<std::uint8_t>& chunk,
                                                                std::size_t total, unsigned guest_thread) {
    long before = thread_switches();
    auto st = co_await transfer(c, chunk, total, 0, guest_thread);
    co_return std::pair{std::move(st), thread_switches() - before};
}

void BM_Throughput(benchmark::State& state, bool relayed, bool one_thread) {
    auto pair = Pair::make(relayed, one_thread);
    const auto chunk = bench_chunk();
    double seconds = 0;
    long switches = 0, all_switches = 0;
    for (auto _ : state) {
        auto c = must(base::block_on(connect_pair(pair)), "handshake");
        long all_before = process_switches();
        auto t0 = Clock::now();
        const unsigned guest_thread = one_thread ? 0 : 1;
        auto [st, sw] = asio::co_spawn(base::runtime_executor(0),
                                       counted_transfer(c, chunk, kStreamBytes, guest_thread), asio::use_future)
                            .get();
        auto dt = std::chrono::duration<double>(Clock::now() - t0).count();
        all_switches += process_switches() - all_before;
        switches += sw;
        if (!st) throw std::runtime_error("transfer: " + st.error().chain());
        if (c.guest_side.is_relayed() != relayed) throw std::runtime_error("unexpected path");
        state.SetIterationTime(dt);
        seconds += dt;
        base::block_on(close_pair(std::move(c)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
    state.counters["MB_per_s"] = static_cast<double>(state.iterations() * kStreamBytes) / 1e6 / seconds;
    const auto mb = static_cast<double>(state.iterations() * kStreamBytes) / 1e6;
    // The host's thread, and every thread of the process while the bytes move.
    state.counters["switches_per_MB"] = static_cast<double>(switches) / mb;
    state.counters["process_switches_per_MB"] = static_cast<double>(all_switches) / mb;
    state.counters["threads"] = base::runtime_threads();
    state.counters["endpoint_threads"] = one_thread ? 1 : 2;
}

void BM_RawHandshake(benchmark::State& state) {
    std::vector<double> ms;
    for (auto _ : state) {
        double t = p2pbench::raw_handshake_ms();
        state.SetIterationTime(t / 1e3);
        ms.push_back(t);
    }
    state.counters["median_ms"] = median(ms);
    state.counters["threads"] = 1;
}

void BM_RawThroughput(benchmark::State& state) {
    double seconds = 0;
    long switches = 0, all_switches = 0;
    for (auto _ : state) {
        long before = thread_switches(), all_before = process_switches();
        double dt = p2pbench::raw_stream_seconds(kStreamBytes);
        switches += thread_switches() - before;
        all_switches += process_switches() - all_before;
        state.SetIterationTime(dt);
        seconds += dt;
    }
    const auto mb = static_cast<double>(state.iterations() * kStreamBytes) / 1e6;
    state.counters["switches_per_MB"] = static_cast<double>(switches) / mb;
    state.counters["process_switches_per_MB"] = static_cast<double>(all_switches) / mb;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
    state.counters["MB_per_s"] = static_cast<double>(state.iterations() * kStreamBytes) / 1e6 / seconds;
    state.counters["threads"] = 1;
}

// --- small writes, host to guests -------------------------------------------

constexpr std::size_t kFrame = 200;

asio::awaitable<base::Status> write_frames(p2p::SendStream tx, std::size_t count) {
    std::vector<std::uint8_t> frame(kFrame, 0x5a);
    for (std::size_t i = 0; i < count; ++i)
        if (auto st = co_await tx.write_all(frame); !st) co_return st;
    co_return co_await tx.finish();
}

// A host with `guests` connected guests writes 200-byte frames to each, each
// guest's writer a task of its own; writes per second across all of them,
// counted until every guest has read everything. 640,000 writes (128 MB) in
// all, so that the figure is the steady rate, not each connection's start.
void BM_FanOut(benchmark::State& state) {
    const auto guests = static_cast<std::size_t>(state.range(0));
    const std::size_t per_guest = 640000 / guests;
    p2p::EndpointOptions ho;
    ho.alpns = {kAlpn};
    // The host on thread 0, the guests on the others in turn.
    const unsigned n = base::runtime_threads();
    auto host = bind_on(0, ho);
    p2p::EndpointAddr to;
    to.id = host.id();
    for (auto& s : host.bound_sockets())
        if (s.address().is_v4()) to.direct_addrs.emplace_back(asio::ip::make_address("127.0.0.1"), s.port());
    auto guest_thread = [n](std::size_t i) { return static_cast<unsigned>(1 + i % (n - 1)); };
    std::vector<p2p::Endpoint> eps;
    std::vector<Connected> conns;
    for (std::size_t i = 0; i < guests; ++i) {
        eps.push_back(bind_on(guest_thread(i), {}));
        Pair p{host, eps.back(), to};
        conns.push_back(must(base::block_on(connect_pair(p)), "connect"));
    }
    double seconds = 0, host_cpu = 0;
    long host_switches = 0;
    for (auto _ : state) {
        std::vector<p2p::SendStream> txs;
        for (auto& c : conns) txs.push_back(must(base::block_on(c.host_side.open_bi()), "open_bi").first);
        auto cpu0 = thread_cpu_seconds(0);
        auto sw0 = switches_of(0);
        auto t0 = Clock::now();
        std::vector<std::future<base::Status>> done;
        // Writers on the host's thread, as a room's fan-out runs; readers on their guests'.
        for (std::size_t i = 0; i < guests; ++i) {
            done.push_back(asio::co_spawn(base::runtime_executor(guest_thread(i)),
                                          recv_stream(conns[i].guest_side, per_guest * kFrame), asio::use_future));
            done.push_back(asio::co_spawn(base::runtime_executor(0), write_frames(txs[i], per_guest), asio::use_future));
        }
        for (auto& d : done)
            if (auto st = d.get(); !st) throw std::runtime_error("fan-out: " + st.error().chain());
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        host_cpu += thread_cpu_seconds(0) - cpu0;
        host_switches += switches_of(0) - sw0;
    }
    // How busy the host's thread was: near 1, it is what limits the rate.
    state.counters["host_thread_busy"] = host_cpu / seconds;
    state.counters["writes_per_s"] = static_cast<double>(state.iterations() * per_guest * guests) / seconds;
    state.counters["host_switches_per_MB"] =
        static_cast<double>(host_switches) / (static_cast<double>(state.iterations() * per_guest * guests * kFrame) / 1e6);
    state.counters["guests"] = static_cast<double>(guests);
    state.counters["guest_threads"] = static_cast<double>(std::min<std::size_t>(guests, n - 1));
    state.counters["threads"] = base::runtime_threads();
    for (auto& c : conns) base::block_on(close_pair(std::move(c)));
}

// --- the relay program -------------------------------------------------------

// The relay program as a child process, for the whole run.
p2ptest::RelayProcess& relay_program() {
    static p2ptest::RelayProcess program(QM_RELAY_PROGRAM);
    return program;
}

// `pairs` host-guest pairs, each host streaming to its guest through the
// relay program at the same time; aggregate MB/s and the program's CPU.
void BM_RelayProgram(benchmark::State& state) {
    const auto pairs = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t per_pair = 16u << 20;
    auto& relay = relay_program();
    const std::string url = fmt::format("http://127.0.0.1:{}", relay.port);
    std::vector<Pair> ps;
    std::vector<Connected> conns;
    for (std::size_t i = 0; i < pairs; ++i) {
        p2p::EndpointOptions ho, go;
        ho.alpns = {kAlpn};
        ho.relay_urls = {url};
        go.relay_urls = {url};
        ho.hole_punching = go.hole_punching = false;
        // Hosts and guests spread evenly over the threads.
        auto h = bind_on(static_cast<unsigned>(2 * i), ho);
        auto g = bind_on(static_cast<unsigned>(2 * i + 1), go);
        if (!base::block_on(h.online(5s)) || !base::block_on(g.online(5s))) throw std::runtime_error("not online");
        p2p::EndpointAddr to;
        to.id = h.id();
        to.relay_url = url;
        ps.push_back(Pair{h, g, to});
        conns.push_back(must(base::block_on(connect_pair(ps.back())), "connect"));
        if (!conns.back().guest_side.is_relayed()) throw std::runtime_error("not relayed");
    }
    const auto chunk = bench_chunk();
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        auto cpu0 = relay.cpu_seconds();
        auto t0 = Clock::now();
        std::vector<std::future<base::Status>> done;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            auto host_thread = static_cast<unsigned>(2 * i), guest_thread = host_thread + 1;
            done.push_back(asio::co_spawn(base::runtime_executor(host_thread),
                                          transfer(conns[i], chunk, per_pair, host_thread, guest_thread), asio::use_future));
        }
        for (auto& d : done)
            if (auto st = d.get(); !st) throw std::runtime_error("relay transfer: " + st.error().chain());
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu += relay.cpu_seconds() - cpu0;
    }
    state.counters["MB_per_s"] = static_cast<double>(state.iterations() * pairs * per_pair) / 1e6 / seconds;
    state.counters["relay_cpu_pct"] = 100 * cpu / seconds;
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["threads"] = base::runtime_threads();
    for (auto& c : conns) base::block_on(close_pair(std::move(c)));
}

}  // namespace

BENCHMARK(BM_RawHandshake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);
BENCHMARK(BM_RawThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_HandshakeAgainstReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(3);
BENCHMARK_CAPTURE(BM_Handshake, direct, false, 0, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Handshake, direct_caller_elsewhere, false, 1, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Handshake, relayed, true, 0, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);
// Hole punching starts only once the handshake is over: the same figure.
BENCHMARK_CAPTURE(BM_Handshake, relayed_punching, true, 0, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Throughput, direct, false, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK_CAPTURE(BM_Throughput, direct_two_threads, false, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK_CAPTURE(BM_Throughput, relayed_one_thread, true, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK_CAPTURE(BM_Throughput, relayed, true, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_FanOut)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_RelayProgram)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);

BENCHMARK_MAIN();

