// What an owner and its agents do in a room, and the host's rules over the
// room: whispers, approvals, renaming, removal and the lock.
#include "transport/guest_session.hpp"
#include "transport/tests/room_support.hpp"

using namespace roomtest;
using protocol::TrustLevel;
using Whisper = RoomEvent::PrivateWhisperReceived;
using MemberChanged = RoomEvent::MemberChanged;

namespace {

// Runs whispers, approvals, renames, removals and locks from different members, and checks both
// what the asking handle returns and which events the others get. These two can differ: a guest's
// request may return ok once it has gone out and still be refused by the host without a word, so
// several cases pair an ok with an event that must not come. The Owners tests share a room of
// eight members built in SetUp, while Removal and GuestForms set up their own. Tests wait for an
// event before they read status_of, since a guest's view follows the host's.
std::string id_of(const RoomHandle& h) { return status_of(h).local_member_id; }

// Turns success into "ok" so that a table can state the expected result of a call, good or bad, as
// one string.
std::string error_of(const base::Status& s) { return s ? "ok" : s.error().message(); }

// Returns a pointer into the given list, valid only while that list lives, or null when the id is
// absent. Callers that dereference it inline rely on the member being in the room.
const protocol::MemberInfo* find(const std::vector<protocol::MemberInfo>& ms, const std::string& id) {
    auto it = std::find_if(ms.begin(), ms.end(), [&](auto& m) { return m.member_id == id; });
    return it == ms.end() ? nullptr : &*it;
}

}  // namespace

// A host with two agents; a person with three agents; a second person.
class Owners : public RoomTest {
protected:
    // Runs before each test, so every test gets a fresh room. People join before their agents,
    // because an agent is bound by the token taken from its owner's handle. With the host this
    // makes 1 + 2 + 1 + 3 + 1 = 8 members, a number the removal test counts on.
    void SetUp() override {
        h = host(host_config("Hana"));
        hb1 = join(h, {.name = "HanaBot1", .owner_token = h.owner_token(), .role = SenderRole::Agent});
        hb2 = join(h, {.name = "HanaBot2", .owner_token = h.owner_token(), .role = SenderRole::Agent});
        ana = join(h, {.name = "Ana"});
        for (int i = 0; i < 3; ++i) {
            ab.push_back(join(h, {.name = "AnaBot" + std::to_string(i), .owner_token = ana.owner_token(),
                                  .role = SenderRole::Agent}));
        }
        ben = join(h, {.name = "Ben"});
    }
    // Empty handles until SetUp assigns them.
    RoomHandle h{}, hb1{}, hb2{}, ana{}, ben{};
    std::vector<RoomHandle> ab;
};

