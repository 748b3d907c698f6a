/*
 * Builds the network of two NAT sites and runs commands and programs inside it. probe() has to
 * come first, since it finds the tools and creates the public namespace that the rest builds on.
 * build_network() then adds routers and hosts and calls build_site() for each side, which wires
 * host, router and public segment together and loads the router's rules. Setup commands go through
 * step(), which turns an exit status into a test result with the command and its output.
 */
#include "p2p/tests/netns/network.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace quillmere::p2p::netns {

namespace {

// The router's ruleset around its masquerade statement, which says how it
// picks the public ports.
std::string nat_ruleset(std::string_view masquerade) {
    // Forwarding is closed by default: new flows pass only from lan to wan, and other packets only
    // if conntrack ties them to a known flow. Input stays open towards the LAN.
    std::string out = R"(table ip qm_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" )";
    // Completes the rule begun by `oifname "wan"`, so addresses are rewritten only on packets
    // leaving through the WAN side.
    out += masquerade;
    out += R"(
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
}
)";
    return out;
}

// The public pointers below point into these strings, so they must live as long as the program and
// be defined before the pointers. Plain masquerade keeps the source port where it can.
const std::string keep_port_text = nat_ruleset("masquerade");
const std::string random_port_text = nat_ruleset("masquerade fully-random");

}  // namespace

const char* const nat_rules = keep_port_text.c_str();
const char* const random_port_nat_rules = random_port_text.c_str();

std::string TwoNatNetwork::probe() {
    if (geteuid() != 0) return "needs root to create network namespaces";
    tools_.ip = find_program("ip");
    tools_.nft = find_program("nft");
    tools_.sh = find_program("sh");
    if (tools_.ip.empty()) return "iproute2 (ip) is not installed";
    if (tools_.nft.empty()) return "nftables (nft) is not installed";
    Namespaces::remove_stale();
    if (auto err = ns_.add("pub", pub_)) return "cannot create a network namespace: " + *err;
    // Finding the program does not show that the kernel lets it work here, so a table is really
    // added. It has no chains and touches no traffic.
    auto r = run({tools_.ip, "netns", "exec", pub_, tools_.nft, "add table ip qm_probe"});
    if (r.status != 0) return "nftables does not work in a network namespace: " + r.output;
    r = run({tools_.ip, "-n", pub_, "link", "add", "probe0", "type", "veth", "peer", "name", "probe1"});
    if (r.status != 0) return "cannot create veth pairs: " + r.output;
    // Deleting one end of a veth pair removes the other too.
    run({tools_.ip, "-n", pub_, "link", "del", "probe0"});
    return {};
}

::testing::AssertionResult TwoNatNetwork::step(const std::vector<std::string>& argv, const std::string& input) {
    auto r = run(argv, input);
    if (r.status == 0) return ::testing::AssertionSuccess();
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    return ::testing::AssertionFailure() << cmd << "-> " << r.status << ": " << r.output;
}

::testing::AssertionResult TwoNatNetwork::in(const std::string& ns, std::vector<std::string> argv,
                                             const std::string& input) {
    argv.insert(argv.begin(), {tools_.ip, "netns", "exec", ns});
    return step(argv, input);
}

::testing::AssertionResult TwoNatNetwork::ipn(const std::string& ns, const std::string& args) {
    std::vector<std::string> argv{tools_.ip, "-n", ns};
    std::string word;
    // The blank added at the end completes the last word. Runs of blanks produce no empty
    // arguments.
    for (char c : args + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            argv.push_back(word);
            word.clear();
        }
    }
    return step(argv);
}

