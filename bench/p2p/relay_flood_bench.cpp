// The relay program under abuse from loopback addresses, outside the tests.
//   1. Floods of connections that never log in, from 64 addresses at the rate
//      the flood threads reach: silent ones, then ones that take the challenge
//      and sit on it. Meanwhile ten logins that take 300 ms over their
//      challenge, from one address (silent flood) or ten (the other).
//   2. One attacker logging in clients from 40 addresses until the relay
//      refuses, then a login from another address.
// Prints the connection rate, the logins that got in, and the relay's CPU and
// memory. Run it from a Release build:
//   relay_flood_bench [seconds per flood, 5] [flood threads, 4]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/tests/relay_flood.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace base = quillmere::base;
using Clock = std::chrono::steady_clock;
using p2ptest::loopback_address;

// The relay's peak memory while it is sampled.
class Sampler {
public:
    explicit Sampler(const p2ptest::RelayProcess& relay) : relay_(relay), peak_(relay.rss_bytes()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), relay_.rss_bytes());
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    std::size_t peak() const { return std::max(peak_.load(), relay_.rss_bytes()); }

private:
    const p2ptest::RelayProcess& relay_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connections the kernel dropped because a listener's backlog was full, on
// the whole machine: the flood outran the relay's accepts by this much.
long listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::stol(value);
    }
    return 0;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

void connection_flood(p2ptest::RelayProcess& relay, const char* name, std::string_view says, unsigned homes,
                      std::chrono::milliseconds length, unsigned threads, std::size_t fds) {
    const auto rss0 = relay.rss_bytes();
    const auto cpu0 = relay.cpu_seconds();
    const auto overflows0 = listen_overflows();
    const auto t0 = Clock::now();
    Sampler sampler(relay);
    std::vector<std::future<std::string>> logins;
    {
        p2ptest::ConnectFlood flood(relay.port, 64, threads, std::min<std::size_t>(2048, fds / (4 * threads)), says);
        // Ten logins spread over the flood after its first second.
        std::this_thread::sleep_for(1s);
        const auto gap = std::max<std::chrono::milliseconds>(30ms, (length - 1500ms) / 10);
        for (unsigned i = 0; i < 10; ++i) {
            logins.push_back(asio::co_spawn(base::runtime_executor(i),
                                            p2ptest::slow_login(relay.port, loopback_address(64 + i % homes), 300ms, 10s),
                                            asio::use_future));
            std::this_thread::sleep_for(gap);
        }
        std::this_thread::sleep_until(t0 + length);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = relay.cpu_seconds() - cpu0;
        const std::size_t made = flood.made();
        flood.stop();
        std::size_t in = 0;
        std::map<std::string, int> failed;
        for (auto& l : logins) {
            auto r = l.get();
            if (r == "ready") ++in;
            else ++failed[r];
        }
        fmt::print("{}: {:.0f} connections/s from 64 addresses ({} in {:.1f} s, {} threads); logins in {} of 10",
                   name, static_cast<double>(made) / seconds, made, seconds, threads, in);
        for (auto& [why, n] : failed) fmt::print(" [{} x {}]", n, why);
        fmt::print("; relay CPU {:.0f}% of one core, memory {:.1f} MiB before, {:.1f} MiB at most; backlog overflows {}\n",
                   100 * cpu / seconds, mib(rss0), mib(sampler.peak()), listen_overflows() - overflows0);
    }
    // Its sessions end before the next flood.
    std::this_thread::sleep_for(1s);
}

// Logs in from one address until the relay refuses twice; the streams stay open.
asio::awaitable<void> login_until_refused(std::uint16_t port, unsigned address, std::vector<std::unique_ptr<p2ptest::RelayStream>>& held,
                                          std::string& refusal) {
    for (int refused = 0; refused < 2;) {
        auto r = co_await p2ptest::log_in(port, loopback_address(address), 0ms, 10s);
        if (r.ws) {
            held.push_back(std::move(r.ws));
        } else {
            ++refused;
            refusal = r.result;
        }
    }
}

void login_flood(p2ptest::RelayProcess& relay) {
    constexpr unsigned addresses = 40;
    const auto rss0 = relay.rss_bytes();
    const auto cpu0 = relay.cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::vector<std::unique_ptr<p2ptest::RelayStream>>> held(addresses);
    std::vector<std::string> refusals(addresses);
    std::vector<std::future<void>> workers;
    for (unsigned a = 0; a < addresses; ++a)
        workers.push_back(asio::co_spawn(base::runtime_executor(a),
                                         login_until_refused(relay.port, a, held[a], refusals[a]), asio::use_future));
    for (auto& w : workers) w.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = relay.cpu_seconds() - cpu0;
    const auto rss = relay.rss_bytes();
    std::size_t n = 0;
    for (auto& h : held) n += h.size();
    auto other = base::block_on(p2ptest::slow_login(relay.port, loopback_address(100), 300ms, 10s));
    fmt::print("logins from {} addresses: {} held ({} per address, then \"{}\") in {:.1f} s; a login from another "
               "address: {}; relay CPU {:.0f}% of one core, memory {:.1f} MiB before, {:.1f} MiB with them "
               "({:.1f} KiB per client)\n",
               addresses, n, held[0].size(), refusals[0], seconds, other, 100 * cpu / seconds, mib(rss0), mib(rss),
               static_cast<double>(rss - std::min(rss, rss0)) / 1024 / static_cast<double>(std::max<std::size_t>(1, n)));
}

}  // namespace

int main(int argc, char** argv) {
    const auto length = std::chrono::milliseconds(argc > 1 ? std::stoi(argv[1]) * 1000 : 5000);
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoi(argv[2])) : 4;
    const std::size_t fds = p2ptest::raise_descriptor_limit();
    p2ptest::RelayProcess relay(QM_RELAY_PROGRAM);
    fmt::print("relay: {}", relay.limits);
    connection_flood(relay, "silent flood", "", 1, length, threads, fds);
    connection_flood(relay, "flood taking the challenge", p2ptest::upgrade_request, 10, length, threads, fds);
    login_flood(relay);
    return 0;
}