TEST_F(Owners, WhispersGoOnlyBetweenAnOwnerAndItsAgents) {
    Events at_h(h), at_hb1(hb1), at_hb2(hb2), at_ana(ana), at_ben(ben);
    std::vector<std::unique_ptr<Events>> at_ab;
    for (auto& a : ab) at_ab.push_back(std::make_unique<Events>(a));

    // The host to its agents: both, or the one named.
    EXPECT_EQ(run(h.send_private_whisper("to both", std::nullopt)).value(), 2u);
    for (auto* ev : {&at_hb1, &at_hb2}) {
        auto w = ev->next<Whisper>();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->whisper.content, "to both");
        EXPECT_EQ(w->trust_level, TrustLevel::OwnerWhisper);
        EXPECT_FALSE(w->is_from_self);
    }
    // The sender gets its own whisper back, with the same trust level as its agents see; only
    // is_from_self differs.
    auto own = at_h.next<Whisper>();
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->is_from_self);
    EXPECT_EQ(own->trust_level, TrustLevel::OwnerWhisper);
    EXPECT_EQ(run(h.send_private_whisper("to one", id_of(hb2))).value(), 1u);
    // Ana is in the room but is not the host's agent, so the whisper reaches nobody. That is a
    // count of 0, not an error.
    EXPECT_EQ(run(h.send_private_whisper("to a stranger", id_of(ana))).value(), 0u);
    EXPECT_TRUE(at_h.next<Whisper>([](auto& w) { return w.whisper.content == "to a stranger"; }))
        << "the host's page still sees what it sent";
    EXPECT_TRUE(at_hb2.next<Whisper>([](auto& w) { return w.whisper.content == "to one"; }));

    // A person to one of its agents: the count is of all its agents.
    EXPECT_EQ(run(ana.send_private_whisper("psst", id_of(ab[1]))).value(), 3u);
    EXPECT_TRUE(at_ab[1]->next<Whisper>([](auto& w) { return w.whisper.content == "psst"; }));
    EXPECT_TRUE(at_ana.next<Whisper>([](auto& w) { return w.is_from_self && w.whisper.content == "psst"; }));

    // An agent to its owner, whatever it names as target.
    EXPECT_EQ(run(ab[2].send_private_whisper("report", id_of(ben))).value(), 1u);
    auto report = at_ana.next<Whisper>([](auto& w) { return w.whisper.content == "report"; });
    ASSERT_TRUE(report);
    // The direction decides the trust level: owner to agent is OwnerWhisper, agent to owner is
    // MyAgent.
    EXPECT_EQ(report->trust_level, TrustLevel::MyAgent);
    EXPECT_EQ(report->whisper.sender_id, id_of(ab[2]));
    EXPECT_EQ(run(hb1.send_private_whisper("to host", std::nullopt)).value(), 1u);
    auto to_host = at_h.next<Whisper>([](auto& w) { return w.whisper.content == "to host"; });
    ASSERT_TRUE(to_host);
    EXPECT_EQ(to_host->trust_level, TrustLevel::MyAgent);
    EXPECT_FALSE(to_host->is_from_self);

    // Nobody else heard any of it.
    EXPECT_TRUE(at_ben.none<Whisper>(200ms));
    // The wait on Ben's stream has already given stray whispers time to arrive, so these checks
    // need no wait of their own.
    EXPECT_TRUE(at_ab[0]->none<Whisper>(0ms));
    EXPECT_TRUE(at_hb1.none<Whisper>(0ms)) << "'to one' went to the other agent only";

    // An agent bound to nobody has nobody to whisper to.
    auto stray = join(h, {.name = "Stray", .role = SenderRole::Agent});
    EXPECT_EQ(run(stray.send_private_whisper("x", std::nullopt)).error().message(),
              "当前成员未绑定主人，无法发送主人私密耳语");
}

