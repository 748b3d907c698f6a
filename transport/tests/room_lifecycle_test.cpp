// A room's life over real endpoints: the turn limit, heartbeat latency, the
// watchdog, closing and leaving, and a member that stops reading.
#include <atomic>
#include <future>

#include "transport/tests/room_support.hpp"

using namespace roomtest;
using Closed = RoomEvent::RoomClosed;
using Msg = RoomEvent::MessageReceived;
using MemberChanged = RoomEvent::MemberChanged;

namespace {

base::Result<SendOutcome> say(const RoomHandle& h, std::string text) {
    return run(h.send_message(std::move(text), std::nullopt, std::nullopt, false, false));
}

}  // namespace

class Lifecycle : public RoomTest {};

TEST_F(Lifecycle, TurnLimitStopsTheHostAndClosesTheRoomOnAGuest) {
    auto cfg = host_config();
    cfg.max_turns = 3;
    auto h = host(cfg);
    auto ana = join(h, {.name = "Ana"});
    Events at_h(h), at_ana(ana);
    ASSERT_TRUE(say(h, "1"));
    ASSERT_TRUE(say(ana, "2"));
    ASSERT_TRUE(say(h, "3"));
    ASSERT_EQ(at_ana.take<Msg>(3).size(), 3u);
    ASSERT_EQ(at_h.take<Msg>(3).size(), 3u);
    EXPECT_EQ(status_of(ana).turns_used, 3u);

    // The host's own send at the limit fails, and the room stays open.
    auto refused = say(h, "4");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "已触发轮数熔断（3/3 轮），防止 Agent 死循环消耗额度");
    EXPECT_FALSE(status_of(h).closed);

    // A guest's message at the limit closes the room instead of being delivered.
    ASSERT_TRUE(say(ana, "5"));
    auto closed = at_ana.next<Closed>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "已达到最大交互轮数上限，自动散会");
    EXPECT_TRUE(status_of(h).closed);
    EXPECT_TRUE(at_h.none<Msg>(100ms));
    EXPECT_EQ(run(h.send_message("6", std::nullopt, std::nullopt, false, false)).error().message(),
              "会议已关闭，无法发送消息");
}

TEST_F(Lifecycle, ConcurrentSendersCannotPassTheLastTurnTogether) {
    auto cfg = host_config();
    cfg.max_turns = 5;
    auto h = host(cfg);
    auto ana = join(h, {.name = "Ana"});
    auto ben = join(h, {.name = "Ben"});
    Events at_h(h);
    std::vector<std::future<void>> talking;
    for (auto* g : {&ana, &ben, &h}) {
        talking.push_back(std::async(std::launch::async, [g] {
            for (int i = 0; i < 6; ++i) (void)say(*g, "x");
        }));
    }
    for (auto& t : talking) t.get();
    auto got = at_h.take<Msg>(6, 2s);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(status_of(h).turns_used, 5u);
}

TEST_F(Lifecycle, HeartbeatMeasuresLatencyBothWays) {
    auto h = host();
    EXPECT_FALSE(status_of(h).latency_ms) << "nothing measured without guests";
    auto ana = join(h, {.name = "Ana"});
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((!status_of(h).latency_ms || !status_of(ana).latency_ms) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    auto hs = status_of(h);
    auto gs = status_of(ana);
    ASSERT_TRUE(hs.latency_ms && gs.latency_ms);
    EXPECT_GE(*hs.latency_ms, 1u);
    EXPECT_LE(*hs.latency_ms, 9999u);
    EXPECT_GE(*gs.latency_ms, 1u);
    EXPECT_GT(gs.stats.p2p_e2e_bytes_received, 0u);
    EXPECT_GT(hs.stats.p2p_e2e_bytes_sent, 0u);
}

// The room's close as the guest's side sees it. A room already due to close
// may close as soon as the guest is in, before the new handle's events are
// subscribed: then the guest's status shows the close and the reason is the
// one the host raised.
std::optional<Closed> closed_for_guest(const RoomHandle& guest, Events& at_host) {
    Events at_guest(guest);
    if (auto c = at_guest.next<Closed>({}, 5s)) return c;
    if (!status_of(guest).closed) return std::nullopt;
    return at_host.next<Closed>();
}

TEST_F(Lifecycle, WatchdogClosesAtExpiryAndWhenIdle) {
    {
        SCOPED_TRACE("expiry");
        auto cfg = host_config();
        // Expiry is in whole seconds: one second may be over a moment after the start.
        cfg.lifetime_secs = 2;
        auto h = host(cfg);
        Events at_h(h);
        auto ana = join(h, {.name = "Ana"});
        auto closed = closed_for_guest(ana, at_h);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "会议已到达有效期，临时密钥自动销毁");
    }
    {
        SCOPED_TRACE("idle: the host alone stays open, a room with a guest closes");
        auto cfg = host_config();
        cfg.idle_timeout_secs = 1;
        auto h = host(cfg);
        Events at_h(h);
        EXPECT_TRUE(at_h.none<Closed>(1500ms));
        auto ana = join(h, {.name = "Ana"});
        auto closed = closed_for_guest(ana, at_h);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "会议空闲超时，自动散会并销毁密钥");
    }
    {
        SCOPED_TRACE("no idle rule: chat-less rooms stay open");
        auto h = host();
        join(h, {.name = "Ana"});
        Events at_h(h);
        EXPECT_TRUE(at_h.none<Closed>(1200ms));
    }
}

