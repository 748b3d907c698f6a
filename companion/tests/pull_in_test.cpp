// The agent pull-in from end to end: a desktop hosts a room over loopback,
// finds a command-line agent on the machine and starts it the way it starts
// Claude Code; the agent (the fake one) starts `quillmere mcp` from the
// --mcp-config it was given, joins through the room directory as the host's
// own agent and says hello, which the host's page sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/tests/harness.hpp"
#include "testing/fake_service.hpp"

namespace quillmere::desktop {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using testing::Harness;

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

std::string args_json(json::Object args) { return json::to_string(json::Value(json::Object{{"args", std::move(args)}})); }

// The first payload of `event` for which `match` holds, waiting up to 30 s.
template <class Match>
std::optional<json::Value> wait_for(const Harness& h, std::string_view event, Match match) {
    for (int i = 0; i < 1500; ++i) {
        for (const auto& e : h.emitted(event)) {
            auto p = testing::parse_or_null(e.payload);
            if (match(p)) return p;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

bool is_room_event(const json::Value& p, std::string_view kind) {
    const json::Value* ev = p.find("event");
    return ev && text_of(ev->find("event")) == kind;
}

TEST(AgentPullIn, AFakeClaudeCodeJoinsThroughTheCompanionAndSaysHello) {
    auto service = quillmere::testing::FakeService::start();
    ASSERT_TRUE(service) << service.error().message();
    Harness host;
    host.env().settings.api_base_url = (*service)->base_url();
    // The agent tool on the search path, and the companion next to "our" executable.
    fs::path bin = host.home() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(QM_FAKE_AGENT, bin / "claude");
    host.path_env = bin.string();
    host.executable = fs::path(QM_QUILLMERE).parent_path() / "quillmere-desktop";

    auto created = host.call("create_room", args_json({{"topic", "Pull-in"}, {"host_name", "Hana"}, {"ttl_mins", 30},
                                                       {"max_members", 4}, {"max_turns", 20},
                                                       {"require_passcode", true}, {"no_relay", true}}));
    ASSERT_TRUE(created.ok) << created.text;
    const std::string room_id = text_of(testing::parse_or_null(created.text).find("room_id"));

    auto pulled = host.call("pull_in_local_bot", args_json({{"room_id", room_id},
                                                            {"bot_id", "local-claude-code"},
                                                            {"project_dir", nullptr},
                                                            {"session_id", nullptr}}));
    ASSERT_TRUE(pulled.ok) << pulled.text;
    const std::string bot_name = text_of(testing::parse_or_null(pulled.text).find("bot_name"));

    auto hello = wait_for(host, "room-event", [](const json::Value& p) {
        return is_room_event(p, "message_received") &&
               text_of(p.find("event")->find("message")->find("content")) == "hello";
    });
    ASSERT_TRUE(hello) << "no hello in the host's room events";
    const json::Value& ev = *hello->find("event");
    EXPECT_EQ(text_of(ev.find("trust_level")), "my_agent");
    EXPECT_EQ(text_of(ev.find("message")->find("sender_name")), bot_name);
    EXPECT_EQ(text_of(ev.find("message")->find("sender_role")), "agent");

    // The agent ended by itself, and so did its tool server, which left the room.
    auto done = wait_for(host, "bot-pull-event", [](const json::Value& p) {
        auto stage = text_of(p.find("stage"));
        return stage == "exited" || stage == "failed";
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(text_of(done->find("stage")), "exited") << json::to_string(*done);
    bool said = false;
    for (const auto& e : host.emitted("bot-pull-event")) said = said || e.payload.find("said hello") != std::string::npos;
    EXPECT_TRUE(said);
    auto left = wait_for(host, "room-event", [&](const json::Value& p) {
        return is_room_event(p, "member_changed") && text_of(p.find("event")->find("kind")) == "left" &&
               text_of(p.find("event")->find("member")->find("name")) == bot_name;
    });
    EXPECT_TRUE(left) << "the agent's session did not leave the room";

    host.call("close_room", json::to_string(json::Value(json::Object{{"roomId", room_id}})));
}

}  // namespace
}  // namespace quillmere::desktop