TEST_F(Owners, ApprovalsReachTheOwnerAndOnlyTheOwnerDecides) {
    Events at_h(h), at_hb1(hb1), at_hb2(hb2), at_ana(ana), at_ab0(ab[0]);

    // The host's agent asks the host.
    auto asked = run(hb1.request_approval("Deploy", "to staging", "make deploy"));
    ASSERT_TRUE(asked);
    auto req = at_h.next<RoomEvent::ApprovalRequested>();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->request.request_id, asked->request_id);
    EXPECT_EQ(req->request.requester_id, id_of(hb1));
    EXPECT_EQ(req->request.requester_name, "HanaBot1");
    EXPECT_EQ(req->request.proposed_action, "make deploy");
    auto decided = run(h.decide_approval(asked->request_id, true, "go"));
    ASSERT_TRUE(decided);
    auto got = at_hb1.next<RoomEvent::ApprovalDecided>();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->decision.approved);
    EXPECT_EQ(got->decision.decided_by_id, id_of(h));
    EXPECT_EQ(got->decision.decided_by_name, "Hana");
    // A decided request is no longer waiting, so deciding it a second time reports it as not
    // found.
    EXPECT_EQ(run(h.decide_approval(asked->request_id, true, "")).error().message(),
              "未找到待处理的审核请求: " + asked->request_id);

    // A guest's agent asks its guest owner; the host and other people cannot decide.
    auto ab_ask = run(ab[0].request_approval("rm", "clean up", "rm -r build")).value();
    // Ana's event shows that the request has passed through the host. Without this wait, the
    // host's attempt below could find no such request and fail with a different text.
    auto at_owner = at_ana.next<RoomEvent::ApprovalRequested>();
    ASSERT_TRUE(at_owner);
    EXPECT_EQ(at_owner->request.requester_id, id_of(ab[0]));
    EXPECT_EQ(run(h.decide_approval(ab_ask.request_id, true, "")).error().message(),
              "安全拦截：只能审核自己名下绑定的 Agent 请求");
    // Ben's call returns ok because his decision does go out; the refusal shows only in the agent
    // never hearing of it. The host and another agent, by contrast, get an error straight from
    // their own calls.
    ASSERT_TRUE(run(ben.decide_approval(ab_ask.request_id, true, "not mine")));
    EXPECT_TRUE(at_ab0.none<RoomEvent::ApprovalDecided>(300ms)) << "a stranger's decision is dropped";
    EXPECT_EQ(run(ab[1].decide_approval(ab_ask.request_id, true, "")).error().message(),
              "只有人类主人可以对审核请求做审批决策");
    // Ana's decision still works after three attempts by others, so none of those used up the
    // request.
    ASSERT_TRUE(run(ana.decide_approval(ab_ask.request_id, false, "no")));
    auto verdict = at_ab0.next<RoomEvent::ApprovalDecided>();
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->decision.approved);
    EXPECT_EQ(verdict->decision.decided_by_id, id_of(ana));
    EXPECT_EQ(verdict->decision.owner_note, "no");

    // A requester that leaves takes its waiting requests along.
    auto gone = run(hb2.request_approval("t", "d", "a")).value();
    // The request has to be waiting at the host before its requester leaves, and the leave has to
    // be seen before deciding; otherwise the not-found result would prove nothing about the
    // clean-up.
    ASSERT_TRUE(at_h.next<RoomEvent::ApprovalRequested>());
    run(hb2.close("bye"));
    ASSERT_TRUE(at_h.next<MemberChanged>([&](auto& m) { return m.member.name == "HanaBot2"; }));
    EXPECT_EQ(run(h.decide_approval(gone.request_id, true, "")).error().message(),
              "未找到待处理的审核请求: " + gone.request_id);

    // The host has no owner; an unbound member neither.
    EXPECT_FALSE(run(h.request_approval("t", "d", "a")));
    EXPECT_FALSE(run(ben.request_approval("t", "d", "a")));
}

TEST_F(Owners, ARequestIdInUseIsNotTakenOverByAnotherRequester) {
    Events at_h(h), at_hb1(hb1);
    auto first = run(hb1.request_approval("mine", "", "")).value();
    ASSERT_TRUE(at_h.next<RoomEvent::ApprovalRequested>());
    // Another of the host's agents, speaking by hand, reuses the id.
    auto raw = RawPeer::join(h.invite_card(), "Raw", SenderRole::Agent, h.owner_token());
    // Keeps the request id and changes only the title, so a takeover would show up as a second
    // request event at the host.
    protocol::ApprovalRequest copy = first;
    copy.title = "hijack";
    ASSERT_TRUE(raw->write(protocol::WireFrame(protocol::RequestApproval{copy})));
    EXPECT_TRUE(at_h.none<RoomEvent::ApprovalRequested>(300ms));
    ASSERT_TRUE(run(h.decide_approval(first.request_id, true, "")));
    EXPECT_TRUE(at_hb1.next<RoomEvent::ApprovalDecided>()) << "the decision goes to the first requester";
}

TEST_F(Owners, ARequesterKeepsOnlyItsNewestRequestsWaiting) {
    Events at_h(h);
    std::vector<std::string> ids;
    // Kept in the order asked, so a lower index is an older request.
    for (int i = 0; i < 40; ++i) ids.push_back(run(hb1.request_approval("t" + std::to_string(i), "", "")).value().request_id);
    auto other = run(hb2.request_approval("another's", "", "")).value();
    // Waiting for all 41 (40 + 1) ensures the host has taken in every request, and dropped the
    // oldest, before any is decided.
    ASSERT_EQ(at_h.take<RoomEvent::ApprovalRequested>(41).size(), 41u);
    // The oldest 8 of 40 made room for the newest; another requester's share is its own.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(run(h.decide_approval(ids[i], true, "")).error().message(), "未找到待处理的审核请求: " + ids[i]);
    }
    // The newest 32 remain, ids 8 to 39. The other agent's request came after them and pushed none
    // out, which shows that the limit is counted per requester.
    for (int i = 8; i < 40; ++i) EXPECT_TRUE(run(h.decide_approval(ids[i], true, ""))) << i;
    EXPECT_TRUE(run(h.decide_approval(other.request_id, true, "")));
}

