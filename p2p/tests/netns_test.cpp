// Two endpoints, each behind its own NAT router, meet through a relay on a
// "public" network (the picture is in netns/network.hpp). The whole network
// lives in namespaces that the test builds and removes itself; none of it is
// connected to the machine's own.
//
// In the port-mapping tests nat-a runs miniupnpd and faces pub as 11.71.1.2
// (miniupnpd refuses to map on the reserved 198.18 block).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/tests/netns/network.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere::p2p::netns;
using Clock = std::chrono::steady_clock;

// In pub: the bytes into and out of the relay's port.
const char* const relay_counter = R"(table inet qm_count {
  chain input {
    type filter hook input priority filter; policy accept;
    tcp dport 3340 counter
  }
  chain output {
    type filter hook output priority filter; policy accept;
    tcp sport 3340 counter
  }
}
)";

// In a router: hole punching probes (20 bytes of UDP payload) leaving its LAN.
const char* const probe_counter = R"(table inet qm_probes {
  chain forward {
    type filter hook forward priority -10; policy accept;
    iifname "lan" udp length 28 counter
  }
}
)";

// In pub: the direct path between the two sites cut (the relay is TCP).
const char* const cut_udp = R"(table inet qm_cut {
  chain forward {
    type filter hook forward priority -10; policy accept;
    meta l4proto udp drop
  }
}
)";

// A router that also forwards what miniupnpd maps: its rules live in their own
// table, whose chains the daemon fills.
const char* const upnp_router_rules = R"(table inet qm_upnp {
  chain forward {
    type filter hook forward priority filter; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
table ip qm_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    ct status dnat accept
    iifname "lan" oifname "wan" accept
  }
}
)";

const char* const miniupnpd_conf = R"(ext_ifname=wan
listening_ip=lan
http_port=5000
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=no
uuid=3f1d6c2e-6a55-4c3e-9a43-2b1c0d9e8f71
upnp_table_name=qm_upnp
upnp_nat_table_name=qm_upnp
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.71.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

constexpr const char* relay_port = "3340";
constexpr const char* payload_bytes = "1048576";

// A folder of its own under /tmp, removed with its files.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/qm-netns-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) run({"rm", "-rf", path});
    }
};

class NatTraversal : public TwoNatNetwork {
protected:
    // miniupnpd on nat-a, serving host-a's LAN.
    void start_miniupnpd() {
        ASSERT_FALSE(tmp_.path.empty());
        auto conf = tmp_.path + "/miniupnpd.conf";
        ASSERT_TRUE(step({tools_.sh, "-c", "cat > " + conf}, miniupnpd_conf));
        miniupnpd_ = start(nat_a_, {tools_.miniupnpd, "-d", "-f", conf, "-P", tmp_.path + "/miniupnpd.pid"});
        ASSERT_TRUE(miniupnpd_->wait_text("Listening for NAT-PMP", Clock::now() + 10s)) << dump();
    }

    void start_relay() {
        relay_ = start(pub_, {QM_RELAY_BIN, relay_ip, relay_port});
        ASSERT_TRUE(relay_->wait_text("listening", Clock::now() + 10s)) << dump();
    }

