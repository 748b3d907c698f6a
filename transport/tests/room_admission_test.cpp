// Joining a hosted room over real endpoints on loopback: the host's checks in
// their order, owner-token binding, and the guest's own refusals.
#include <future>
#include <regex>

#include "base/clock.hpp"
#include "transport/tests/room_support.hpp"

using namespace roomtest;
using protocol::MemberEventKind;

namespace {

bool is_owner_token(const std::string& t) { return std::regex_match(t, std::regex("own_[0-9a-f]{32}")); }

std::string refusal(const base::Result<RoomHandle>& r) { return r ? std::string("admitted") : r.error().message(); }

}  // namespace

class Admission : public RoomTest {};

TEST_F(Admission, PasscodeTable) {
    auto cfg = host_config();
    cfg.require_passcode = true;
    cfg.passcode = "482913";
    auto h = host(cfg);
    ASSERT_EQ(h.passcode(), "482913");
    ASSERT_TRUE(h.invite_card().require_passcode);

    struct Case {
        const char* name;
        std::optional<std::string> passcode;
        std::string expect;
    } cases[] = {
        {"right", "482913", "admitted"},
        {"wrong", "000000", "入会请求被拒绝：入会密码错误"},
        {"missing: the guest refuses before sending", std::nullopt, "该会议需要入会密码，请提供 passcode"},
        {"right again resets the count", "482913", "admitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(try_join(h.invite_card(), {.name = c.name, .passcode = c.passcode})), c.expect);
    }
    {
        SCOPED_TRACE("a join request without a proof counts as a wrong one");
        auto p = RawPeer::connect(h.invite_card());
        ASSERT_TRUE(p->read());
        ASSERT_TRUE(p->write(protocol::WireFrame(protocol::JoinRequest{"Raw", SenderRole::Human, {}, {}, {}})));
        auto d = p->read();
        ASSERT_TRUE(d && d->is<protocol::JoinDecision>());
        EXPECT_EQ(d->get_if<protocol::JoinDecision>()->reason, "入会密码错误");
    }
    EXPECT_FALSE(status_of(h).closed);

    // A room without a passcode asks for no proof, even when one is given.
    auto open = host();
    EXPECT_FALSE(open.passcode());
    EXPECT_EQ(refusal(try_join(open.invite_card(), {.passcode = "123456"})), "admitted");
}

TEST_F(Admission, ThreeWrongPasscodesInARowCloseTheRoom) {
    auto cfg = host_config();
    cfg.require_passcode = true;  // none configured: a six-digit one is made
    auto h = host(cfg);
    ASSERT_TRUE(std::regex_match(*h.passcode(), std::regex("[0-9]{6}")));
    Events ev(h);
    // Two wrong, one right, two wrong: still open.
    for (auto p : {"x", "y"}) EXPECT_EQ(refusal(try_join(h.invite_card(), {.passcode = p})), "入会请求被拒绝：入会密码错误");
    EXPECT_EQ(refusal(try_join(h.invite_card(), {.passcode = h.passcode()})), "admitted");
    for (auto p : {"x", "y"}) EXPECT_EQ(refusal(try_join(h.invite_card(), {.passcode = p})), "入会请求被拒绝：入会密码错误");
    EXPECT_FALSE(status_of(h).closed);
    // The third in a row is still answered, then the room closes.
    EXPECT_EQ(refusal(try_join(h.invite_card(), {.passcode = "z"})), "入会请求被拒绝：入会密码错误");
    auto closed = ev.next<RoomEvent::RoomClosed>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "连续 3 次密码验证失败，为保障安全房间已自动销毁");
    EXPECT_TRUE(status_of(h).closed);
}