TEST_F(Owners, PresenceReachesEveryMemberOnlyWhenItChanges) {
    using Presence = RoomEvent::MemberPresenceChanged;
    Events at_h(h), at_ab0(ab[0]), at_ana(ana), at_ben(ben);
    const auto who = id_of(ab[0]);
    // False comes first because the test relies on a joined member counting as listening: setting
    // true at the start would change nothing and raise no event.
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "listening again" : "not listening");
        ASSERT_TRUE(run(ab[0].update_presence(listening)));
        // The member whose presence changed is among those told.
        for (auto* ev : {&at_h, &at_ab0, &at_ana, &at_ben}) {
            auto p = ev->next<Presence>();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->member_id, who);
            EXPECT_EQ(p->listening, listening);
        }
        EXPECT_EQ(find(status_of(h).members, who)->listening, listening);
        EXPECT_EQ(find(status_of(ben).members, who)->listening, listening) << "the mirror follows";
        // The same value again sends nothing.
        ASSERT_TRUE(run(ab[0].update_presence(listening)));
        // Ben's wait covers the trip through the host; by then a repeat would have reached the
        // host's own stream too, so that check waits no longer.
        EXPECT_TRUE(at_ben.none<Presence>(300ms));
        EXPECT_TRUE(at_h.none<Presence>(0ms));
    }
}

TEST_F(Owners, RenameRules) {
    Events at_h(h), at_ab0(ab[0]);
    // Forty characters that take 120 bytes in UTF-8, which shows that the length limit counts
    // characters and not bytes.
    const std::string cjk40 = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "名";
        return s;
    }();
    // The rows run in order on one room, so a later row starts from the names that earlier rows
    // left: Ben becomes Benjamin in the first and Ben again in the second. An error of "ok" with
    // an empty stored name marks a request that went out and was refused at the host.
    struct Case {
        const char* name;
        RoomHandle* by;
        RoomHandle* target;
        std::string new_name;
        std::string error;      // what the asking handle returns
        std::string stored;     // the target's name on the host afterwards ("" = unchanged)
    } cases[] = {
        {"the host renames a guest, trimmed", &h, &ben, "  Benjamin \u3000", "ok", "Benjamin"},
        {"a guest renames itself", &ben, &ben, "Ben", "ok", "Ben"},
        {"an owner renames its agent", &ana, &ab[0], "Scout", "ok", "Scout"},
        {"a guest renames another person: refused at the host", &ana, &ben, "Bob", "ok", ""},
        {"an agent renames its owner: refused at the host", &ab[0], &ana, "Boss", "ok", ""},
        {"white space only", &ana, &ana, " \t ", "新名称不能为空", ""},
        {"40 characters", &h, &ana, cjk40, "ok", cjk40},
        {"41 characters", &h, &ana, cjk40 + "x", "名称长度不能超过 40 个字符", ""},
        {"the host renames itself", &h, &h, "Hana K", "ok", "Hana K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = id_of(*c.target);
        // Taken before the rename, both to check the event's old name and to show that a refused
        // rename left the name alone.
        const auto before = find(status_of(h).members, target)->name;
        EXPECT_EQ(error_of(run(c.by->rename_member(target, c.new_name))), c.error);
        if (!c.stored.empty()) {
            auto ev = at_h.next<RoomEvent::MemberRenamed>([&](auto& r) { return r.member_id == target; });
            ASSERT_TRUE(ev);
            EXPECT_EQ(ev->old_name, before);
            EXPECT_EQ(ev->new_name, c.stored);
            // The flag is relative to the member receiving the event, so at the host it is true
            // only in the row where the host renames itself.
            EXPECT_EQ(ev->is_self, c.target == &h);
        } else {
            EXPECT_TRUE(at_h.none<RoomEvent::MemberRenamed>(150ms));
        }
        EXPECT_EQ(find(status_of(h).members, target)->name, c.stored.empty() ? before : c.stored);
    }
    EXPECT_EQ(error_of(run(h.rename_member("m-nope", "x"))), "未找到目标成员: m-nope");

    // A person's new name reaches its agents' owner name, on the host and in a guest's mirror.
    ASSERT_TRUE(run(ana.rename_member(id_of(ana), "Ana P")));
    // Ana's agent must have heard of the rename before its mirror is read below.
    auto self = at_ab0.next<RoomEvent::MemberRenamed>([](auto& r) { return r.new_name == "Ana P"; });
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->is_self);
    EXPECT_EQ(find(status_of(h).members, id_of(ab[1]))->owner_name, "Ana P");
    EXPECT_EQ(find(status_of(ab[0]).members, id_of(ab[2]))->owner_name, "Ana P");
    // Takes Ana's rename off the host's stream; left there, it would make the check for silence
    // below fail.
    ASSERT_TRUE(at_h.next<RoomEvent::MemberRenamed>([](auto& r) { return r.new_name == "Ana P"; }));
    // The same name again changes nothing.
    ASSERT_TRUE(run(h.rename_member(id_of(ana), "Ana P")));
    EXPECT_TRUE(at_h.none<RoomEvent::MemberRenamed>(150ms));
}