TEST_F(Lifecycle, HostCloseReachesEveryGuestOnce) {
    auto h = host();
    std::vector<RoomHandle> guests;
    for (auto n : {"Ana", "Ben", "Cy"}) guests.push_back(join(h, {.name = n}));
    Events at_h(h);
    std::vector<std::unique_ptr<Events>> at;
    for (auto& g : guests) at.push_back(std::make_unique<Events>(g));
    run(h.close("散会"));
    run(h.close("again"));
    for (auto& ev : at) {
        auto c = ev->next<Closed>();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->reason, "散会");
        EXPECT_TRUE(ev->none<Closed>(100ms)) << "once";
    }
    ASSERT_TRUE(at_h.next<Closed>());
    EXPECT_TRUE(at_h.none<Closed>(0ms));
    EXPECT_TRUE(status_of(h).closed);
    for (auto& g : guests) {
        EXPECT_TRUE(status_of(g).closed);
        EXPECT_EQ(say(g, "hello?").error().message(), "会议已关闭，无法发送消息");
        EXPECT_EQ(run(g.send_private_whisper("x", std::nullopt)).error().message(), "会议已关闭");
        // Leaving a room that ended by itself sends and raises nothing.
        run(g.close("bye"));
    }
    for (auto& ev : at) EXPECT_TRUE(ev->none<Closed>(0ms));
    EXPECT_EQ(run(h.send_private_whisper("x", std::nullopt)).error().message(), "会议已关闭");
}

TEST_F(Lifecycle, LeavingTellsTheOthersAndTakesAPersonsAgents) {
    // A short idle time-out: a vanished guest whose closing datagram was lost
    // (a full socket buffer on a busy machine) is still found gone in time.
    auto settings = fast_settings();
    settings.endpoint.idle_timeout = 2s;
    auto h = host(host_config(), settings);
    auto ana = join(h, {.name = "Ana"});
    auto bot = join(h, {.name = "AnaBot", .owner_token = ana.owner_token(), .role = SenderRole::Agent});
    Events at_h(h);
    auto ben = join(h, {.name = "Ben"});
    // The host may announce Ben a moment after Ben's join returns; count from there.
    ASSERT_TRUE(at_h.next<MemberChanged>([](const MemberChanged& m) { return m.member.name == "Ben"; }));
    Events at_ana(ana), at_bot(bot), at_ben(ben);

    run(ana.close("下班了"));
    auto own = at_ana.next<Closed>();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->reason, "下班了");
    auto bot_bye = at_bot.next<Closed>();
    ASSERT_TRUE(bot_bye);
    EXPECT_EQ(bot_bye->reason, "主人「Ana」已退出会议，你已随之离开会议室");
    auto left = at_ben.take<MemberChanged>(2);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].member.name, "Ana");
    EXPECT_EQ(left[0].kind, protocol::MemberEventKind::Left);
    EXPECT_EQ(left[1].member.name, "AnaBot");
    EXPECT_EQ(left[1].members_count, 2);
    EXPECT_EQ(status_of(ben).members.size(), 2u) << "the mirror follows";
    EXPECT_EQ(at_h.take<MemberChanged>(2).size(), 2u);
    EXPECT_TRUE(at_h.none<MemberChanged>(150ms)) << "one event each";

    // A guest that vanishes without a goodbye leaves all the same.
    auto raw = RawPeer::join(h.invite_card(), "Raw", SenderRole::Agent, std::nullopt);
    ASSERT_TRUE(at_h.next<MemberChanged>());
    raw.reset();
    auto gone = at_h.next<MemberChanged>({}, 8s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->member.name, "Raw");
    EXPECT_EQ(gone->kind, protocol::MemberEventKind::Left);
}

TEST_F(Lifecycle, AMemberThatStopsReadingIsDroppedAndHoldsUpNobody) {
    auto settings = fast_settings();
    settings.timings.stalled_member_limit = 4s;
    auto h = host(host_config(), settings);
    auto ana = join(h, {.name = "Ana"});
    auto ben = join(h, {.name = "Ben"});
    Events at_h(h);
    // Joined, then never reads again.
    auto stalled = RawPeer::join(h.invite_card(), "Stalled", SenderRole::Human, std::nullopt);
    ASSERT_TRUE(at_h.next<MemberChanged>());

    // Far more than its queue, the stream's window and send buffer hold.
    const std::string chunk(16 * 1024, 'q');
    constexpr int kMessages = 480;
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(say(h, chunk + std::to_string(i)));
    // Every message reaches the others while the stalled member is still in
    // the room: nobody waited for it (each delivered message counts a turn).
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (auto* g : {&ana, &ben}) {
        while (status_of(*g).turns_used < kMessages && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(status_of(*g).turns_used, static_cast<std::uint32_t>(kMessages));
    }
    EXPECT_EQ(status_of(h).members.size(), 4u) << "dropped only after the stall limit";
    // Then it is dropped on its own.
    auto dropped = at_h.next<MemberChanged>({}, 10s);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->member.name, "Stalled");
    EXPECT_EQ(dropped->kind, protocol::MemberEventKind::Left);
    for (auto* g : {&ana, &ben}) EXPECT_FALSE(status_of(*g).closed);
}

