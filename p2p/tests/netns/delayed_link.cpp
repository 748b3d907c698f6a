/*
 * Joins two network namespaces through a pair of user-space programs that delay the traffic, then
 * measures the link and sets its loss. build() comes first and its order matters: programs,
 * namespaces, a tap, address and loss table for each host, then the switch, its socket, the filter
 * that connects to it, and a probe until one datagram returns. set_loss() and round_trip_ms() rely
 * on the names and paths it leaves behind. Failures travel as text, and an empty string means
 * success. Probe sockets are made on a short-lived thread, so the caller never changes namespace.
 */
#include "p2p/tests/netns/delayed_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quillmere::p2p::netns {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno as it stands, so call it straight after the failing call, before a close() can
// overwrite it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A file that cannot be opened gives an empty string, so a missing log only shortens the message
// it was meant for.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Drops what arrives: after the delay on the sending side's tap, so every
// datagram is drawn alone (the kernel has split segmented sends by then).
std::string loss_rules(int per_mille) {
    std::ostringstream r;
    r << "table inet qm_loss {\n  chain input {\n    type filter hook input priority -10; policy accept;\n";
    // numgen draws from 0 to 999, so 20 per mille drops the draws 0 to 19. At 0 the rule is left
    // out but the table and chain stay. Traffic other than UDP is never dropped here.
    if (per_mille > 0) r << "    meta l4proto udp numgen random mod 1000 < " << per_mille << " drop\n";
    r << "  }\n}\n";
    return r.str();
}

}  // namespace

InNamespace::InNamespace(const std::string& ns) {
    // A network namespace belongs to a thread, not to the process, so this opens the calling
    // thread's own entry and keeps it for the way back.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
        error_ = errno_text("open own namespace");
        return;
    }
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno_text(("open namespace " + ns).c_str());
        return;
    }
    // Moves this thread only. The descriptor can be closed afterwards, since the thread itself now
    // holds the namespace.
    if (::setns(fd, CLONE_NEWNET) != 0) error_ = errno_text("setns");
    ::close(fd);
}

InNamespace::~InNamespace() {
    if (home_ < 0) return;
    // An error means that the thread never left home, so there is nothing to undo but the open
    // descriptor.
    if (error_.empty()) (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
}

int udp_socket_in(const std::string& ns, const char* ip, sockaddr_in& bound, std::string& error) {
    // Written by the thread and read after join(), which orders the two without a lock.
    int fd = -1;
    // A thread of its own: the caller's stays where it is, whatever fails.
    std::thread([&] {
        InNamespace inside(ns);
        if (!inside.error().empty()) {
            error = inside.error();
            return;
        }
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno_text("socket");
            return;
        }
        // Clearing leaves port 0, by which the kernel picks a free port; getsockname() then writes
        // the chosen one back into `bound`.
        bound = {};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &bound.sin_addr);
        socklen_t len = sizeof bound;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            error = errno_text("bind");
            ::close(fd);
            fd = -1;
        }
    }).join();
    // The socket stays in its namespace after the thread has ended. The caller owns it and has to
    // close it.
    return fd;
}

DelayedLink::~DelayedLink() {
    // Empty until mkdtemp() has succeeded, so a build that stopped early deletes nothing.
    if (!dir_.empty()) run({"rm", "-rf", dir_});
}

// Runs a command inside `ns`, with `input` as its stdin. A failure returns the whole command line,
// its status and its output, ready to be passed up.
std::string DelayedLink::in(const std::string& ns, std::vector<std::string> argv, const std::string& input) {
    argv.insert(argv.begin(), {ip_, "netns", "exec", ns});
    auto r = run(argv, input);
    if (r.status == 0) return {};
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    return cmd + "-> " + std::to_string(r.status) + ": " + r.output;
}

