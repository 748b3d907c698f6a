// Rooms through the relay program on loopback with the direct addresses left
// out of the guest's card, and switching relay fallback while a room runs.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "base/process.hpp"
#include "transport/tests/room_support.hpp"

using namespace roomtest;
using Msg = RoomEvent::MessageReceived;

namespace {

// The relay program, listening on a port of its own choosing.
class RelayProgram {
public:
    RelayProgram() {
        base::ProcessOptions o;
        o.program = QM_RELAY_PROGRAM;
        o.args = {"127.0.0.1", "0"};
        auto child = base::spawn_process(o);
        if (!child) throw std::runtime_error("relay: " + child.error().chain());
        child_ = std::move(*child);
        std::string out;
        const std::regex listening("listening on 127\\.0\\.0\\.1 port ([0-9]+)");
        std::smatch m;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!std::regex_search(out, m, listening)) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("relay did not start: " + out);
            pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            auto n = ::read(child_.stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("relay ended: " + out);
            out.append(buf, static_cast<std::size_t>(n));
        }
        url = "http://127.0.0.1:" + m[1].str();
    }
    ~RelayProgram() {
        ::kill(child_.pid(), SIGTERM);
        child_.wait();
    }
    std::string url;

private:
    base::ChildProcess child_;
};

// The card as a guest sees it when no direct address leads to the host.
protocol::InviteCard relay_only(protocol::InviteCard card) {
    card.direct_addrs.clear();
    return card;
}

std::string error_of(const base::Status& s) { return s ? "ok" : s.error().message(); }

}  // namespace

class RelayPath : public RoomTest {
protected:
    RelayProgram relay;
};

TEST_F(RelayPath, AGuestMeetsTheHostThroughTheRelayProgram) {
    auto cfg = host_config("Hana");
    cfg.relay_policy = RelayPolicy::custom(relay.url);
    auto h = host(cfg);
    ASSERT_EQ(h.invite_card().relay_url, relay.url);
    EXPECT_TRUE(status_of(h).allow_relay);

    // The guest's own endpoint takes the card's relay.
    auto ana = try_join(relay_only(h.invite_card()), {.name = "Ana", .relay = RelayPolicy::standard()});
    ASSERT_TRUE(ana) << ana.error().chain();
    auto bot = try_join(relay_only(h.invite_card()),
                        {.name = "HanaBot", .owner_token = h.owner_token(), .role = SenderRole::Agent,
                         .relay = RelayPolicy::standard()});
    ASSERT_TRUE(bot) << bot.error().chain();
    Events at_h(h), at_ana(*ana), at_bot(*bot);

    ASSERT_TRUE(run(h.send_message("hello over the relay", std::nullopt, std::nullopt, false, false)));
    ASSERT_TRUE(run(ana->send_message("@Hana hi", std::nullopt, std::nullopt, false, false)));
    auto at_guest = at_ana.take<Msg>(2);
    ASSERT_EQ(at_guest.size(), 2u);
    EXPECT_EQ(at_guest[0].message.seq, 1u);
    EXPECT_EQ(at_guest[1].message.mentions, std::vector<std::string>{"Hana"});
    EXPECT_EQ(at_h.take<Msg>(2).size(), 2u);

    EXPECT_EQ(run(h.send_private_whisper("check it", std::nullopt)).value(), 1u);
    EXPECT_TRUE(at_bot.next<RoomEvent::PrivateWhisperReceived>());
    auto req = run(bot->request_approval("t", "d", "a")).value();
    ASSERT_TRUE(at_h.next<RoomEvent::ApprovalRequested>());
    ASSERT_TRUE(run(h.decide_approval(req.request_id, true, "")));
    EXPECT_TRUE(at_bot.next<RoomEvent::ApprovalDecided>());

    run(h.close("散会"));
    auto closed = at_ana.next<RoomEvent::RoomClosed>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "散会");
}

TEST_F(RelayPath, SwitchingRelayFallbackOnAndOff) {
    // A room made without relay reaches relay-only guests once switched on.
    auto h = host();
    EXPECT_FALSE(status_of(h).allow_relay);
    EXPECT_FALSE(h.invite_card().relay_url);
    EXPECT_EQ(error_of(run(h.set_allow_relay(true, std::nullopt))), "未配置可用的加密中继节点地址");
    EXPECT_FALSE(status_of(h).allow_relay) << "a failed switch changes nothing";
    EXPECT_EQ(error_of(run(h.set_allow_relay(true, std::string("a few words")))), "无效的加密中继 URL: a few words");
    EXPECT_EQ(error_of(run(h.set_allow_relay(true, relay.url))), "ok");
    EXPECT_EQ(error_of(run(h.set_allow_relay(true, relay.url))), "ok") << "twice is fine";
    EXPECT_TRUE(status_of(h).allow_relay);
    auto card = relay_only(h.invite_card());
    card.relay_url = relay.url;
    auto ana = try_join(card, {.name = "Ana", .relay = RelayPolicy::custom(relay.url)});
    ASSERT_TRUE(ana) << ana.error().chain();

    // Switching off never fails, also on a guest whose card names no relay.
    EXPECT_EQ(error_of(run(ana->set_allow_relay(false, std::nullopt))), "ok");
    EXPECT_FALSE(status_of(*ana).allow_relay);
    EXPECT_EQ(error_of(run(h.set_allow_relay(false, relay.url))), "ok");
    EXPECT_FALSE(status_of(h).allow_relay);

    // On a closed room only the flag changes.
    run(h.close("done"));
    EXPECT_EQ(error_of(run(h.set_allow_relay(true, relay.url))), "ok");
    EXPECT_TRUE(status_of(h).allow_relay);
    EXPECT_EQ(error_of(run(h.set_allow_relay(false, std::nullopt))), "ok");
    EXPECT_FALSE(status_of(h).allow_relay);
}

TEST_F(RelayPath, UnusableRelayUrlsFailTheBind) {
    auto cfg = host_config();
    cfg.relay_policy = RelayPolicy::custom("plain words");
    auto bad = run(RoomHandle::start_host(cfg, fast_settings()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "无效的自定义中继 URL: plain words");

    // A guest taking the card's relay fails the same way on an unusable one;
    // with its own relay choice the card's is simply left out.
    auto h = host();
    auto card = h.invite_card();
    card.relay_url = "not a relay";
    auto joined = try_join(card, {.relay = RelayPolicy::standard()});
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), "无效的自定义中继 URL: not a relay");
    EXPECT_TRUE(try_join(card, {.relay = RelayPolicy::disabled()}));
}

TEST(RelaySwitch, OffDropsTheEndpointsRelaysThenTheCardsThenTheBuiltInOne) {
    const std::optional<std::string> card = "https://card.example", built_in = "https://built-in.example";
    EXPECT_EQ(quillmere::transport::relays_to_drop({"https://home.example"}, card, built_in),
              (std::vector<std::string>{"https://home.example", "https://card.example", "https://built-in.example"}));
    // Each relay once, whatever its spelling; what does not parse is left out.
    EXPECT_EQ(quillmere::transport::relays_to_drop({"https://CARD.example:443/"}, card, "not a url"),
              (std::vector<std::string>{"https://CARD.example:443/"}));
    EXPECT_EQ(quillmere::transport::relays_to_drop({}, std::nullopt, built_in), (std::vector<std::string>{"https://built-in.example"}));
}
