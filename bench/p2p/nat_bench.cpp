// Endpoints behind two NAT routers that keep the source port (the network of
// the netns tests, host and guest as processes): how soon a connection made
// through the relay moves to the direct path, and the throughput on the
// relay and on the direct path after the move. Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/p2p/streams.hpp"
#include "p2p/tests/netns/network.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere::p2p::netns;
using Clock = std::chrono::steady_clock;
using p2pbench::median;

constexpr const char* relay_port = "3340";

// The test network, built once for the run.
class Network : public TwoNatNetwork {
public:
    void TestBody() override {}

    // Empty when it stands; else why not.
    std::string up() {
        if (built_) return {};
        if (auto why = probe(); !why.empty()) return why;
        build_network();
        if (::testing::Test::HasFatalFailure()) return "could not build the network";
        relay_ = start(pub_, {QM_RELAY_PROGRAM, relay_ip, relay_port});
        if (!relay_->wait_text("listening", Clock::now() + 10s)) return "relay did not start";
        built_ = true;
        return {};
    }

    struct Run {
        std::string error;
        double moved_ms = -1, transfer_ms = -1;
        bool fell_back = false;
    };

    // One host and guest exchanging `bytes` each way.
    Run pair(const std::vector<std::string>& env, const std::string& bytes) {
        Run r;
        std::string url = relay_url(relay_port);
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        auto host_argv = argv;
        host_argv.insert(host_argv.end(), {QM_NETNS_PEER, "host", "60", url, bytes});
        auto host = start(host_a_, host_argv);
        auto id = host->wait_for("id", Clock::now() + 15s);
        if (!id || !host->wait_for("ready", Clock::now() + 5s)) return {"host: " + host->output()};
        auto guest_argv = argv;
        guest_argv.insert(guest_argv.end(), {QM_NETNS_PEER, "guest", "60", url, bytes, *id});
        for (auto& a : host->values("addr")) guest_argv.push_back(a);
        auto guest = start(host_b_, guest_argv);
        auto deadline = Clock::now() + 60s;
        if (guest->wait_exit(deadline) != 0 || host->wait_exit(deadline) != 0)
            return {"guest: " + guest->output() + "\nhost: " + host->output()};
        if (auto m = guest->values("moved"); !m.empty()) r.moved_ms = std::stod(m.front());
        if (auto t = guest->values("transfer_ms"); !t.empty()) r.transfer_ms = std::stod(t.front());
        r.fell_back = !guest->values("back").empty();
        return r;
    }

private:
    bool built_ = false;
    std::unique_ptr<Child> relay_;
};

Network& network() {
    static Network n;
    return n;
}

// From the connection being up on the relay to the guest's first packet on
// the direct path, while a small paced transfer runs.
void BM_NatMoveToDirect(benchmark::State& state) {
    auto& net = network();
    if (auto why = net.up(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        auto r = net.pair({"QM_NETNS_PACE=16384:10"}, "1048576");
        if (!r.error.empty() || r.moved_ms < 0) {
            state.SkipWithError(("no move: " + r.error).c_str());
            return;
        }
        state.SetIterationTime(r.moved_ms / 1e3);
        ms.push_back(r.moved_ms);
    }
    state.counters["median_ms"] = median(ms);
}

// 32 MiB each way between the two sites: through the relay (hole punching
// off), and on the direct path once the connection has moved.
void BM_NatThroughput(benchmark::State& state, bool after_move) {
    auto& net = network();
    if (auto why = net.up(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    constexpr double bytes = 32u << 20;
    double seconds = 0, fell_back = 0;
    for (auto _ : state) {
        auto r = net.pair({after_move ? "QM_NETNS_AFTER_MOVE=1" : "QM_NETNS_PUNCH=off"}, "33554432");
        if (!r.error.empty() || r.transfer_ms <= 0 || (after_move && r.moved_ms < 0)) {
            state.SkipWithError(("transfer: " + r.error).c_str());
            return;
        }
        state.SetIterationTime(r.transfer_ms / 1e3);
        seconds += r.transfer_ms / 1e3;
        fell_back += r.fell_back ? 1 : 0;
    }
    // Transfers that lost the direct path on the way and ended on the relay.
    state.counters["fell_back"] = fell_back;
    // Both directions at once.
    state.counters["MB_per_s_each_way"] = static_cast<double>(state.iterations()) * bytes / 1e6 / seconds;
}

}  // namespace

BENCHMARK(BM_NatMoveToDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(1);
BENCHMARK_CAPTURE(BM_NatThroughput, relayed, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(1);
BENCHMARK_CAPTURE(BM_NatThroughput, direct_after_move, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(1);