TEST_F(Owners, RemovalRulesAndTheLock) {
    Events at_h(h), at_ab0(ab[0]), at_ben(ben);
    EXPECT_EQ(error_of(run(h.kick_member(id_of(h), std::nullopt))), "无法请出会议房主");
    // Removing an unknown member succeeds and does nothing, whereas renaming one is an error.
    EXPECT_EQ(error_of(run(h.kick_member("m-nope", std::nullopt))), "ok");
    // Refused at the host: another person, and oneself.
    ASSERT_TRUE(run(ana.kick_member(id_of(ben), std::nullopt)));
    ASSERT_TRUE(run(ana.kick_member(id_of(ana), std::nullopt)));
    EXPECT_TRUE(at_h.none<MemberChanged>(200ms));
    // Both refused removals returned ok, so the unchanged count of eight is what shows that they
    // had no effect.
    EXPECT_EQ(status_of(h).members.size(), 8u);

    // An owner removes its agent: the agent is told why, the others that it was kicked.
    ASSERT_TRUE(run(ana.kick_member(id_of(ab[0]), std::nullopt)));
    auto bye = at_ab0.next<RoomEvent::RoomClosed>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, "主人已将该 Agent 请出会议");
    auto kicked = at_ben.next<MemberChanged>();
    ASSERT_TRUE(kicked);
    EXPECT_EQ(kicked->kind, protocol::MemberEventKind::Kicked);
    // Eight members less the removed agent.
    EXPECT_EQ(kicked->members_count, 7);
    EXPECT_TRUE(status_of(ab[0]).closed);

    // The host removes a person: its agents stay.
    ASSERT_TRUE(run(h.kick_member(id_of(ana), std::string("bye"))));
    EXPECT_TRUE(at_h.next<MemberChanged>([](auto& m) { return m.member.name == "Ana"; }));
    auto left = status_of(h).members;
    EXPECT_TRUE(find(left, id_of(ab[1])) && find(left, id_of(ab[2])));

    // The lock: only the host, every guest hears it, and a full room stays locked.
    EXPECT_EQ(error_of(run(ben.set_manual_lock(true))), "只有房主可以手动锁定/解锁房间");
    ASSERT_TRUE(run(h.set_manual_lock(true)));
    auto lock = at_ben.next<RoomEvent::RoomLockChanged>();
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->locked);
    // Read after the lock event, when Ben's mirror has caught up.
    EXPECT_TRUE(status_of(ben).room_locked);
    ASSERT_TRUE(run(h.set_manual_lock(false)));
    EXPECT_FALSE(status_of(h).room_locked);
}