TEST_F(Admission, OwnerTokensBindAgentsAndAreIssuedOnlyToUnboundPeople) {
    auto cfg = host_config("Hana");
    cfg.require_passcode = true;
    auto h = host(cfg);
    ASSERT_TRUE(is_owner_token(*h.owner_token()));

    // The room owner token binds to the host, and the host then asks for no
    // passcode proof (the guest still needs some passcode to answer with).
    auto bot = join(h, {.name = "HanaBot", .passcode = "wrong", .owner_token = h.owner_token(), .role = SenderRole::Agent});
    auto bot_status = status_of(bot);
    EXPECT_EQ(bot_status.local_owner_id, status_of(h).local_member_id);
    EXPECT_FALSE(bot.owner_token()) << "agents get no token";
    auto listed = status_of(h).members;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].owner_id, listed[0].member_id);
    EXPECT_EQ(listed[1].owner_name, "Hana");

    // A person gets a token of its own; its agent binds to it.
    auto ana = join(h, {.name = "Ana", .passcode = h.passcode()});
    ASSERT_TRUE(ana.owner_token());
    EXPECT_TRUE(is_owner_token(*ana.owner_token()));
    EXPECT_NE(ana.owner_token(), h.owner_token());
    auto ana_bot = join(h, {.name = "AnaBot", .passcode = "-", .owner_token = ana.owner_token(), .role = SenderRole::Agent});
    EXPECT_EQ(status_of(ana_bot).local_owner_id, status_of(ana).local_member_id);

    // A person who proved a token is bound and gets none; an unknown token is
    // no binding and then needs the passcode.
    auto helper = join(h, {.name = "Helper", .passcode = "-", .owner_token = ana.owner_token()});
    EXPECT_FALSE(helper.owner_token());
    EXPECT_EQ(status_of(helper).local_owner_id, status_of(ana).local_member_id);
    EXPECT_EQ(refusal(try_join(h.invite_card(), {.passcode = "-", .owner_token = "own_0123456789abcdef0123456789abcdef"})),
              "入会请求被拒绝：入会密码错误");

    // A person's token goes with the person: once Ana has left it binds
    // nobody, so in this room an agent holding it needs the passcode.
    Events ev(h);
    run(ana.close("bye"));
    EXPECT_EQ(ev.take<RoomEvent::MemberChanged>(3).size(), 3u);  // Ana, and her two bound members with her
    EXPECT_EQ(refusal(try_join(h.invite_card(), {.name = "Late", .passcode = "-", .owner_token = ana.owner_token(),
                                                 .role = SenderRole::Agent})),
              "入会请求被拒绝：入会密码错误");
}

TEST_F(Admission, LockAndFullRoom) {
    auto cfg = host_config();
    cfg.max_members = 3;
    auto h = host(cfg);
    run(h.set_manual_lock(true));
    EXPECT_EQ(refusal(try_join(h.invite_card(), {.name = "Ana"})), "入会请求被拒绝：房主已手动锁定房间");
    // An owner-bound peer is still admitted, and learns the room is locked.
    auto bot = join(h, {.name = "Bot", .owner_token = h.owner_token(), .role = SenderRole::Agent});
    EXPECT_TRUE(status_of(bot).room_locked);
    run(h.set_manual_lock(false));
    auto ana = join(h, {.name = "Ana"});
    EXPECT_TRUE(status_of(ana).room_locked) << "the last seat locks the room";
    EXPECT_EQ(refusal(try_join(h.invite_card(), {.name = "Ben"})), "入会请求被拒绝：房间已满（3/3 席）并自动锁门");
    // The bound peer is refused too once every seat is taken.
    EXPECT_EQ(refusal(try_join(h.invite_card(), {.owner_token = h.owner_token()})),
              "入会请求被拒绝：房间已满（3/3 席）并自动锁门");
    EXPECT_EQ(status_of(h).members.size(), 3u);
}