    // The host on site a with the relay; returns what a guest dials: its id,
    // and its addresses when `with_addrs`.
    std::vector<std::string> start_host(const std::vector<std::string>& env, const char* bytes, bool with_addrs) {
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {QM_NETNS_PEER, "host", "30", relay_url(), bytes});
        host_ = start(host_a_, argv);
        auto id = host_->wait_for("id", Clock::now() + 15s);
        if (!id || !host_->wait_for("ready", Clock::now() + 5s)) return {};
        std::vector<std::string> to{*id};
        if (with_addrs) {
            auto addrs = host_->values("addr");
            to.insert(to.end(), addrs.begin(), addrs.end());
        }
        return to;
    }

    void start_guest(const std::vector<std::string>& env, const char* bytes, const std::vector<std::string>& to) {
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {QM_NETNS_PEER, "guest", "30", relay_url(), bytes});
        argv.insert(argv.end(), to.begin(), to.end());
        guest_ = start(host_b_, argv);
    }

    static std::string relay_url() { return quillmere::p2p::netns::relay_url(relay_port); }

    std::string upnp_rules() {
        return run({tools_.ip, "netns", "exec", nat_a_, tools_.nft, "list", "table", "inet", "qm_upnp"}).output;
    }

    std::string dump() const {
        return outputs({{"relay", relay_.get()}, {"host", host_.get()}, {"guest", guest_.get()},
                        {"miniupnpd", miniupnpd_.get()}});
    }

    // Both peers ended well, each having read the other's `bytes` in order
    // (the peers compare every byte).
    void expect_both_read(const char* bytes, Clock::time_point deadline) {
        EXPECT_EQ(guest_->wait_exit(deadline), 0) << dump();
        EXPECT_EQ(host_->wait_exit(deadline), 0) << dump();
        EXPECT_EQ(guest_->values("received"), std::vector<std::string>{bytes}) << dump();
        EXPECT_EQ(host_->values("received"), std::vector<std::string>{bytes}) << dump();
    }

    TempDir tmp_;
    std::unique_ptr<Child> relay_, host_, guest_, miniupnpd_;
};

TEST_F(NatTraversal, EndpointsBehindTwoNatsMeetThroughTheRelay) {
    if (auto why = probe(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(build_network());
    const auto deadline = Clock::now() + 40s;
    const std::string url = relay_url();
    ASSERT_NO_FATAL_FAILURE(start_relay());

    // About the relay alone; moving to a direct path is tested below.
    host_ = start(host_a_, {"env", "QM_NETNS_PUNCH=off", QM_NETNS_PEER, "host", "30", url, payload_bytes});
    auto host_id = host_->wait_for("id", Clock::now() + 15s);
    ASSERT_TRUE(host_id) << dump();
    ASSERT_TRUE(host_->wait_for("ready", Clock::now() + 5s)) << dump();
    auto addrs = host_->values("addr");
    // The host only knows its private address; nothing routes there from outside.
    auto private_addr = std::find_if(addrs.begin(), addrs.end(), [](auto& a) { return a.rfind("10.71.1.2:", 0) == 0; });
    ASSERT_NE(private_addr, addrs.end()) << dump();
    // The relay told it its public address, which the host lists with its own
    // port; unsolicited traffic to it is still dropped by the router.
    auto port = private_addr->substr(private_addr->find(':'));
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "198.18.1.2" + port), addrs.end()) << dump();

    std::vector<std::string> to{*host_id};
    to.insert(to.end(), addrs.begin(), addrs.end());
    {
        // Without the relay the guest cannot reach the host at all.
        std::vector<std::string> argv{tools_.ip, "netns", "exec", host_b_, QM_NETNS_PEER, "probe", "15"};
        argv.insert(argv.end(), to.begin(), to.end());
        auto r = run(argv, {}, 20s);
        ASSERT_EQ(r.status, 0) << r.output << dump();
        EXPECT_NE(r.output.find("unreachable"), std::string::npos) << r.output;
    }

    std::vector<std::string> guest_argv{"env", "QM_NETNS_PUNCH=off", QM_NETNS_PEER, "guest", "30", url, payload_bytes};
    guest_argv.insert(guest_argv.end(), to.begin(), to.end());
    guest_ = start(host_b_, guest_argv);
    auto guest_id = guest_->wait_for("id", Clock::now() + 15s);
    ASSERT_TRUE(guest_id) << dump();

    EXPECT_EQ(guest_->wait_exit(deadline), 0) << dump();
    // Each learned only its own public address.
    auto public_of = [](const std::vector<std::string>& list, const char* ip) {
        return std::any_of(list.begin(), list.end(), [&](auto& a) { return a.rfind(std::string(ip) + ":", 0) == 0; });
    };
    EXPECT_TRUE(public_of(guest_->values("addr"), "198.18.2.2")) << dump();
    EXPECT_FALSE(public_of(guest_->values("addr"), "198.18.1.2")) << dump();
    EXPECT_FALSE(public_of(host_->values("addr"), "198.18.2.2")) << dump();
    EXPECT_EQ(host_->wait_exit(deadline), 0) << dump();
    // Each side read the other's whole payload, then a clean end of stream.
    EXPECT_EQ(guest_->values("relayed"), std::vector<std::string>{"1"}) << dump();
    EXPECT_EQ(guest_->values("received"), std::vector<std::string>{payload_bytes}) << dump();
    EXPECT_EQ(host_->values("peer"), std::vector<std::string>{*guest_id + " relayed 1"}) << dump();
    EXPECT_EQ(host_->values("received"), std::vector<std::string>{payload_bytes}) << dump();

    // The relay saw both endpoints only by their routers' public addresses.
    EXPECT_TRUE(relay_->wait_text("198.18.1.2", Clock::now() + 2s)) << dump();
    EXPECT_TRUE(relay_->wait_text("198.18.2.2", Clock::now() + 2s)) << dump();
    EXPECT_EQ(relay_->output().find("10.71."), std::string::npos) << dump();
}

