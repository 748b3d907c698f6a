#include <gtest/gtest.h>

#include <map>

#include "p2p/hole_punch.hpp"

namespace {

using namespace std::chrono_literals;
namespace punch = quillmere::p2p::punch;
namespace base = quillmere::base;
using punch::SocketAddr;

SocketAddr at(const char* ip, unsigned short port) { return {boost::asio::ip::make_address(ip), port}; }

TEST(Candidates, RoundTripAndRefuseMalformedLists) {
    std::vector<SocketAddr> list{at("198.18.1.2", 40000), at("2001:db8::1", 1), at("10.71.1.2", 65535)};
    auto back = punch::decode_candidates(punch::encode_candidates(list));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, list);
    EXPECT_EQ(punch::decode_candidates(punch::encode_candidates({})).value(), std::vector<SocketAddr>{});

    // A longer list is cut, never sent whole.
    std::vector<SocketAddr> many;
    for (unsigned short p = 1; p <= punch::max_candidates + 3; ++p) many.push_back(at("10.0.0.1", p));
    EXPECT_EQ(punch::decode_candidates(punch::encode_candidates(many))->size(), punch::max_candidates);

    auto good = punch::encode_candidates(list);
    struct Case {
        const char* name;
        base::Bytes msg;
        const char* error;
    } cases[] = {
        {"empty", {}, "candidate list is empty"},
        {"too many", {std::uint8_t(punch::max_candidates + 1)}, "too many candidates: 9"},
        {"count without entries", {2, 4, 10, 0, 0, 1, 0, 80}, "candidate list truncated"},
        {"short address", {1, 6, 1, 2, 3}, "candidate list truncated"},
        {"unknown family", {1, 5, 1, 2, 3, 4, 0, 80}, "unknown address family 5"},
        {"trailing bytes", [&] { auto m = good; m.push_back(0); return m; }(), "bytes after the candidate list"},
    };
    for (auto& c : cases) {
        auto r = punch::decode_candidates(c.msg);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST(ProbeTargets, OnlyUnicastAddressesWithAPortOfAFamilyWeCanSendOn) {
    std::vector<SocketAddr> theirs{
        at("198.18.1.2", 40000), at("198.18.1.2", 40000),   // twice: probed once
        at("0.0.0.0", 40000),    at("224.0.0.1", 40000),    at("255.255.255.255", 40000),
        at("10.71.1.2", 0),      at("fe80::1", 40000),      at("2001:db8::1", 40000),
        at("127.0.0.1", 40000),
    };
    EXPECT_EQ(punch::probe_targets(theirs, true, true),
              (std::vector<SocketAddr>{at("198.18.1.2", 40000), at("2001:db8::1", 40000), at("127.0.0.1", 40000)}));
    EXPECT_EQ(punch::probe_targets(theirs, true, false),
              (std::vector<SocketAddr>{at("198.18.1.2", 40000), at("127.0.0.1", 40000)}));
    EXPECT_EQ(punch::probe_targets(theirs, false, true), std::vector<SocketAddr>{at("2001:db8::1", 40000)});
}

TEST(ProbeSchedule, OpensItsOwnRouterFirstAndProbesAtFullTtlOnlyAfterThePeerDid) {
    auto t0 = punch::Clock::now();
    std::vector<SocketAddr> targets{at("198.18.2.2", 40001), at("10.71.2.2", 40001)};
    punch::ProbeSchedule s(targets, t0);
    std::map<std::pair<std::string, int>, int> sent;  // (target, ttl) -> probes
    auto take = [&](punch::Clock::time_point now) {
        auto due = s.due(now);
        for (auto& p : due) ++sent[{p.to.address().to_string(), p.ttl}];
        return due.size();
    };
    auto count = [&](const char* ip, int ttl) { return sent[{ip, ttl}]; };

    // Opening: three low-TTL probes per target, one per spacing, however often asked.
    for (auto now = t0; now < t0 + 1s; now += 10ms) take(now);
    EXPECT_TRUE(s.opened());
    EXPECT_EQ(count("198.18.2.2", 2), 3);
    EXPECT_EQ(count("10.71.2.2", 2), 3);
    EXPECT_EQ(sent.size(), 2u) << "no full-TTL probe before the peer opened its router";
    EXPECT_FALSE(s.next_due());
    EXPECT_FALSE(s.done());

    auto t1 = t0 + 1s;
    s.peer_opened(t1);
    ASSERT_TRUE(s.next_due());
    EXPECT_EQ(*s.next_due(), t1);
    EXPECT_EQ(take(t1), 2u);
    EXPECT_EQ(take(t1 + 10ms), 0u) << "spacing holds";
    for (auto now = t1; now < t1 + 2s; now += 5ms) take(now);
    EXPECT_EQ(count("198.18.2.2", 0), 5);
    EXPECT_EQ(count("10.71.2.2", 0), 5);
    EXPECT_TRUE(s.done());
    EXPECT_FALSE(s.next_due());
    EXPECT_EQ(take(t1 + 1h), 0u) << "a bounded number of probes in all";
}

TEST(PunchWire, ProbesAndControlMessagesParseOnlyWhenWellFormed) {
    punch::Tag tag{};
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = std::uint8_t(0xa0 + i);
    auto probe = punch::make_probe(tag);
    EXPECT_EQ(punch::parse_probe(probe), tag);
    auto quic_like = probe;
    quic_like[0] = 0x40;
    EXPECT_FALSE(punch::parse_probe(quic_like));
    EXPECT_FALSE(punch::parse_probe(std::span(probe).first(punch::probe_size - 1)));
    // Every QUIC packet is longer, also one whose fixed bit the peer greased
    // to zero: a leading zero byte alone makes no probe.
    base::Bytes longer(probe.begin(), probe.end());
    longer.push_back(0);
    EXPECT_FALSE(punch::parse_probe(longer));

    punch::Hello hello{tag, {at("198.18.1.2", 40000), at("2001:db8::1", 7)}};
    auto stream = punch::control_message(punch::Control::hello, punch::encode_hello(hello));
    auto opened = punch::control_message(punch::Control::opened);
    auto unknown = punch::control_message(punch::Control(9), base::Bytes{1, 2});
    stream.insert(stream.end(), unknown.begin(), unknown.end());
    stream.insert(stream.end(), opened.begin(), opened.end());
    // Arriving a byte at a time, the messages come out whole and in order.
    base::Bytes buf;
    std::vector<punch::ControlMessage> got;
    for (auto b : stream) {
        buf.push_back(b);
        auto m = punch::next_control(buf);
        ASSERT_TRUE(m);
        if (*m) got.push_back(**m);
    }
    EXPECT_TRUE(buf.empty());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, std::uint8_t(punch::Control::hello));
    auto back = punch::decode_hello(got[0].body);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tag, tag);
    EXPECT_EQ(back->candidates, hello.candidates);
    EXPECT_EQ(got[1].type, 9);
    EXPECT_EQ(got[2].type, std::uint8_t(punch::Control::opened));
    EXPECT_TRUE(got[2].body.empty());

    base::Bytes huge{1, 0x02, 0x01};  // 513 bytes announced
    EXPECT_FALSE(punch::next_control(huge));
    EXPECT_FALSE(punch::decode_hello(base::Bytes(punch::tag_size - 1, 0)));
    EXPECT_FALSE(punch::decode_hello(base::Bytes(punch::tag_size, 0))) << "no candidate list";
}

}  // namespace