std::string DelayedLink::build(int one_way_ms) {
    if (geteuid() != 0) return "needs root to create network namespaces";
    ip_ = find_program("ip");
    nft_ = find_program("nft");
    auto sh = find_program("sh");
    auto vde_switch = find_program("vde_switch");
    auto wirefilter = find_program("wirefilter");
    if (ip_.empty()) return "iproute2 (ip) is not installed";
    if (nft_.empty()) return "nftables (nft) is not installed";
    if (vde_switch.empty() || wirefilter.empty()) return "vde-switch and vde-wirefilter are not installed";
    Namespaces::remove_stale();
    if (auto err = ns_.add("a", a_)) return "cannot create a network namespace: " + *err;
    if (auto err = ns_.add("b", b_)) return "cannot create a network namespace: " + *err;
    // mkdtemp() overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qm-link-XXXXXX";
    if (!mkdtemp(tmpl)) return errno_text("mkdtemp");
    dir_ = tmpl;
    for (auto [ns, addr] : {std::pair{a_, addr_a}, {b_, addr_b}}) {
        // A long queue in front of each tap: the programs behind it fall
        // behind now and then on a busy machine, and what they drop then
        // would add to the loss that is asked for.
        for (auto* args : {"tuntap add dev eth0 mode tap", "link set eth0 txqueuelen 10000", "link set lo up",
                           "link set eth0 up"}) {
            // Splits at blanks: "link set lo up" becomes four arguments after the path of ip. No
            // word in these lists may contain a blank.
            std::vector<std::string> argv{ip_};
            std::istringstream words(args);
            for (std::string w; words >> w;) argv.push_back(w);
            if (auto err = in(ns, argv); !err.empty()) return err;
        }
        if (auto err = in(ns, {ip_, "addr", "add", std::string(addr) + "/24", "dev", "eth0"}); !err.empty()) return err;
        // Loaded now with no drop rule, because set_loss() flushes this table and nft refuses to
        // flush one that does not exist.
        if (auto err = in(ns, {nft_, "-f", "-"}, loss_rules(0)); !err.empty()) return err;
    }
    const auto sock = dir_ + "/switch";
    // `--daemon` puts the switch in the background, so the command returns while the switch stays
    // in this namespace, attached to eth0.
    if (auto err = in(a_, {sh, "-c", "exec " + vde_switch + " --daemon --hub --tap eth0 --sock " + sock +
                                         " </dev/null >" + dir_ + "/switch.log 2>&1"});
        !err.empty())
        return err;
    // The control socket shows that the switch is ready; the filter started below needs it.
    for (auto until = Clock::now() + std::chrono::seconds(5); access((sock + "/ctl").c_str(), F_OK) != 0;) {
        if (Clock::now() > until) return "vde_switch did not start: " + file_text(dir_ + "/switch.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The filter reads its console from stdin and ends at its end: a pipe
    // that never closes keeps it running (dpipe would damage packets). The
    // shell's own output goes to the log, so that nothing holds ours.
    auto filter = "exec </dev/null >" + dir_ + "/filter.log 2>&1; sleep infinity | " + wirefilter + " -v " + sock +
                  ":tap://eth0 -d " + std::to_string(one_way_ms);
    // `setsid -f` forks and returns at once; without it this call would wait for a pipeline that
    // does not end by itself.
    if (auto err = in(b_, {"setsid", "-f", sh, "-c", filter}); !err.empty()) return err;
    // Up once a datagram makes it across and back.
    for (auto until = Clock::now() + std::chrono::seconds(5); !round_trip_ms(1);)
        if (Clock::now() > until) return "the link does not carry datagrams: " + file_text(dir_ + "/filter.log");
    return {};
}

std::string DelayedLink::set_loss(int per_mille) {
    // Each end drops on arrival, so a round trip faces two draws: at 100 per mille, 0.9 times 0.9,
    // or 81 percent, come back. nft applies its input as one transaction, so no datagram meets a
    // half-loaded table.
    for (auto& ns : {a_, b_}) {
        // Replaced whole: the table is flushed and its rules loaded again.
        if (auto err = in(ns, {nft_, "-f", "-"}, "flush table inet qm_loss\n" + loss_rules(per_mille)); !err.empty())
            return err;
    }
    return {};
}

std::optional<double> DelayedLink::round_trip_ms(int probes) {
    std::string error;
    sockaddr_in at_a{}, at_b{};
    int fa = udp_socket_in(a_, addr_a, at_a, error);
    // Tried only when the first socket exists. If either is missing the loop is skipped and the
    // result is nullopt.
    int fb = fa < 0 ? -1 : udp_socket_in(b_, addr_b, at_b, error);
    std::vector<double> ms;
    // The sockets do not block, so this does the waiting: up to one second for each direction,
    // after which the probe counts as lost.
    auto await = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 1000) == 1;
    };
    char buf[64] = {};
    for (int i = 0; fb >= 0 && i < probes; ++i) {
        auto t0 = Clock::now();
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        // b answers to the address it read from the datagram. A failure at any step skips the
        // probe and records no time.
        if (::sendto(fa, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&at_b), sizeof at_b) < 0 || !await(fb) ||
            ::recvfrom(fb, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen) < 0 ||
            ::sendto(fb, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), flen) < 0 || !await(fa) ||
            ::recv(fa, buf, sizeof buf, 0) < 0)
            continue;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    // Doubling the count avoids rounding: of 5 probes 3 must return, since 2 * 2 is below 5, while
    // of 4 probes 2 are enough.
    if (ms.empty() || static_cast<int>(ms.size()) * 2 < probes) return std::nullopt;
    std::sort(ms.begin(), ms.end());
    // With an even count this takes the upper of the two middle values: of four, the third
    // smallest.
    return ms[ms.size() / 2];
}

}  // namespace quillmere::p2p::netns
