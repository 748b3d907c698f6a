// A room across two NATs: the host behind one router, the guest behind
// another, the relay program on the public segment between them. Host and
// guest are processes of their own in their namespaces; the guest has only
// the invite card the host printed. Whether the members end up on the relay
// or on a direct path found later, the chat must go both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "p2p/tests/netns/network.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere::p2p::netns;
using Clock = std::chrono::steady_clock;

constexpr const char* relay_port = "3341";

class RoomAcrossNats : public TwoNatNetwork {
protected:
    std::string dump() const { return outputs({{"relay", relay_.get()}, {"host", host_.get()}, {"guest", guest_.get()}}); }
    std::unique_ptr<Child> relay_, host_, guest_;
};

TEST_F(RoomAcrossNats, GuestJoinsWithTheCardThroughTheRelayAndBothChat) {
    if (auto why = probe(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(build_network());
    const auto deadline = Clock::now() + 45s;
    const std::string url = relay_url(relay_port);

    relay_ = start(pub_, {QM_RELAY_BIN, relay_ip, relay_port});
    ASSERT_TRUE(relay_->wait_text("listening", Clock::now() + 10s)) << dump();

    host_ = start(host_a_, {QM_ROOM_PEER, "host", "40", url});
    auto card = host_->wait_for("card", Clock::now() + 15s);
    ASSERT_TRUE(card) << dump();

    guest_ = start(host_b_, {QM_ROOM_PEER, "guest", "40", *card});
    EXPECT_EQ(guest_->wait_exit(deadline), 0) << dump();
    EXPECT_EQ(host_->wait_exit(deadline), 0) << dump();
    EXPECT_EQ(guest_->values("heard"), std::vector<std::string>{"hello from the host"}) << dump();
    EXPECT_EQ(host_->values("heard"), std::vector<std::string>{"hello from the guest"}) << dump();
    // The guest's leave reached the host, so the room ended as it should.
    EXPECT_EQ(host_->values("left"), std::vector<std::string>{"Gus"}) << dump();
    // Both came to the relay from their routers' public addresses; neither
    // member's private address ever left its own network.
    EXPECT_TRUE(relay_->wait_text("198.18.1.2", Clock::now() + 3s)) << dump();
    EXPECT_TRUE(relay_->wait_text("198.18.2.2", Clock::now() + 3s)) << dump();
    EXPECT_EQ(relay_->output().find("10.71."), std::string::npos) << dump();
}

}  // namespace
