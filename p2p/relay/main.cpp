// quillmere-relay <listen-address> <port> [options]; see usage below.
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "p2p/relay/relay_server.hpp"

using namespace quillmere;

namespace {

// The braces in the last line are a fmt placeholder, filled in when the text is printed, so any
// literal brace added here has to be doubled.
constexpr const char* usage =
    "usage: quillmere-relay <listen-address> <port> [options]\n"
    "  --tls-cert FILE --tls-key FILE  TLS (wss) with these PEM files\n"
    "  --max-clients N                 logged-in clients in all (default: as many as the\n"
    "                                  descriptor limit and memory allow)\n"
    "  --max-clients-per-address N     logged-in clients from one IPv4 address or IPv6 /64\n"
    "                                  (default {})\n";

// A whole number from 1 up.
std::optional<std::size_t> count_of(const std::string& s) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars skips no spaces and takes no sign for an unsigned type, so " 5", "+5" and "-5"
    // fail with an error, as does a value too big for size_t. "12x" parses as 12 but leaves end at
    // the x, which the second test catches.
    if (ec != std::errc() || end != s.data() + s.size() || n == 0) return std::nullopt;
    return n;
}

void log_line(std::string_view line) {
    std::time_t t = std::time(nullptr);
    char stamp[32];
    std::tm utc{};
    gmtime_r(&t, &utc);  // called from the server's thread and from main
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Flushed after each line so that output sent to a pipe or file appears at once rather than
    // when the buffer fills.
    fmt::print("{} {}\n", stamp, line);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    p2p::relay::RelayServerOptions opts;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--tls-cert" || a == "--tls-key") && i + 1 < argc) {
            (a == "--tls-cert" ? opts.tls_cert_file : opts.tls_key_file) = argv[++i];
        } else if (a == "--max-clients" || a == "--max-clients-per-address") {
            // A flag with no value after it gives nullopt too, so it ends in the same message as a
            // bad number.
            auto n = i + 1 < argc ? count_of(argv[++i]) : std::nullopt;
            if (!n) {
                fmt::print(stderr, "{} takes a whole number from 1 up\n", a);
                return 2;
            }
            (a == "--max-clients" ? opts.max_clients : opts.max_clients_per_address) = *n;
        } else if (positional == 0) {
            opts.address = a;
            ++positional;
        } else if (positional == 1) {
            try {
                unsigned long p = std::stoul(a);
                // Thrown to reach the handler below, which also takes stoul's own exceptions:
                // 65535 passes, 65536 is refused.
                if (p > 65535) throw std::out_of_range("port");
                opts.port = static_cast<std::uint16_t>(p);
            } catch (const std::exception&) {
                fmt::print(stderr, "invalid port: {}\n", a);
                return 2;
            }
            ++positional;
        } else {
            // A third positional argument lands here, and 99 matches neither branch above, so the
            // count can't come back to 2 and the usage text is printed.
            positional = 99;
        }
    }
    if (positional != 2) {
        // A fresh options object supplies the built-in default, whatever the command line has
        // already changed in opts.
        fmt::print(stderr, fmt::runtime(usage), p2p::relay::RelayServerOptions{}.max_clients_per_address);
        return 2;
    }
    opts.log = log_line;
    // One descriptor per client: take all the system allows this process.
    if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        // An unprivileged process may raise its soft limit as far as the hard one. If the call
        // fails, the old limit stays and startup goes on.
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    auto server = p2p::relay::RelayServer::start(opts);
    if (!server) {
        fmt::print(stderr, "{}\n", server.error().chain());
        return 1;
    }
    log_line(fmt::format("listening on {} port {}", opts.address, (*server)->port()));
    log_line(fmt::format("taking up to {} clients, {} from one address", (*server)->client_limit(),
                         opts.max_clients_per_address));
    std::promise<void> stop;
    boost::asio::signal_set signals(base::runtime(), SIGINT, SIGTERM);
    // The wait is one-shot, so set_value, which throws on a second call, runs once. The captured
    // reference stays valid because main blocks on the future below.
    signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });
    stop.get_future().wait();
    (*server)->stop();
    log_line("stopped");
    return 0;
}