TEST_F(Admission, StrangersAreRefusedOrDropped) {
    auto h = host();
    Events ev(h);
    auto expect_refusal = [](RawPeer& p, const std::string& reason) {
        auto d = p.read();
        ASSERT_TRUE(d && d->is<protocol::JoinDecision>()) << (d ? d->debug_string() : "nothing");
        const auto& jd = *d->get_if<protocol::JoinDecision>();
        EXPECT_FALSE(jd.accepted);
        EXPECT_EQ(jd.reason, reason);
        EXPECT_TRUE(jd.room_locked);
        EXPECT_TRUE(jd.members.empty());
        EXPECT_FALSE(p.read()) << "the stream ends after a refusal";
    };

    {
        SCOPED_TRACE("a first frame of another kind");
        auto p = RawPeer::connect(h.invite_card());
        auto challenge = p->read();
        ASSERT_TRUE(challenge && challenge->is<protocol::Challenge>());
        EXPECT_EQ(challenge->get_if<protocol::Challenge>()->room_id, h.invite_card().room_id);
        EXPECT_EQ(challenge->get_if<protocol::Challenge>()->current_members, 1);
        ASSERT_TRUE(p->write(protocol::WireFrame(protocol::Ping{1})));
        expect_refusal(*p, "非法握手帧");
    }
    {
        SCOPED_TRACE("an oversize first frame is refused from its length alone");
        auto p = RawPeer::connect(h.invite_card());
        ASSERT_TRUE(p->read());
        ASSERT_TRUE(p->write_bytes({0x00, 0x10, 0x00, 0x00, '{'}));  // 1 MiB announced, one byte sent
        expect_refusal(*p, "非法握手帧");
    }
    {
        SCOPED_TRACE("a silent connection is dropped after the limit");
        auto p = RawPeer::connect(h.invite_card());
        ASSERT_TRUE(p->read());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(p->read());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    EXPECT_TRUE(ev.none<RoomEvent::MemberChanged>(100ms));
    EXPECT_EQ(status_of(h).members.size(), 1u);
    // The room still admits people afterwards.
    join(h, {});
}

TEST_F(Admission, ASilentFloodFromOnePlaceLeavesRoomForOthers) {
    auto settings = fast_settings();
    settings.max_admissions = 8;
    settings.max_admissions_per_source = 2;
    // Long enough that only the bound per source can let anybody else in.
    settings.timings.silence_limit = 30s;
    settings.timings.join_request_limit = 30s;
    auto h = host(host_config(), settings);

    // As many connections from [::1] as there are places, silent after the challenge.
    std::vector<std::unique_ptr<RawPeer>> flood;
    int challenged = 0;
    for (int i = 0; i < 8; ++i) {
        std::unique_ptr<RawPeer> peer;
        try {
            peer = RawPeer::open(h.invite_card(), {host_v6_loopback(h)});
        } catch (const std::runtime_error&) {
            continue;  // closed while its handshake was still finishing: turned away too
        }
        if (peer->recv && peer->read()) ++challenged;
        flood.push_back(std::move(peer));
    }
    EXPECT_EQ(challenged, 2) << "the others were turned away at once";

    // A join from 127.0.0.1 goes through while the flood holds its share.
    auto joined = std::async(std::launch::async, [&] { return try_join(h.invite_card(), {.name = "Ana"}); });
    ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refusal(joined.get()), "admitted");
}

TEST_F(Admission, SilenceIsCutShortWhileABegunRequestHasItsFullTime) {
    auto settings = fast_settings();
    settings.timings.silence_limit = 300ms;
    settings.timings.join_request_limit = 5s;
    auto h = host(host_config(), settings);
    auto silent = RawPeer::connect(h.invite_card());
    auto slow = RawPeer::connect(h.invite_card());
    ASSERT_TRUE(silent->read());
    ASSERT_TRUE(slow->read());
    // The slow one sends the first bytes of its request, the rest later.
    const protocol::WireFrame request = protocol::JoinRequest{"Slow", SenderRole::Human, {}, {}, {}};
    const auto bytes = quillmere::transport::encode_frame(request).value().bytes;
    const std::vector<std::uint8_t> all(bytes.begin(), bytes.end());
    ASSERT_TRUE(slow->write_bytes({all.begin(), all.begin() + 6}));

    EXPECT_FALSE(silent->read()) << "closed for saying nothing";
    std::this_thread::sleep_for(500ms);  // well past the silence limit
    ASSERT_TRUE(slow->write_bytes({all.begin() + 6, all.end()}));
    auto d = slow->next<protocol::JoinDecision>();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->accepted);
}

namespace {

// A host that speaks the handshake wrongly in one way, for the guest's own
// join errors. It serves one connection.
enum class Misstep { NoStream, EndsFirst, PingFirst, OtherRoom, AsksPasscode, EndsAfterRequest, PingForDecision,
                     RefusesWithoutReason, RefusesFull };

asio::awaitable<void> misstepping_host(p2p::Endpoint ep, Misstep how, std::string room_id) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->handshake();
    if (!conn) co_return;
    if (how == Misstep::NoStream) {
        co_await conn->close(0, "no stream");
        co_return;
    }
    auto bi = co_await conn->open_bi();
    if (!bi) co_return;
    auto& [send, recv] = *bi;
    namespace tr = quillmere::transport;
    // Named frames: g++ 12 destroys a temporary made in a co_await expression twice.
    const protocol::WireFrame ping = protocol::Ping{7};
    const protocol::WireFrame challenge =
        protocol::Challenge{std::string(64, 'a'), how == Misstep::OtherRoom ? "qm-0000-0000" : room_id,
                            "t", how == Misstep::AsksPasscode, 4, 1, base::unix_seconds() + 600};
    protocol::JoinDecision no;
    no.room_locked = true;
    if (how == Misstep::RefusesFull) no.reason = "房间已满（2/2 席）并自动锁门";
    const protocol::WireFrame refusal = std::move(no);
    const protocol::WireFrame late_ping = protocol::Ping{8};
    if (how == Misstep::EndsFirst) {
        (void)co_await send.finish();
    } else if (how == Misstep::PingFirst) {
        (void)co_await tr::write_frame(send, ping);
    } else {
        (void)co_await tr::write_frame(send, challenge);
        if (how != Misstep::OtherRoom && how != Misstep::AsksPasscode) {
            (void)co_await tr::read_frame(recv);
            if (how == Misstep::EndsAfterRequest) (void)co_await send.finish();
            if (how == Misstep::PingForDecision) (void)co_await tr::write_frame(send, late_ping);
            if (how == Misstep::RefusesWithoutReason || how == Misstep::RefusesFull) {
                (void)co_await tr::write_frame(send, refusal);
            }
        }
    }
    // Held open until the guest lets go.
    while (co_await recv.read_exact(1)) {
    }
}

}  // namespace

