#pragma once
// Abuse of a relay from many loopback addresses: connections that never log
// in, opened as fast as threads can, and logins that take their time over the
// challenge; the relay program as a child whose CPU and memory can be read.
// For the relay tests and the relay flood bench.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "p2p/identity.hpp"
#include "p2p/relay_wire.hpp"

namespace p2ptest {

// 127.0.0.(2 + i): Linux answers on all of 127/8, so each is a client
// address of its own.
inline boost::asio::ip::address_v4 loopback_address(unsigned i) { return boost::asio::ip::address_v4(0x7f000002u + i); }

// Descriptors as many as the hard limit allows; returns the new soft limit.
inline std::size_t raise_descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<std::size_t>(rl.rlim_cur);
}

// What a flood connection may say before it falls silent: a WebSocket
// upgrade, after which the relay sends its challenge.
inline constexpr std::string_view upgrade_request =
    "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Threads that open TCP connections to 127.0.0.1:`port` one after another,
// from `addresses` loopback addresses in turn, send `says` on each and never
// anything more. Each thread keeps its newest `hold` connections and resets
// older ones.
class ConnectFlood {
public:
    ConnectFlood(std::uint16_t port, unsigned addresses, unsigned threads, std::size_t hold, std::string_view says = {}) {
        for (unsigned t = 0; t < threads; ++t)
            threads_.emplace_back([=, this] { run(port, addresses, threads, t, hold, says); });
    }
    ~ConnectFlood() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // Connections through the TCP handshake so far.
    std::size_t made() const { return made_; }

private:
    void run(std::uint16_t port, unsigned addresses, unsigned threads, unsigned t, std::size_t hold, std::string_view says) {
        std::deque<int> held;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (unsigned i = t; !stop_; i += threads) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            int one = 1;
            linger reset{1, 0};
            // A connect whose SYN the full backlog dropped gives up soon.
            timeval patience{0, 200'000};
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(loopback_address(i % addresses).to_uint());
            if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                close(fd);
                continue;
            }
            ++made_;
            if (!says.empty()) (void)send(fd, says.data(), says.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            held.push_back(fd);
            if (held.size() > hold) {
                close(held.front());
                held.pop_front();
            }
        }
        for (int fd : held) close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> made_{0};
    std::vector<std::thread> threads_;
};

using RelayStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct Login {
    std::string result;  // "ready", else the step where it ended
    std::unique_ptr<RelayStream> ws;  // logged in, while held
};

// One login from `from` to 127.0.0.1:`port` that waits `think` before it
// answers the challenge, as a client far away would; all within `within`.
inline boost::asio::awaitable<Login> log_in(std::uint16_t port, boost::asio::ip::address from,
                                            std::chrono::milliseconds think, std::chrono::milliseconds within) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace relay_wire = quillmere::p2p::relay_wire;
    auto ex = co_await asio::this_coro::executor;
    auto held = std::make_unique<RelayStream>(ex);
    auto& ws = *held;
    auto& sock = beast::get_lowest_layer(ws).socket();
    asio::steady_timer deadline(ex, within);
    deadline.async_wait([&sock](boost::system::error_code ec) {
        if (!ec) sock.close(ec);
    });
    auto step = [](boost::system::error_code ec, const char* what) { return Login{std::string(what) + ": " + ec.message(), {}}; };
    boost::system::error_code ec;
    sock.open(asio::ip::tcp::v4(), ec);
    if (!ec) sock.bind({from, 0}, ec);
    if (ec) co_return step(ec, "bind");
    std::tie(ec) = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return step(ec, "connect");
    std::tie(ec) = co_await ws.async_handshake("127.0.0.1", std::string(relay_wire::http_target), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return step(ec, "upgrade");
    ws.binary(true);
    beast::flat_buffer buf;
    auto read = [&]() -> asio::awaitable<std::optional<quillmere::base::Bytes>> {
        buf.clear();
        auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return std::nullopt;
        auto* p = static_cast<const std::uint8_t*>(buf.data().data());
        co_return quillmere::base::Bytes(p, p + buf.size());
    };
    auto challenge = co_await read();
    if (!challenge || challenge->size() != 1 + relay_wire::challenge_size) co_return Login{"challenge", {}};
    asio::steady_timer pause(ex, think);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto me = quillmere::p2p::Identity::generate().value();
    auto sig = me->sign(relay_wire::signed_payload(std::span(*challenge).subspan(1))).value();
    auto auth = relay_wire::make_auth(me->id(), sig);
    std::size_t n = 0;
    std::tie(ec, n) = co_await ws.async_write(asio::buffer(auth), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return step(ec, "answer");
    auto first = co_await read();
    if (first && relay_wire::parse_observed(*first)) first = co_await read();
    if (!first) co_return Login{"closed after the answer: " + std::string(ws.reason().reason.data(), ws.reason().reason.size()), {}};
    if (*first != quillmere::base::Bytes{std::uint8_t(relay_wire::Kind::ready)}) co_return Login{"unexpected message", {}};
    deadline.cancel();
    co_return Login{"ready", std::move(held)};
}

// The same, logged out at once: "ready" or the step where it ended.
inline boost::asio::awaitable<std::string> slow_login(std::uint16_t port, boost::asio::ip::address from,
                                                      std::chrono::milliseconds think, std::chrono::milliseconds within) {
    co_return (co_await log_in(port, from, think, within)).result;
}

// The relay program as a child, its log read by a thread of its own;
// `fds`: its descriptor limit, when not 0.
struct RelayProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string listening;  // the first log line, with the port
    std::string limits;     // the log line that tells them
    std::atomic<int> dropped{0};
    std::thread reader;

    explicit RelayProcess(const char* program, rlim_t fds = 0) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            if (fds > 0) {
                rlimit rl{fds, fds};
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            // Under AddressSanitizer, freed memory would otherwise count as
            // held for a long while.
            std::string asan = "quarantine_size_mb=0:detect_leaks=0";
            if (const char* o = getenv("ASAN_OPTIONS")) asan = std::string(o) + ":" + asan;
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            execl(program, program, "127.0.0.1", "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512];
        listening = fgets(line, sizeof line, f) ? line : "";
        std::smatch m;
        if (!std::regex_search(listening, m, std::regex(R"(port (\d+))"))) throw std::runtime_error(listening);
        port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        limits = fgets(line, sizeof line, f) ? line : "";
        reader = std::thread([this, f] {
            char buf[512];
            while (fgets(buf, sizeof buf, f)) {
                if (std::string_view(buf).find("dropped client") != std::string_view::npos) ++dropped;
                std::lock_guard lock(log_mutex_);
                rest_ += buf;
            }
            fclose(f);
        });
    }
    ~RelayProcess() { stop(); }
    // Ends the program (SIGTERM) and its log; its wait status, -1 once stopped.
    int stop() {
        if (pid < 0) return -1;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        reader.join();
        return status;
    }
    // What it logged after the limits line, so far.
    std::string rest_of_log() {
        std::lock_guard lock(log_mutex_);
        return rest_;
    }
    std::size_t rss_bytes() const {
        std::ifstream in(fmt::format("/proc/{}/statm", pid));
        std::size_t size = 0, resident = 0;
        in >> size >> resident;
        return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }
    // CPU seconds it has used so far, user and system.
    double cpu_seconds() const {
        std::ifstream in(fmt::format("/proc/{}/stat", pid));
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    std::mutex log_mutex_;
    std::string rest_;
};

}  // namespace p2ptest
