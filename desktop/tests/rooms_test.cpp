// The room commands on real rooms over loopback: a host desktop and a guest
// desktop in one process, each with its own state and home, driven with the
// page's JSON; the "room-event" payloads each page would receive are
// recorded. Also the window close with open rooms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "desktop/commands/command.hpp"
#include "desktop/shutdown.hpp"
#include "desktop/tests/harness.hpp"
#include "testing/fake_service.hpp"

namespace quillmere::desktop {
namespace {

using testing::Answered;
using testing::Harness;
namespace json = base::json;

json::Value parsed(const Answered& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return testing::parse_or_null(a.text);
}

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

std::string args_json(json::Object args) { return json::to_string(json::Value(json::Object{{"args", std::move(args)}})); }

// The room events one page received, as parsed payloads.
std::vector<json::Value> room_events(const Harness& h) {
    std::vector<json::Value> out;
    for (const auto& e : h.emitted("room-event")) out.push_back(testing::parse_or_null(e.payload));
    return out;
}

// Waits until the page has a room event of this kind for which `match` holds.
template <class Match>
std::optional<json::Value> wait_event(const Harness& h, std::string_view kind, Match match) {
    for (int i = 0; i < 250; ++i) {
        for (const auto& p : room_events(h)) {
            const json::Value* ev = p.find("event");
            if (ev && text_of(ev->find("event")) == kind && match(*ev)) return p;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}
std::optional<json::Value> wait_event(const Harness& h, std::string_view kind) {
    return wait_event(h, kind, [](const json::Value&) { return true; });
}

class Rooms : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = quillmere::testing::FakeService::start();
        ASSERT_TRUE(s) << s.error().message();
        service = std::move(*s);
        for (Harness* h : {&host, &guest}) {
            h->env().settings.api_base_url = service->base_url();
            h->env().room_settings.timings.heartbeat_period = std::chrono::milliseconds(500);
        }
    }

    // Hosts a room without relay.
    json::Value create(json::Object extra = {}) {
        json::Object args{{"topic", "Design review"}, {"host_name", "Hana"}, {"ttl_mins", 60},
                          {"max_members", 5},         {"max_turns", 50},     {"require_passcode", true},
                          {"no_relay", true}};
        for (auto& kv : extra) args.push_back(std::move(kv));
        return parsed(host.call("create_room", args_json(std::move(args))));
    }

    json::Value join(const json::Value& created, std::string name = "Gil") {
        auto a = guest.call("join_room", args_json({{"card", text_of(created.find("invite_uri"))},
                                                    {"member_name", std::move(name)},
                                                    {"passcode", text_of(created.find("passcode"))},
                                                    {"no_relay", true}}));
        return parsed(a);
    }

    std::unique_ptr<quillmere::testing::FakeService> service;
    Harness host, guest;
};

TEST_F(Rooms, CreateJoinChatAndClose) {
    auto created = create();
    ASSERT_TRUE(created.is_object());
    const std::string room_id = text_of(created.find("room_id"));
    EXPECT_TRUE(protocol::is_valid_room_id(room_id)) << room_id;
    const std::string passcode = text_of(created.find("passcode"));
    EXPECT_EQ(passcode.size(), 6u);
    EXPECT_TRUE(text_of(created.find("invite_uri")).starts_with("quillmere://join?d="));
    EXPECT_EQ(text_of(created.find("sandbox_dir")), (host.home() / "Quillmere" / "sessions" / room_id).string());
    const json::Value& status = *created.find("status");
    EXPECT_TRUE(status.find("is_host")->as_bool());
    EXPECT_FALSE(status.find("allow_relay")->as_bool());
    ASSERT_EQ(status.find("members")->as_array().size(), 1u);
    const json::Value& me = status.find("members")->as_array()[0];
    EXPECT_EQ(text_of(me.find("role")), "human");
    EXPECT_EQ(json::to_string(*me.find("agent_card")),
              R"({"name":"Hana","provider":"quillmere-desktop","description":"Quillmere Desktop Co-Presence Host",)"
              R"("capabilities":["a2a","human-in-the-loop"]})");
    // The card went to the directory.
    bool registered = false;
    for (const auto& r : service->requests()) registered = registered || (r.method == "POST" && r.target == "/v1/rooms");
    EXPECT_TRUE(registered);
    EXPECT_TRUE(created.find("room_code_registered")->as_bool());

    auto joined = join(created);
    EXPECT_EQ(text_of(joined.find("room_id")), room_id);
    EXPECT_EQ(text_of(joined.find("passcode")), passcode);
    EXPECT_FALSE(joined.find("status")->find("is_host")->as_bool());
    EXPECT_TRUE(wait_event(host, "member_changed"));

    // The guest's message comes back numbered to both pages.
    auto sent = parsed(guest.call("send_room_message",
                                  args_json({{"room_id", room_id}, {"content", "hello @Hana"}, {"role", "human"}})));
    EXPECT_EQ(text_of(sent.find("status")), "sent");
    EXPECT_TRUE(sent.find("seq")->is_null());
    auto content_is = [](std::string text) {
        return [text](const json::Value& ev) { return text_of(ev.find("message")->find("content")) == text; };
    };
    auto at_host = wait_event(host, "message_received", content_is("hello @Hana"));
    ASSERT_TRUE(at_host);
    EXPECT_EQ(text_of(at_host->find("room_id")), room_id);
    EXPECT_EQ(at_host->as_object()[0].first, "room_id");
    EXPECT_EQ(text_of(at_host->find("event")->find("trust_level")), "peer_human");
    ASSERT_TRUE(wait_event(guest, "message_received", content_is("hello @Hana")));

    auto own = parsed(host.call("send_room_message",
                                args_json({{"room_id", room_id}, {"content", "welcome"}, {"reply_to", json::Value()}})));
    EXPECT_EQ(own.find("seq")->to_u64(), 2u);
    EXPECT_TRUE(wait_event(guest, "message_received", content_is("welcome")));

    // Held back by the guardrail: a normal answer, nothing sent.
    auto held = parsed(host.call("send_room_message",
                                 args_json({{"room_id", room_id},
                                            {"content", "key sk-proj-abcdefghijklmnopqrstuvwxyz0123456789ABCD"}})));
    EXPECT_EQ(text_of(held.find("status")), "blocked_by_local_guardrail");

    // Status answers on both sides; the page's look-up is exact.
    auto st = parsed(guest.call("get_room_status", json::to_string(json::Value(json::Object{{"roomId", room_id}}))));
    EXPECT_EQ(st.find("members")->as_array().size(), 2u);

    // The guest leaves: true once, then false; the host sees it go.
    EXPECT_EQ(guest.call("close_room", json::to_string(json::Value(json::Object{{"roomId", room_id}}))).text, "true");
    EXPECT_EQ(guest.call("close_room", json::to_string(json::Value(json::Object{{"roomId", room_id}}))).text, "false");
    auto last = wait_event(guest, "room_closed");
    ASSERT_TRUE(last);
    EXPECT_EQ(text_of(last->find("event")->find("reason")), "用户主动结束会议并销毁密钥");
    EXPECT_EQ(guest.call("get_room_status", json::to_string(json::Value(json::Object{{"roomId", room_id}}))).text,
              "未找到活跃房间: " + room_id);
    EXPECT_TRUE(guest.state()->room_relays.try_read()->empty());

    EXPECT_EQ(host.call("close_room", json::to_string(json::Value(json::Object{{"roomId", room_id},
                                                                               {"reason", ""}})))
                  .text,
              "true");
    auto host_closed = wait_event(host, "room_closed");
    ASSERT_TRUE(host_closed);
    EXPECT_EQ(text_of(host_closed->find("event")->find("reason")), "");
}

TEST_F(Rooms, ARefusedRegistrationOpensTheRoomAndSaysSo) {
    service->set_reply("POST", "/v1/rooms", 503, R"({"error":"down"})");
    auto created = create();
    ASSERT_TRUE(created.is_object());
    EXPECT_FALSE(created.find("room_code_registered")->as_bool());
    EXPECT_TRUE(protocol::is_valid_room_id(text_of(created.find("room_id"))));
    // The room itself runs: a guest joins by its card.
    auto joined = join(created);
    EXPECT_EQ(text_of(joined.find("room_id")), text_of(created.find("room_id")));
}

TEST_F(Rooms, InRoomActionsThroughTheDispatcher) {
    auto created = create();
    ASSERT_TRUE(created.is_object());
    const std::string room_id = text_of(created.find("room_id"));
    auto joined = join(created);
    const std::string guest_id = text_of(joined.find("status")->find("local_member_id"));
    auto keys = [&](json::Object o) {
        o.insert(o.begin(), {"roomId", room_id});
        return json::to_string(json::Value(std::move(o)));
    };

    EXPECT_EQ(host.call("set_room_locked", keys({{"locked", true}})).text, "true");
    EXPECT_TRUE(wait_event(guest, "room_lock_changed"));
    EXPECT_EQ(guest.call("set_room_locked", keys({{"locked", false}})).text, "只有房主可以手动锁定/解锁房间");

    EXPECT_EQ(host.call("send_private_whisper", args_json({{"room_id", room_id}, {"content", "psst"}})).text, "0");
    EXPECT_TRUE(wait_event(host, "private_whisper_received"));
    EXPECT_EQ(host.call("decide_approval", args_json({{"room_id", room_id}, {"request_id", "r-1"}, {"approved", true},
                                                       {"owner_note", ""}}))
                  .text,
              "未找到待处理的审核请求: r-1");

    auto renamed = host.call("rename_room_member", keys({{"memberId", guest_id}, {"newName", "  Gilda  "}}));
    ASSERT_TRUE(renamed.ok) << renamed.text;
    EXPECT_TRUE(wait_event(guest, "member_renamed",
                           [](const json::Value& ev) { return text_of(ev.find("new_name")) == "Gilda"; }));
    EXPECT_EQ(host.call("rename_room_member", keys({{"memberId", guest_id}, {"newName", "   "}})).text, "新名称不能为空");
    EXPECT_EQ(host.call("kick_room_member", keys({{"memberId", text_of(created.find("status")->find("local_member_id"))}}))
                  .text,
              "无法请出会议房主");

    // Relay off and on: the answered status and the relay entry follow.
    auto off = parsed(host.call("set_room_allow_relay", keys({{"allowRelay", false}})));
    EXPECT_FALSE(off.find("allow_relay")->as_bool());
    EXPECT_EQ(host.state()->room_relays.try_read()->at(room_id).relay_url, std::nullopt);
    auto on = parsed(host.call("set_room_allow_relay", keys({{"allowRelay", true}})));
    EXPECT_TRUE(on.find("allow_relay")->as_bool());
    EXPECT_EQ(host.state()->room_relays.try_read()->at(room_id).relay_url, host.env().settings.relay_url);
    EXPECT_EQ(host.state()->room_relays.try_read()->at(room_id).directory_base_url, service->base_url());

    // The host removes the guest with the default reason; the guest's room ends.
    auto kicked = parsed(host.call("kick_room_member", keys({{"memberId", guest_id}, {"reason", json::Value()}})));
    EXPECT_EQ(kicked.find("members")->as_array().size(), 1u);
    auto ended = wait_event(guest, "room_closed");
    ASSERT_TRUE(ended);
    EXPECT_EQ(text_of(ended->find("event")->find("reason")), "主人已将该 Agent 请出会议");
    // An ended room stays in the state until it is closed.
    EXPECT_TRUE(guest.call("get_room_status", keys({})).ok);
}

TEST_F(Rooms, OwnerPromptAndPullInWithAFakeAgent) {
    // A fake "codex" on the search path: prints what it was given and exits.
    auto bin = host.home() / "fake-bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "codex") << "#!/bin/sh\necho \"codex $1\"\necho warn >&2\nexit 0\n";
    ::chmod((bin / "codex").c_str(), 0755);
    host.path_env = bin.string();

    auto created = create();
    ASSERT_TRUE(created.is_object());
    const std::string room_id = text_of(created.find("room_id"));
    auto prompt = parsed(host.call("get_owner_pull_prompt", json::to_string(json::Value(json::Object{
                                                                {"roomId", room_id}, {"botName", "Scout"},
                                                                {"projectDir", "/work/app"}}))));
    EXPECT_TRUE(prompt.as_string().starts_with("【本次协作关联项目目录】/work/app\n\n")) << prompt.as_string();

    auto start = parsed(host.call("pull_in_local_bot",
                                  args_json({{"room_id", room_id}, {"bot_id", "local-codex"}, {"project_dir", "  "}})));
    const std::string pull_id = text_of(start.find("pull_id"));
    EXPECT_TRUE(pull_id.starts_with("pull-"));
    EXPECT_EQ(text_of(start.find("bot_name")), "Codex（新建会话）");
    std::vector<json::Value> events;
    for (int i = 0; i < 250; ++i) {
        events.clear();
        for (const auto& e : host.emitted("bot-pull-event")) events.push_back(testing::parse_or_null(e.payload));
        if (!events.empty() && events.back().find("exit_code")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(text_of(events[0].find("stage")), "starting");
    EXPECT_TRUE(text_of(events[0].find("line")).starts_with("$ "));
    EXPECT_EQ(text_of(events[1].find("line")), "→ " + text_of(start.find("message")));
    EXPECT_EQ(text_of(events.back().find("stage")), "exited");
    bool saw_stderr = false;
    for (const auto& e : events) saw_stderr = saw_stderr || text_of(e.find("line")) == "[stderr] warn";
    EXPECT_TRUE(saw_stderr);

    EXPECT_EQ(host.call("pull_in_local_bot", args_json({{"room_id", room_id}, {"bot_id", "nope"}})).text,
              "未在本机找到目标 Bot: nope");
    // A guest that joined by card alone may not bind agents.
    auto joined = join(created);
    if (!joined.find("can_pull_local_bots")->as_bool()) {
        EXPECT_EQ(guest.call("get_owner_pull_prompt",
                             json::to_string(json::Value(json::Object{{"roomId", room_id}, {"botName", "x"}})))
                      .text,
                  "当前会话没有人类主人绑定权限");
    }
}

TEST_F(Rooms, WindowCloseTellsTheGuestsWithinTheLimit) {
    auto created = create();
    ASSERT_TRUE(created.is_object());
    join(created);
    const auto started = std::chrono::steady_clock::now();
    handle_window_event(host.state(), webview::WindowEvent{webview::WindowEventKind::CloseRequested});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_TRUE(host.state()->rooms.try_read()->empty());
    EXPECT_TRUE(host.state()->room_relays.try_read()->empty());
    auto told = wait_event(guest, "room_closed");
    ASSERT_TRUE(told);
    EXPECT_EQ(text_of(told->find("event")->find("reason")), kWindowCloseReason);
    bool deleted = false;
    for (const auto& r : service->requests()) deleted = deleted || r.method == "DELETE";
    EXPECT_TRUE(deleted);
}

TEST(WindowClose, WithoutRoomsReturnsAtOnceAndIgnoresOtherEvents) {
    auto state = std::make_shared<DesktopState>();
    handle_window_event(state, webview::WindowEvent{webview::WindowEventKind::Destroyed});
    handle_window_event(state, webview::WindowEvent{webview::WindowEventKind::CloseRequested});
    EXPECT_TRUE(state->rooms.try_read()->empty());
}

TEST(RoomLifetime, MinutesToSeconds) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 300},   {1, 300},         {4, 300},
                                                             {5, 300},   {90, 5400},       {43200, 2592000},
                                                             {50000, 2592000}};
    for (auto [mins, secs] : cases) EXPECT_EQ(commands::room_lifetime_secs(mins), secs) << mins;
}

}  // namespace
}  // namespace quillmere::desktop