void TwoNatNetwork::build_site(const std::string& host, const std::string& nat, const std::string& pub_if, int site,
                               const char* rules, std::string wan) {
    // Both prefixes are three numbers without the last: site 1 gets 10.71.1 and, by default,
    // 198.18.1. The router is .1 on the LAN and .2 on the WAN, where pub takes .1.
    auto lan = "10.71." + std::to_string(site);
    if (wan.empty()) wan = "198.18." + std::to_string(site);
    ASSERT_TRUE(ipn(host, "link add eth0 type veth peer name lan netns " + nat));
    // This end lands in pub beside the other site's, so `pub_if` must differ between sites.
    ASSERT_TRUE(ipn(nat, "link add wan type veth peer name " + pub_if + " netns " + pub_));
    ASSERT_TRUE(ipn(host, "addr add " + lan + ".2/24 dev eth0"));
    ASSERT_TRUE(ipn(host, "link set eth0 up"));
    // Has to follow the address and the link coming up, because the kernel refuses a gateway that
    // it cannot reach yet.
    ASSERT_TRUE(ipn(host, "route add default via " + lan + ".1"));
    ASSERT_TRUE(ipn(nat, "addr add " + lan + ".1/24 dev lan"));
    ASSERT_TRUE(ipn(nat, "addr add " + wan + ".2/24 dev wan"));
    ASSERT_TRUE(ipn(nat, "link set lan up"));
    ASSERT_TRUE(ipn(nat, "link set wan up"));
    ASSERT_TRUE(ipn(nat, "route add default via " + wan + ".1"));
    ASSERT_TRUE(ipn(pub_, "addr add " + wan + ".1/24 dev " + pub_if));
    ASSERT_TRUE(ipn(pub_, "link set " + pub_if + " up"));
    // Forwarding is a setting of each network namespace, so it is switched on from inside; the
    // shell is there for the redirection.
    ASSERT_TRUE(in(nat, {tools_.sh, "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
    ASSERT_TRUE(in(nat, {tools_.nft, "-f", "-"}, rules));
}

void TwoNatNetwork::build_network(const char* site_a_rules, std::string site_a_wan, const char* site_b_rules) {
    // Pairs each role with the address of a member, so that add() fills in the namespace name
    // directly.
    for (auto [role, name] : {std::pair{"nat-a", &nat_a_}, {"nat-b", &nat_b_}, {"host-a", &host_a_}, {"host-b", &host_b_}}) {
        auto err = ns_.add(role, *name);
        ASSERT_FALSE(err) << *err;
    }
    for (auto& n : ns_.names()) ASSERT_TRUE(ipn(n, "link set lo up"));
    // A fatal assertion only returns from build_site(); this wrapper makes the failure end
    // build_network() as well.
    ASSERT_NO_FATAL_FAILURE(build_site(host_a_, nat_a_, "to-a", 1, site_a_rules, std::move(site_a_wan)));
    ASSERT_NO_FATAL_FAILURE(build_site(host_b_, nat_b_, "to-b", 2, site_b_rules));
    // On pub's loopback the relay address belongs to neither WAN segment, and both sites reach it
    // by their default routes.
    ASSERT_TRUE(ipn(pub_, std::string("addr add ") + relay_ip + "/32 dev lo"));
    // Lets pub route between the two WAN segments, so that one site's packets can reach the
    // other's router.
    ASSERT_TRUE(in(pub_, {tools_.sh, "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
}

std::pair<std::uint64_t, std::uint64_t> TwoNatNetwork::counted(const std::string& ns, const std::string& table) {
    // The status is not looked at: a table that cannot be listed counts as zero packets and bytes.
    auto out = run({tools_.ip, "netns", "exec", ns, tools_.nft, "list", "table", "inet", table}).output;
    std::pair<std::uint64_t, std::uint64_t> sum{};
    // 16 is the length of "counter packets ", so the search goes on behind each match. Counters of
    // 3 packets with 300 bytes and 2 with 100 add up to 5 and 400.
    for (std::size_t at = 0; (at = out.find("counter packets ", at)) != std::string::npos; at += 16) {
        unsigned long long packets = 0, bytes = 0;
        if (std::sscanf(out.c_str() + at, "counter packets %llu bytes %llu", &packets, &bytes) == 2) {
            sum.first += packets;
            sum.second += bytes;
        }
    }
    return sum;
}

// Hands back a handle to the program instead of a result, so the caller decides how long to keep
// it.
std::unique_ptr<Child> TwoNatNetwork::start(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {tools_.ip, "netns", "exec", ns});
    return std::make_unique<Child>(argv);
}

}  // namespace quillmere::p2p::netns
