// Joining a hosted room over real endpoints on loopback: the host's checks in
// their order, owner-token binding, and the guest's own refusals.
#include <regex>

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

TEST_F(Admission, LockFullRoomAndCardChecks) {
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

    auto card = h.invite_card();
    card.expires_at = 1;
    EXPECT_EQ(refusal(try_join(card, {})), "该会议卡片已过期，请向发起方获取新卡片");
    card = h.invite_card();
    card.room_id = "qm-0000-0000";
    EXPECT_EQ(refusal(try_join(card, {})), "安全拦截：房间号与卡片不匹配");
    card = h.invite_card();
    card.host_endpoint_id = "not a key";
    EXPECT_EQ(refusal(try_join(card, {})), "卡片中的发起方公钥（host_endpoint_id）格式无效");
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