TEST_F(Admission, TheGuestsJoinErrors) {
    const std::string room_id = "qm-1234-abcd";
    auto card_of = [&](const p2p::Endpoint& ep) {
        protocol::InviteCard c;
        c.version = 1;
        c.room_id = room_id;
        c.host_endpoint_id = ep.id().to_string();
        for (const auto& b : ep.bound_sockets()) {
            if (b.address().is_v4()) c.direct_addrs.push_back("127.0.0.1:" + std::to_string(b.port()));
        }
        c.expires_at = base::unix_seconds() + 600;
        c.max_members = 4;
        c.max_turns = 10;
        return c;
    };
    const auto debug_of = [](protocol::WireFrame f) { return f.debug_string(); };
    struct Case {
        const char* name;
        std::optional<Misstep> how;  // none: a card or a host that is not there
        std::function<void(protocol::InviteCard&)> card = {};
        std::string expect;
    } cases[] = {
        {"expired card", std::nullopt, [](auto& c) { c.expires_at = 1; }, "该会议卡片已过期，请向发起方获取新卡片"},
        {"bad host key", std::nullopt, [](auto& c) { c.host_endpoint_id = "not a key"; },
         "卡片中的发起方公钥（host_endpoint_id）格式无效"},
        {"nobody there", std::nullopt, {}, "连接发起方 P2P 节点失败（请确认房主在线或中继可达）"},
        {"no stream", Misstep::NoStream, {}, "接收发起方 QUIC 双向控制流失败"},
        {"ends before the challenge", Misstep::EndsFirst, {}, "发起方在握手前关闭了连接"},
        {"another frame first", Misstep::PingFirst, {}, "握手协议异常，预期 Challenge，收到: " + debug_of(protocol::Ping{7})},
        {"another room", Misstep::OtherRoom, {}, "安全拦截：房间号与卡片不匹配"},
        {"a passcode and none given", Misstep::AsksPasscode, {}, "该会议需要入会密码，请提供 passcode"},
        {"ends before the decision", Misstep::EndsAfterRequest, {}, "发起方在准入决策前关闭了连接"},
        {"another frame for the decision", Misstep::PingForDecision, {},
         "握手协议异常，预期 JoinDecision，收到: " + debug_of(protocol::Ping{8})},
        {"refused without a reason", Misstep::RefusesWithoutReason, {}, "入会请求被拒绝：未知原因"},
        {"refused", Misstep::RefusesFull, {}, "入会请求被拒绝：房间已满（2/2 席）并自动锁门"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p2p::EndpointOptions o;
        o.alpns = {std::string(quillmere::transport::ROOM_ALPN)};
        auto ep = run(p2p::Endpoint::bind(o)).value();
        auto card = card_of(ep);
        if (c.card) c.card(card);
        std::future<void> served;
        if (c.how) {
            served = asio::co_spawn(base::runtime_executor(), misstepping_host(ep, *c.how, room_id), asio::use_future);
        } else {
            run(ep.close());
        }
        auto settings = fast_settings();
        settings.endpoint.connect_timeout = 500ms;
        EXPECT_EQ(refusal(try_join(card, {.name = "Ana"}, settings)), c.expect);
        if (served.valid()) {
            EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
        }
        run(ep.close());
    }
}

TEST_F(Admission, PongsSetTheLatencyClampedToItsRange) {
    auto h = host();
    auto raw = RawPeer::join(h.invite_card(), "Raw", SenderRole::Agent, std::nullopt);
    struct Case {
        const char* name;
        std::int64_t ts_offset_ms;
        std::uint32_t expect;
    } cases[] = {
        {"from the future", 60'000, 1},
        {"twenty seconds old", -20'000, 9999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(raw->write(protocol::WireFrame(protocol::Pong{base::unix_millis() + c.ts_offset_ms})));
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (status_of(h).latency_ms != c.expect && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(status_of(h).latency_ms, c.expect);
    }
}