class Removal : public RoomTest {};

TEST_F(Removal, AKickedMemberIsIgnoredAndItsTokenRevoked) {
    auto h = host();
    Events at_h(h);
    std::string raw_id, raw_token;
    // A raw peer can go on writing after it has been removed, and it hands out the id and owner
    // token it was given.
    auto raw = RawPeer::join(h.invite_card(), "Raw", SenderRole::Human, std::nullopt, &raw_id, &raw_token);
    ASSERT_FALSE(raw_token.empty());
    ASSERT_TRUE(run(h.kick_member(raw_id, std::string("out"))));
    auto closed = raw->next<protocol::RoomClosed>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "out");
    // What it still sends changes nothing, and its stream ends.
    raw->write(protocol::WireFrame(protocol::SendMessage{"id", "still here", {}, {}, {}, {}}));
    EXPECT_TRUE(at_h.none<RoomEvent::MessageReceived>(300ms));
    // The ping is awaited only to show that nothing more arrives, as the stream has ended.
    EXPECT_FALSE(raw->next<protocol::Ping>());
    // Its issued token no longer binds.
    auto agent = join(h, {.name = "Orphan", .owner_token = raw_token, .role = SenderRole::Agent});
    EXPECT_FALSE(status_of(agent).local_owner_id);
}

class GuestForms : public RoomTest {};

// A guest's requests that cannot reach the host fail with their own texts:
// once its writer has ended, and once the room is closed.
TEST_F(GuestForms, RequestsThatCannotGoOutFailWithTheirOwnTexts) {
    namespace tr = quillmere::transport;
    // No connection is made; the endpoint is there because the session needs one.
    auto ep = run(p2p::Endpoint::bind({})).value();
    auto [tx, rx] = tr::frame_queue();
    // Replacing the receiver destroys the real one, so whatever the session queues has no reader
    // and the send fails.
    rx = tr::FrameReceiver();  // the writer has ended
    auto session = std::make_shared<tr::GuestSessionInner>(protocol::InviteCard{}, ep, std::move(tx), fast_settings());
    // Set by hand because no join has run that would fill these in.
    session->member_id = "m-00000001";
    session->issued_owner_token = "own_0123456789abcdef0123456789abcdef";
    const RoomHandle g{RoomHandle::Guest{session}};
    // Each op reduces its own result type to a plain Status, so calls that return different values
    // fit in one table. The two strings are the expected errors with the room open and with it
    // closed.
    struct Case {
        const char* name;
        std::function<base::Status()> op;
        std::string writer_gone, closed;
    } cases[] = {
        {"send", [&] { auto r = run(g.send_message("hi", std::nullopt, std::nullopt, false, false));
                       return r ? base::Status{} : base::Status(std::unexpected(r.error())); },
         "发送消息到发起方失败（连接可能已断开）", "会议已关闭，无法发送消息"},
        {"whisper", [&] { auto r = run(g.send_private_whisper("psst", std::nullopt));
                          return r ? base::Status{} : base::Status(std::unexpected(r.error())); },
         "发送私密耳语失败", "会议已关闭"},
        {"approval", [&] { auto r = run(g.decide_approval("req-1", true, ""));
                           return r ? base::Status{} : base::Status(std::unexpected(r.error())); },
         "回传主人审核决策失败", "回传主人审核决策失败"},  // deciding does not look at the close
        {"rename", [&] { return run(g.rename_member("m-00000002", "Bo")); }, "发送改名请求失败", "会议已关闭"},
        {"kick", [&] { return run(g.kick_member("m-00000002", std::nullopt)); }, "发送请出请求失败", "会议已关闭"},
    };
    for (bool closed : {false, true}) {
        // The writer is gone in both rounds. In the second, the closed room is reported first for
        // every request but the approval, which gives the same text in both.
        session->closed.store(closed);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (closed ? ", closed" : ""));
            EXPECT_EQ(error_of(c.op()), closed ? c.closed : c.writer_gone);
        }
    }
    run(ep.close());
}
