#pragma once
// Two hosts joined by one long link: a VDE wire filter delays both directions
// (this kernel has no netem), and nftables drops a share of the UDP datagrams
// arriving at either end.
//
//   host-a 10.72.0.1 [tap] -- vde_switch ~~ wirefilter -d MS ~~ [tap] 10.72.0.2 host-b
//
// The switch runs in host-a's namespace on its tap, the filter in host-b's on
// the other one; they meet on a unix socket in a folder of their own. Both
// programs go with their namespaces, and the folder with the object.
#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "p2p/tests/netns/sandbox.hpp"

namespace quillmere::p2p::netns {

// The calling thread in another network namespace until the guard goes: the
// sockets it opens meanwhile belong there, and stay there afterwards.
class InNamespace {
public:
    explicit InNamespace(const std::string& ns);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    // Empty once inside; else why not.
    const std::string& error() const { return error_; }

private:
    int home_ = -1;
    std::string error_;
};

// A UDP socket made inside namespace `ns`, bound to `ip` and an OS-chosen
// port (written to `bound`); -1 with `error` set when that fails.
int udp_socket_in(const std::string& ns, const char* ip, sockaddr_in& bound, std::string& error);

class DelayedLink {
public:
    static constexpr const char* addr_a = "10.72.0.1";
    static constexpr const char* addr_b = "10.72.0.2";

    DelayedLink() = default;
    ~DelayedLink();
    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;

    // Builds the two hosts and the link, `one_way_ms` each way. Empty when it
    // stands; else why not (no root, a program missing, ...).
    std::string build(int one_way_ms);
    // Drops `per_mille` of the UDP datagrams arriving at either host, each on
    // a draw of its own; 0 drops none.
    std::string set_loss(int per_mille);
    // The median round trip of `probes` small datagrams from a to b and back
    // while nothing else runs; nullopt when fewer than half came back.
    std::optional<double> round_trip_ms(int probes);

    const std::string& host_a() const { return a_; }
    const std::string& host_b() const { return b_; }

private:
    std::string in(const std::string& ns, std::vector<std::string> argv, const std::string& input = {});

    std::string ip_, nft_;
    std::string dir_;
    Namespaces ns_;
    std::string a_, b_;
};

}  // namespace quillmere::p2p::netns
