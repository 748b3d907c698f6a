// One stream across a long lossy link between two network namespaces (the
// delayed link of the netns support: 50 ms round trip, a share of the
// datagrams lost each way): the endpoint against the raw ngtcp2 reference
// with BBR, taken in turns in the same run. Needs root and the VDE programs;
// skipped otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/p2p/raw_reference.hpp"
#include "bench/p2p/streams.hpp"
#include "p2p/tests/netns/delayed_link.hpp"

namespace {

using namespace p2pbench;
using namespace std::chrono_literals;
using quillmere::p2p::netns::DelayedLink;
using quillmere::p2p::netns::InNamespace;
using Clock = std::chrono::steady_clock;

constexpr int kOneWayMs = 25;
constexpr std::size_t kBytes = 64u << 20;
const std::string kAlpn = "quillmere/bench/1";

// The reference's windows never hold it back: it shows what the path and
// the QUIC stack allow.
RawOptions reference_options() {
    RawOptions o;
    o.bbr = true;
    o.stream_window = o.max_stream_window = 64u << 20;
    o.conn_window = o.max_conn_window = 64u << 20;
    return o;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// An endpoint whose sockets live in namespace `ns`, on runtime thread
// `thread`: the task that binds it enters the namespace for the bind.
asio::awaitable<base::Result<p2p::Endpoint>> bind_inside(std::string ns, p2p::EndpointOptions o) {
    InNamespace inside(ns);
    if (!inside.error().empty()) co_return base::fail(inside.error());
    co_return co_await p2p::Endpoint::bind(std::move(o));
}

p2p::Endpoint bind_in(const std::string& ns, unsigned thread, p2p::EndpointOptions o) {
    return must(asio::co_spawn(base::runtime_executor(thread), bind_inside(ns, std::move(o)), asio::use_future).get(),
                "bind");
}

// The link, and a host and guest endpoint on either end of it, made once for
// the run; the loss changes between benchmarks.
struct Setup {
    DelayedLink link;
    std::string error;
    double idle_rtt_ms = 0;
    std::optional<p2p::Endpoint> host, guest;
    p2p::EndpointAddr to;

    Setup() {
        error = link.build(kOneWayMs);
        if (!error.empty()) return;
        if (auto rtt = link.round_trip_ms(20)) idle_rtt_ms = *rtt;
        p2p::EndpointOptions o;
        o.hole_punching = false;
        o.port_mapping = false;
        auto ho = o;
        ho.alpns = {kAlpn};
        host = bind_in(link.host_a(), 0, ho);
        guest = bind_in(link.host_b(), 1, o);
        to.id = host->id();
        for (auto& s : host->bound_sockets())
            if (s.address().is_v4()) to.direct_addrs.emplace_back(asio::ip::make_address(DelayedLink::addr_a), s.port());
    }

    // One stream, host to guest, on a fresh connection; seconds of the transfer.
    double ours() {
        auto c = must(base::block_on(connect_both(*host, *guest, to, kAlpn)), "handshake");
        static const auto chunk = bench_chunk();
        auto t0 = Clock::now();
        auto st = asio::co_spawn(base::runtime_executor(0), transfer(c, chunk, kBytes, 0, 1), asio::use_future).get();
        auto dt = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!st) throw std::runtime_error("transfer: " + st.error().chain());
        base::block_on(close_pair(std::move(c)));
        return dt;
    }

    RawStream reference() {
        RawSockets s;
        std::string err;
        // The sender on host a, as the endpoint's host.
        s.client = quillmere::p2p::netns::udp_socket_in(link.host_a(), DelayedLink::addr_a, s.client_addr, err);
        s.server = quillmere::p2p::netns::udp_socket_in(link.host_b(), DelayedLink::addr_b, s.server_addr, err);
        if (s.client < 0 || s.server < 0) throw std::runtime_error("reference sockets: " + err);
        // Big buffers as the endpoint asks for, against the same kernel bound.
        for (int fd : {s.client, s.server}) {
            int big = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        }
        return raw_stream(kBytes, s, reference_options());
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Ours and the reference's stream in turns, each first every other time, so
// that a machine whose speed drifts weighs on both alike.
void BM_LongPath(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const auto per_mille = static_cast<int>(state.range(0));
    if (auto err = s.link.set_loss(per_mille); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    const double load_before = load_average();
    std::vector<double> ours, raw, rtt, min_rtt;
    for (auto _ : state) {
        double dt = 0;
        RawStream r;
        if (ours.size() % 2 == 0) {
            dt = s.ours();
            r = s.reference();
        } else {
            r = s.reference();
            dt = s.ours();
        }
        state.SetIterationTime(dt);
        ours.push_back(static_cast<double>(kBytes) / 1e6 / dt);
        raw.push_back(static_cast<double>(kBytes) / 1e6 / r.seconds);
        rtt.push_back(r.smoothed_rtt_ms);
        min_rtt.push_back(r.min_rtt_ms);
    }
    auto [omin, omax] = std::minmax_element(ours.begin(), ours.end());
    auto [rmin, rmax] = std::minmax_element(raw.begin(), raw.end());
    state.counters["MB_per_s"] = median(ours);
    state.counters["MB_per_s_min"] = *omin;
    state.counters["MB_per_s_max"] = *omax;
    state.counters["reference_MB_per_s"] = median(raw);
    state.counters["reference_min"] = *rmin;
    state.counters["reference_max"] = *rmax;
    state.counters["ratio"] = median(ours) / median(raw);
    state.counters["loss_pct_each_way"] = per_mille / 10.0;
    state.counters["idle_rtt_ms"] = s.idle_rtt_ms;
    // The reference's own estimates at the end of its transfers: the round
    // trip under load, which grows while the machine is busy.
    state.counters["loaded_rtt_ms"] = median(rtt);
    state.counters["min_rtt_ms"] = median(min_rtt);
    state.counters["load_1min"] = (load_before + load_average()) / 2;
}

}  // namespace

// Random loss makes some transfers leave startup early and slow, so a run's
// transfers fall into a slow and a fast group: 21 of each, and their
// medians, so that the draw of which group holds the middle does not decide.
BENCHMARK(BM_LongPath)
    ->ArgName("loss_per_mille")
    ->Arg(0)
    ->Arg(10)
    ->Arg(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->Repetitions(1);