TEST_F(Lifecycle, AMemberTooFarBehindIsDroppedAtOnce) {
    auto settings = fast_settings();
    settings.timings.stalled_member_limit = 60s;  // only the bound on its queue can drop it
    auto h = host(host_config(), settings);
    auto ana = join(h, {.name = "Ana"});
    auto stalled = RawPeer::join(h.invite_card(), "Stalled", SenderRole::Human, std::nullopt);
    // More bytes than a member's queue may hold, past the stream's own buffers.
    const std::string mib(1 << 20, 'q');
    for (int i = 0; i < 96; ++i) ASSERT_TRUE(run(h.send_message(mib, std::nullopt, std::nullopt, false, true)));
    // (The host's page falls behind these events; its member list tells.)
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (status_of(h).members.size() > 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    auto left = status_of(h).members;
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1].name, "Ana");
    EXPECT_FALSE(status_of(ana).closed);
}

TEST_F(Lifecycle, AMemberThatFloodsWithoutReadingIsReadNoFurtherThanItsQueue) {
    auto settings = fast_settings();
    settings.timings.stalled_member_limit = 2s;
    auto h = host(host_config(), settings);
    std::string id;
    auto raw = RawPeer::join(h.invite_card(), "Flooder", SenderRole::Human, std::nullopt, &id);
    // It sends far more than comes back through the stream's buffers, and reads nothing.
    constexpr int kMessages = 1000;
    auto flooding = asio::co_spawn(base::runtime_executor(), [](RawPeer* p) -> asio::awaitable<void> {
        const std::string text(16 * 1024, 'f');
        for (int i = 0; i < kMessages; ++i) {
            const protocol::WireFrame f = protocol::SendMessage{std::to_string(i), text, {}, {}, {}, {}};
            if (!co_await quillmere::transport::write_frame(*p->send, f)) co_return;
        }
    }(raw.get()), asio::use_future);
    // Its echoes wait in its own queue; the host reads on only as they leave.
    auto room = inner(h);
    std::size_t most = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(25ms);
        auto peers = run(room->peers.read());
        if (auto it = peers->find(id); it != peers->end()) most = std::max(most, it->second.queue.load().values);
    }
    EXPECT_LE(most, quillmere::transport::kPeerQueueCapacity + 1);
    EXPECT_LT(status_of(h).turns_used, static_cast<std::uint32_t>(kMessages));
    // Then it is dropped as any member that takes nothing.
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (status_of(h).members.size() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(status_of(h).members.size(), 1u);
    raw.reset();
    flooding.wait();
}

TEST_F(Lifecycle, APeerAdmittedAsTheRoomClosesIsToldAndNotAnnounced) {
    auto settings = fast_settings();
    settings.timings.goodbye_pause = 2s;  // the endpoint stays up a while after the close's goodbyes
    auto h = host(host_config(), settings);
    auto room = inner(h);
    Events at_h(h);
    // An owner-bound join stops at the owner-token search, past the check
    // that the room is open, while the test holds the tokens.
    auto held = run(room->owners.write());
    auto joining = std::async(std::launch::async, [&] {
        return RawPeer::join(h.invite_card(), "Late", SenderRole::Agent, h.owner_token());
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (room->stats.snapshot().p2p_e2e_bytes_received == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(room->stats.snapshot().p2p_e2e_bytes_received, 0u) << "the join request is in";
    std::this_thread::sleep_for(50ms);
    auto closing = std::async(std::launch::async, [&] { run(h.close("散会")); });
    ASSERT_TRUE(at_h.next<Closed>());
    held.unlock();

    auto late = joining.get();
    auto bye = late->next<protocol::RoomClosed>();
    ASSERT_TRUE(bye) << "told of the close it came too late for";
    EXPECT_EQ(bye->reason, "散会");
    EXPECT_TRUE(at_h.none<MemberChanged>(300ms)) << "no joined after room_closed";
    closing.get();
}

TEST_F(Lifecycle, CloseIsBoundedWithAStalledMember) {
    auto h = host();
    auto ana = join(h, {.name = "Ana"});
    auto stalled = RawPeer::join(h.invite_card(), "Stalled", SenderRole::Human, std::nullopt);
    Events at_ana(ana);
    const std::string chunk(8 * 1024, 'q');
    // Fill the stalled member's queue without waiting on it (the fan-out
    // drops it only after the stall limit; close comes first).
    auto filling = std::async(std::launch::async, [&] {
        for (int i = 0; i < 400 && !status_of(h).closed; ++i) (void)say(h, chunk);
    });
    std::this_thread::sleep_for(300ms);
    run(h.close("散会"));
    filling.get();
    EXPECT_TRUE(at_ana.next<Closed>());
}