// Both routers keep the source port: the connection starts on the relay and
// moves to a direct path while the transfer runs; the relay carries nothing
// of it after the move.
TEST_F(NatTraversal, ConeNatsMoveARelayedTransferToTheDirectPath) {
    if (auto why = probe(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(build_network());
    ASSERT_TRUE(in(pub_, {tools_.nft, "-f", "-"}, relay_counter));
    ASSERT_NO_FATAL_FAILURE(start_relay());
    const auto deadline = Clock::now() + 40s;
    const char* bytes = "4194304";
    // 1.6 MB/s each way: the transfer lasts some 2.5 s.
    const std::vector<std::string> env{"QM_NETNS_PACE=16384:10"};
    auto to = start_host(env, bytes, true);
    ASSERT_FALSE(to.empty()) << dump();
    start_guest(env, bytes, to);

    auto moved = guest_->wait_for("moved", Clock::now() + 5s);
    ASSERT_TRUE(moved) << dump();
    EXPECT_LT(std::stoi(*moved), 3000);
    auto at_move = counted(pub_, "qm_count").second;
    EXPECT_GT(at_move, 0u);
    std::this_thread::sleep_for(300ms);
    auto after_move = counted(pub_, "qm_count").second;
    expect_both_read(bytes, deadline);
    EXPECT_EQ(guest_->values("relayed"), std::vector<std::string>{"0"}) << dump();
    EXPECT_TRUE(host_->wait_for("moved", Clock::now())) << dump();
    EXPECT_TRUE(guest_->values("back").empty()) << dump();
    // Megabytes went on after the move; the relay carried only the goodbyes.
    auto at_end = counted(pub_, "qm_count").second;
    EXPECT_LT(at_end - after_move, 16u * 1024) << at_move << " " << after_move << " " << at_end;
}

// Both routers pick a random port per flow: no direct path opens, the
// connection stays on the relay, and the probes stop after a few.
TEST_F(NatTraversal, RandomPortNatsStayOnTheRelayWithBoundedProbes) {
    if (auto why = probe(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(build_network(random_port_nat_rules, {}, random_port_nat_rules));
    for (auto* nat : {&nat_a_, &nat_b_}) ASSERT_TRUE(in(*nat, {tools_.nft, "-f", "-"}, probe_counter));
    ASSERT_NO_FATAL_FAILURE(start_relay());
    const auto deadline = Clock::now() + 40s;
    auto to = start_host({}, payload_bytes, true);
    ASSERT_FALSE(to.empty()) << dump();
    start_guest({}, payload_bytes, to);
    expect_both_read(payload_bytes, deadline);
    EXPECT_EQ(guest_->values("relayed"), std::vector<std::string>{"1"}) << dump();
    EXPECT_TRUE(guest_->values("moved").empty()) << dump();
    for (auto* nat : {&nat_a_, &nat_b_}) {
        auto probes = counted(*nat, "qm_probes").first;
        // Each side probed the other's LAN and public address, 8 times each at most.
        EXPECT_GT(probes, 0u) << *nat;
        EXPECT_LE(probes, 16u) << *nat;
    }
}

// The direct path is cut mid-transfer: the connection goes back to the relay
// and the transfer completes there.
TEST_F(NatTraversal, CutDirectPathFallsBackToTheRelayMidTransfer) {
    if (auto why = probe(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(build_network());
    ASSERT_NO_FATAL_FAILURE(start_relay());
    const auto deadline = Clock::now() + 40s;
    const char* bytes = "4194304";
    const std::vector<std::string> env{"QM_NETNS_PACE=16384:10"};
    auto to = start_host(env, bytes, true);
    ASSERT_FALSE(to.empty()) << dump();
    start_guest(env, bytes, to);
    ASSERT_TRUE(guest_->wait_for("moved", Clock::now() + 5s)) << dump();
    ASSERT_TRUE(in(pub_, {tools_.nft, "-f", "-"}, cut_udp));
    EXPECT_TRUE(guest_->wait_for("back", Clock::now() + 5s)) << dump();
    expect_both_read(bytes, deadline);
    EXPECT_EQ(guest_->values("relayed"), std::vector<std::string>{"1"}) << dump();
}

TEST_F(NatTraversal, RouterGrantsRenewsAndRemovesAMappingWithEitherProtocol) {
    if (auto why = probe(); !why.empty()) GTEST_SKIP() << why;
    tools_.miniupnpd = find_program("miniupnpd");
    if (tools_.miniupnpd.empty()) GTEST_SKIP() << "miniupnpd is not installed";
    ASSERT_NO_FATAL_FAILURE(build_network(upnp_router_rules, "11.71.1"));
    ASSERT_NO_FATAL_FAILURE(start_miniupnpd());
    for (std::string proto : {"natpmp", "upnp"}) {
        SCOPED_TRACE(proto);
        // A 2 s lease is renewed every second; the mapping is held for 2 s.
        Child mapper({tools_.ip, "netns", "exec", host_a_, QM_NETNS_PEER, "map", "20", proto, "40000", "2", "2"});
        auto mapped = mapper.wait_for("mapped", Clock::now() + 15s);
        ASSERT_TRUE(mapped) << mapper.output() << dump();
        EXPECT_EQ(*mapped, "11.71.1.2:40000 " + proto);
        auto renewed = mapper.wait_for("renewed", Clock::now() + 2s);
        ASSERT_TRUE(renewed);
        EXPECT_GE(std::stoi(*renewed), 2);
        EXPECT_NE(upnp_rules().find("dnat ip to 10.71.1.2:40000"), std::string::npos) << upnp_rules();
        EXPECT_TRUE(mapper.wait_for("removed", Clock::now() + 10s)) << mapper.output();
        EXPECT_EQ(mapper.wait_exit(Clock::now() + 5s), 0) << mapper.output();
        EXPECT_EQ(upnp_rules().find("10.71.1.2:40000"), std::string::npos) << upnp_rules();
    }
}

TEST_F(NatTraversal, GuestReachesAHostBehindAMappingRouterWithoutRelay) {
    if (auto why = probe(); !why.empty()) GTEST_SKIP() << why;
    tools_.miniupnpd = find_program("miniupnpd");
    if (tools_.miniupnpd.empty()) GTEST_SKIP() << "miniupnpd is not installed";
    ASSERT_NO_FATAL_FAILURE(build_network(upnp_router_rules, "11.71.1"));
    ASSERT_NO_FATAL_FAILURE(start_miniupnpd());
    const auto deadline = Clock::now() + 40s;

    host_ = start(host_a_, {"env", "QUILLMERE_PORT_MAPPING=on", QM_NETNS_PEER, "host", "30", "-", payload_bytes});
    auto host_id = host_->wait_for("id", Clock::now() + 15s);
    ASSERT_TRUE(host_id) << dump();
    ASSERT_TRUE(host_->wait_for("ready", Clock::now() + 5s)) << dump();
    auto addrs = host_->values("addr");
    ASSERT_TRUE(std::any_of(addrs.begin(), addrs.end(), [](auto& a) { return a.rfind("11.71.1.2:", 0) == 0; }))
        << dump();

    std::vector<std::string> guest_argv{QM_NETNS_PEER, "guest", "30", "-", payload_bytes, *host_id};
    guest_argv.insert(guest_argv.end(), addrs.begin(), addrs.end());
    guest_ = start(host_b_, guest_argv);
    expect_both_read(payload_bytes, deadline);
    EXPECT_EQ(guest_->values("relayed"), std::vector<std::string>{"0"}) << dump();
    // Closing the endpoint took the mapping away.
    EXPECT_EQ(upnp_rules().find("10.71.1.2:"), std::string::npos) << upnp_rules();
}

// In a router: the port mapping requests that reach it from its LAN (SSDP
// goes to a multicast group, so it is counted before routing).
const char* const mapping_request_counter = R"(table inet qm_mapping {
  chain prerouting {
    type filter hook prerouting priority -10; policy accept;
    iifname "lan" udp dport { 1900, 5351 } counter
  }
}
)";

// A router that answers neither NAT-PMP nor UPnP: the mapper is still looking
// when the endpoint closes, and holds nothing that the close must wait for.
TEST_F(NatTraversal, EndpointClosesAtOnceWhileTheMapperStillLooksForARouter) {
    if (auto why = probe(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(build_network());
    ASSERT_TRUE(in(nat_a_, {tools_.nft, "-f", "-"}, mapping_request_counter));
    host_ = start(host_a_, {"env", "QUILLMERE_PORT_MAPPING=on", QM_NETNS_PEER, "close", "20", "300"});
    auto close_ms = host_->wait_for("close_ms", Clock::now() + 15s);
    ASSERT_TRUE(close_ms) << dump();
    EXPECT_EQ(host_->wait_exit(Clock::now() + 5s), 0) << dump();
    // It did ask: the mapping was on and looking.
    EXPECT_GT(counted(nat_a_, "qm_mapping").first, 0u);
    // The mapper's own wait for an answer is 1.5 s and the close's bound for a
    // held mapping 1 s; neither may show here.
    EXPECT_LT(std::stoi(*close_ms), 200) << dump();
}

TEST(NetnsSandbox, NamespacesAndProcessesGoAwayWithTheirGuards) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    auto ip = find_program("ip");
    if (ip.empty()) GTEST_SKIP() << "iproute2 (ip) is not installed";
    std::string a, b;
    pid_t inside = 0;
    {
        Namespaces ns;
        if (auto err = ns.add("x", a)) GTEST_SKIP() << "cannot create a network namespace: " << *err;
        ASSERT_FALSE(ns.add("y", b));
        ASSERT_EQ(run({ip, "-n", a, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", b}).status, 0);
        Child sleeper({ip, "netns", "exec", a, "sh", "-c", "echo pid $$; exec sleep 60"});
        auto pid = sleeper.wait_for("pid", Clock::now() + 5s);
        ASSERT_TRUE(pid) << sleeper.output();
        inside = std::stoi(*pid);
        EXPECT_EQ(run({ip, "netns", "list"}).output.find(a) != std::string::npos, true);
        // The guards unwind as they would after a failed assertion.
    }
    EXPECT_NE(kill(inside, 0), 0) << "process inside the namespace still runs";
    auto list = run({ip, "netns", "list"}).output;
    EXPECT_EQ(list.find(a), std::string::npos) << list;
    EXPECT_EQ(list.find(b), std::string::npos) << list;
}

}  // namespace
