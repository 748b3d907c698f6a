#pragma once
// The test network of two sites, each a host behind its own NAT router, that
// meet on a "public" segment:
//
//   host-a 10.71.1.2 -- 10.71.1.1 nat-a 198.18.1.2 --+
//                                                     pub (relay 198.18.0.1)
//   host-b 10.71.2.2 -- 10.71.2.1 nat-b 198.18.2.2 --+
//
// A fixture base: tests build it, start their programs in it and it goes away
// with the fixture, processes first.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "p2p/tests/netns/sandbox.hpp"

namespace quillmere::p2p::netns {

// Outbound connections only, rewritten to the router's public address; like
// a home router, it drops what comes unasked to its own WAN address (so the
// conntrack entry of such a packet never takes hold and cannot clash with a
// later outbound flow of the host).
extern const char* const nat_rules;
// The same router but for the public port, random for every outbound flow
// (the hard case for hole punching).
extern const char* const random_port_nat_rules;

inline constexpr const char* relay_ip = "198.18.0.1";
inline std::string relay_url(const char* port) { return std::string("http://") + relay_ip + ":" + port; }

// What each started program printed, under its name: for failure messages.
inline std::string outputs(std::initializer_list<std::pair<const char*, const Child*>> children) {
    std::string s;
    for (auto [name, c] : children)
        if (c) s += std::string("\n--- ") + name + " ---\n" + c->output();
    return s;
}

struct Tools {
    std::string ip, nft, sh, miniupnpd;
};

class TwoNatNetwork : public ::testing::Test {
protected:
    // Empty when the machine can build namespaces; else why not.
    std::string probe();

    ::testing::AssertionResult step(const std::vector<std::string>& argv, const std::string& input = {});
    ::testing::AssertionResult in(const std::string& ns, std::vector<std::string> argv, const std::string& input = {});
    // `ip -n ns` with the words of `args`.
    ::testing::AssertionResult ipn(const std::string& ns, const std::string& args);

    // A LAN with one host behind a NAT router whose WAN side faces pub.
    void build_site(const std::string& host, const std::string& nat, const std::string& pub_if, int site,
                    const char* rules = nat_rules, std::string wan = {});
    // Both sites; site a's router may take other rules and another WAN prefix.
    void build_network(const char* site_a_rules = nat_rules, std::string site_a_wan = {},
                       const char* site_b_rules = nat_rules);
    // The sums of the packets and bytes of every counter in an inet table.
    std::pair<std::uint64_t, std::uint64_t> counted(const std::string& ns, const std::string& table);

    // A program inside a namespace.
    std::unique_ptr<Child> start(const std::string& ns, std::vector<std::string> argv);

    Tools tools_;
    // Declared before the processes of derived fixtures so that those end
    // before their namespaces go.
    Namespaces ns_;
    std::string pub_, nat_a_, nat_b_, host_a_, host_b_;
};

}  // namespace quillmere::p2p::netns
