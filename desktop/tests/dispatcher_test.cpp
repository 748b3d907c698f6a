// The dispatcher's table, how page keys are taken and refused, the shared
// room look-up, the exact JSON of the command records, and that a slow
// command leaves the runtime serving.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <set>

#include "desktop/commands/records.hpp"
#include "webview/page_args.hpp"
#include "desktop/tests/harness.hpp"

namespace quillmere::desktop {
namespace {

using testing::Harness;
namespace json = base::json;

// The outer text around a refused page key; inner is the reason given for that key. Tests compare
// the whole text, so a change to either layer shows up here.
std::string wrapped(std::string_view key, std::string_view command, std::string_view inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}
// The command's name appears in both layers. For "args" and "join_room" the text is: invalid args
// `args` for command `join_room`: command join_room missing required key args.
std::string missing(std::string_view key, std::string_view command) {
    return wrapped(key, command, fmt::format("command {} missing required key {}", command, key));
}

// A new, removed or moved command must be entered here too.
TEST(Dispatcher, TableHasTheTwentyTwoCommandsInOrder) {
    const std::vector<std::string_view> expected{
        "get_auth_session", "auth_register",     "auth_login",         "auth_logout",
        "auth_update_profile", "check_app_update", "download_and_open_update", "open_external_url",
        "discover_bots",    "create_room",       "join_room",          "send_room_message",
        "send_private_whisper", "decide_approval", "set_room_locked",  "set_room_allow_relay",
        "get_owner_pull_prompt", "pull_in_local_bot", "rename_room_member", "kick_room_member",
        "get_room_status",  "close_room"};
    // Copied into a vector so that one comparison covers the count, the order and each name.
    auto names = command_names();
    EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
}

// Every command with an empty argument object: the commands with page keys
// refuse the first key they take; the three without keys run.
TEST(Dispatcher, EveryCommandTakesItsFirstKeyFirst) {
    Harness h;
    struct Case {
        std::string_view command;
        std::string_view first_key;  // empty: the command runs
    };
    // The 18 commands that cannot run without a key. The other four of the table are called one by
    // one after the loop.
    const Case cases[] = {
        {"auth_register", "args"},       {"auth_login", "args"},
        {"auth_update_profile", "displayName"}, {"download_and_open_update", "downloadUrl"},
        {"open_external_url", "url"},    {"create_room", "args"},
        {"join_room", "args"},           {"send_room_message", "args"},
        {"send_private_whisper", "args"}, {"decide_approval", "args"},
        {"set_room_locked", "roomId"},   {"set_room_allow_relay", "roomId"},
        {"get_owner_pull_prompt", "roomId"}, {"pull_in_local_bot", "args"},
        {"rename_room_member", "roomId"}, {"kick_room_member", "roomId"},
        {"get_room_status", "roomId"},   {"close_room", "roomId"},
    };
    for (const auto& c : cases) {
        auto a = h.call(std::string(c.command));
        EXPECT_FALSE(a.ok) << c.command;
        // Several of these need more than one key; set_room_locked also needs "locked". That
        // roomId is the one named shows that keys are taken in a fixed order and the first failure
        // ends the call.
        EXPECT_EQ(a.text, missing(c.first_key, c.command)) << c.command;
    }
    // This command does take a key, signalingUrl, but it may be left out, so an empty object is
    // not refused.
    EXPECT_EQ(h.call("get_auth_session").text, "null");  // no saved session, no request
    // A key that the command does not know is ignored.
    EXPECT_EQ(h.call("auth_logout", R"({"extra":1})").text, "true");
    auto update = h.call("check_app_update");
    EXPECT_FALSE(update.ok);
    // Only the command's own opening text is compared; what follows it is the cause of the
    // failure.
    EXPECT_TRUE(update.text.starts_with("检查更新失败: ")) << update.text;
    // An array has no keys to look up. discover_bots takes none, so the payload does not matter
    // and the scan runs.
    auto bots = h.call("discover_bots", "[1,2]");
    ASSERT_TRUE(bots.ok) << bots.text;
    EXPECT_TRUE(bots.text.starts_with(R"({"bots":[],"recent_projects":[],"recent_codex_sessions":[],)")) << bots.text;
    EXPECT_TRUE(bots.text.ends_with(R"("default_relay_url":null,"default_signaling_url":null})")) << bots.text;
}

// Names are compared whole, with no trimming, no folding of case and no matching by prefix: a
// start of a name and a name with one letter more are both unknown.
TEST(Dispatcher, NamesMatchExactly) {
    Harness h;
    // The refusal repeats the name as it came, so "create_room " leaves two spaces before "not
    // found", and so does the empty name.
    const std::pair<std::string, std::string_view> cases[] = {
        {"Create_room", "Command Create_room not found"}, {"create_room ", "Command create_room  not found"},
        {"create", "Command create not found"},           {"", "Command  not found"},
        {"create_rooms", "Command create_rooms not found"},
    };
    for (const auto& [name, want] : cases) {
        auto a = h.call(name, R"({"args":{}})");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, want);
    }
    // The arguments would suit no room anyway, but an empty map confirms that none of the near
    // names created one.
    EXPECT_TRUE(h.state()->rooms.try_read()->empty());
}

// A refusal names the page key outside and describes the value inside, so that the page's author
// can see which argument was wrong and how.
TEST(Dispatcher, RefusesMistypedKeysWithTheValueDescribed) {
    Harness h;
    struct Case {
        std::string_view command;
        std::string args;
        std::string_view key;
        std::string inner;
    };
    // Array records need an element for each field, so two for three is an invalid length.
    // Elements are read in order, though: with 5 in second place the type error is met before the
    // missing third. A key such as "locked" is looked at only after roomId was taken.
    const Case cases[] = {
        {"get_room_status", R"({"roomId":5})", "roomId", "invalid type: integer `5`, expected a string"},
        {"get_room_status", R"({"roomId":null})", "roomId", "invalid type: null, expected a string"},
        {"get_room_status", R"({"roomId":1.5})", "roomId", "invalid type: floating point `1.5`, expected a string"},
        {"get_room_status", R"({"roomId":[]})", "roomId", "invalid type: sequence, expected a string"},
        {"set_room_locked", R"({"roomId":"qm-0000-0000","locked":"true"})", "locked",
         R"(invalid type: string "true", expected a boolean)"},
        {"set_room_locked", R"({"roomId":"qm-0000-0000"})", "locked",
         "command set_room_locked missing required key locked"},
        {"kick_room_member", R"({"roomId":"r","memberId":"m","reason":5})", "reason",
         "invalid type: integer `5`, expected a string"},
        {"get_auth_session", R"({"signalingUrl":{}})", "signalingUrl", "invalid type: map, expected a string"},
        {"create_room", R"({"args":"topic"})", "args", R"(invalid type: string "topic", expected struct CreateRoomArgs)"},
        {"send_private_whisper", R"({"args":["qm-0000-0000","hi"]})", "args",
         "invalid length 2, expected struct SendWhisperArgs with 3 elements"},
        {"send_private_whisper", R"({"args":["qm-0000-0000",5]})", "args",
         "invalid type: integer `5`, expected a string"},
        {"create_room", R"({"args":["t","h",1,2,5,true,null,null,null]})", "args",
         "invalid length 9, expected struct CreateRoomArgs with 10 elements"},
        {"auth_login", R"({"args":{"email":"a@b"}})", "args", "missing field `password`"},
    };
    for (const auto& c : cases) {
        auto a = h.call(std::string(c.command), c.args);
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.text, wrapped(c.key, c.command, c.inner)) << c.args;
    }
}

// A bytes payload has no keys, so the first key that a command asks for fails with a text of its
// own. auth_logout asks for none and runs as usual.
TEST(Dispatcher, BytesPayloadFailsTheFirstKeyOnly) {
    Harness h;
    auto a = h.call_body("get_room_status", std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(a.text, wrapped("roomId", "get_room_status",
                              "command get_room_status expected a value for key roomId but the IPC call used a bytes "
                              "payload"));
    EXPECT_EQ(h.call_body("auth_logout", std::vector<std::uint8_t>{1}).text, "true");
}

// An id is neither trimmed nor checked for its form before the look-up: the one with a trailing
// space and the empty one simply are not found, and the text repeats them unchanged.
TEST(Dispatcher, RoomLookUpIsExact) {
    Harness h;
    for (std::string id : {"qm-0000-0000", "qm-0000-0000 ", ""}) {
        EXPECT_EQ(h.call("get_room_status", json::to_string(json::Value(json::Object{{"roomId", id}}))).text,
                  "未找到活跃房间: " + id);
        // "locked" is given so that the call gets past its arguments and reaches the look-up.
        EXPECT_EQ(h.call("set_room_locked",
                         json::to_string(json::Value(json::Object{{"roomId", id}, {"locked", true}})))
                      .text,
                  "未找到活跃房间: " + id);
        // close_room differs from the others: a room that is not there is a success with the
        // answer false, so closing twice does no harm.
        auto closed = h.call("close_room", json::to_string(json::Value(json::Object{{"roomId", id}})));
        EXPECT_TRUE(closed.ok);
        EXPECT_EQ(closed.text, "false");
    }
    // The records' room_id is looked up the same way, after the record is read.
    EXPECT_EQ(h.call("send_room_message", R"({"args":{"room_id":"qm-1111-2222","content":"hi"}})").text,
              "未找到活跃房间: qm-1111-2222");
    // The array form again, with the room id as its first element.
    EXPECT_EQ(h.call("pull_in_local_bot", R"({"args":["qm-1111-2222","codex",null,null]})").text,
              "未找到活跃房间: qm-1111-2222");
}

// The relay map can hold an entry whose room is gone. Closing must clear that entry even though
// there is no room to close.
TEST(Dispatcher, CloseRoomDropsARelayEntryWithoutARoom) {
    Harness h;
    // The guard from try_write is a temporary that ends with this statement, so the command below
    // can take the same lock.
    h.state()->room_relays.try_write()->emplace("qm-aaaa-bbbb", RoomRelay{"https://relay", "https://api"});
    // The answer tells whether a room was closed, not whether a relay entry was dropped, hence
    // false.
    EXPECT_EQ(h.call("close_room", R"({"roomId":"qm-aaaa-bbbb","reason":null})").text, "false");
    EXPECT_TRUE(h.state()->room_relays.try_read()->empty());
}

// ---- records ----------------------------------------------------------------------

template <class T>
std::string read_error(std::string_view text) {
    // Gives "ok" or the reader's error text, so that one table can hold both outcomes as strings.
    // The text must be valid JSON, since only the step from value to record is tested here.
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = webview::from_page_value<T>(*v);
    return r ? std::string("ok") : r.error().message();
}

// The agent scan runs helper programs (an Orca listing may take seconds): the
// runtime threads, where the rooms live, go on serving while it is held.
TEST(Dispatcher, AHeldAgentScanLeavesEveryRuntimeThreadServing) {
    Harness h;
    const auto tools = h.home() / "tools";
    std::filesystem::create_directories(tools);
    {
        std::ofstream orca(tools / "orca");
        // The script does nothing: the scan needs to find a program of this name, and the
        // listing_runner set below answers in its place.
        orca << "#!/bin/sh\n";
    }
    // Written as a plain file it would lack the execute permission.
    std::filesystem::permissions(tools / "orca", std::filesystem::perms::owner_all);
    h.path_env = tools.string();
    std::promise<void> release;
    // Shared, because the lambdas that hold it are stored in copyable function objects, and a
    // plain std::future cannot be copied.
    auto released = release.get_future().share();
    std::promise<void> listing_started;
    auto started = listing_started.get_future();
    // A copy of the old function, taken before it is replaced. The new one calls it and changes
    // only listing_runner; calling through h.env() instead would make it call itself without end.
    auto machine = h.env().machine;
    h.env().machine = [machine, released, &listing_started] {
        auto m = machine();
        m.listing_runner = [released, &listing_started](const auto&, const auto&, auto) {
            // A promise can be set only once, so the test relies on a single listing per scan.
            listing_started.set_value();
            released.wait();
            return std::optional<std::string>("[]");
        };
        return m;
    };
    // The call blocks until the command answers, so it gets a thread of its own and leaves this
    // one free to test the runtime.
    auto answer = std::async(std::launch::async, [&h] { return h.call("discover_bots"); });
    // Waits until the scan is really held. Without this the loop below could finish before the
    // listing starts and prove nothing.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // One empty coroutine for each runtime thread. If the held scan occupied one of them, the
    // coroutine sent there would not run and its wait would time out after 30 seconds.
    for (unsigned i = 0; i < base::runtime_threads(); ++i) {
        auto served = asio::co_spawn(base::runtime_executor(i), []() -> asio::awaitable<void> { co_return; }(),
                                     asio::use_future);
        EXPECT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "runtime thread " << i;
    }
    // Set only after all the threads were tried; from here the listing returns and the command can
    // finish.
    release.set_value();
    auto bots = answer.get();
    ASSERT_TRUE(bots.ok) << bots.text;
    // The listing was "[]", so the agent is reported because its program was found, not because it
    // listed anything.
    EXPECT_NE(bots.text.find(R"("id":"local-orca")"), std::string::npos) << bots.text;
}

// Argument records come as an object or as an array. These texts reach the page inside the
// dispatcher's own, so their wording and the order in which errors are found are both fixed here.
TEST(Records, ArgumentRecordsReadBothFormsWithTheirErrors) {
    // The six required fields without the braces, so that cases can add keys after them.
    const std::string six = R"("topic":"t","host_name":"h","ttl_mins":60,"max_members":3,"max_turns":10,"require_passcode":false)";
    struct Case {
        std::string text;
        std::string expected;
    };
    // Numbers must fit their field: 65535 is the largest max_members and 70000 is refused, -5 does
    // not fit an unsigned field, and 60.0 is refused although it is whole. Keys match by case, so
    // "Topic" counts as unknown and topic as missing. When both topic and host_name are missing,
    // the first in field order is named.
    const Case create[] = {
        {"{" + six + "}", "ok"},
        {R"({"topic":"t","host_name":"h","ttl_mins":60,"max_members":70000,"max_turns":1,"require_passcode":true})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"topic":"t","host_name":"h","ttl_mins":60,"max_members":65535,"max_turns":1,"require_passcode":true})", "ok"},
        {R"({"topic":"t","host_name":"h","ttl_mins":-5,"max_members":2,"max_turns":1,"require_passcode":true})",
         "invalid value: integer `-5`, expected u64"},
        {R"({"topic":"t","host_name":"h","ttl_mins":60.0,"max_members":2,"max_turns":1,"require_passcode":true})",
         "invalid type: floating point `60.0`, expected u64"},
        // The type error of max_turns sorts before the missing topic is noticed.
        {R"({"host_name":"h","ttl_mins":1,"max_members":2,"max_turns":"5","require_passcode":true})",
         R"(invalid type: string "5", expected u32)"},
        {R"({"ttl_mins":1,"max_members":2,"max_turns":5,"require_passcode":true})", "missing field `topic`"},
        {R"({"Topic":"t","host_name":"h","ttl_mins":1,"max_members":2,"max_turns":5,"require_passcode":true})",
         "missing field `topic`"},
        {"{" + six + R"(,"extra":{"deep":[1,{"x":null}]},"no_relay":null,"passcode":null})", "ok"},
        {R"(["t","h",1,2,5,true,null,null,null,true])", "ok"},
        {"5", "invalid type: integer `5`, expected struct CreateRoomArgs"},
    };
    for (const auto& c : create) EXPECT_EQ(read_error<CreateRoomArgs>(c.text), c.expected) << c.text;

    // The array form is strict about its length in both directions: a fourth element is refused,
    // whereas an unknown key in an object is ignored.
    const Case whisper[] = {
        {R"(["r","c",null])", "ok"},
        {R"(["r","c",null,"x"])", "invalid length 4, expected fewer elements in array"},
        {R"(["r",5])", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : whisper) EXPECT_EQ(read_error<SendWhisperArgs>(c.text), c.expected) << c.text;

    // Role names are matched in lower case only, and null for role or reply_to reads like a key
    // left out. The nested reply_to follows the same rules as the outer record: object or array,
    // with each of its fields required.
    const Case send[] = {
        {R"({"room_id":"r","content":"c","role":"Human"})",
         "unknown variant `Human`, expected one of `human`, `agent`, `system`"},
        {R"({"room_id":"r","content":"c","role":null,"reply_to":null})", "ok"},
        {R"({"room_id":"r","content":"c","reply_to":{"seq":1,"msg_id":"m","sender_name":"s"}})",
         "missing field `excerpt`"},
        {R"({"room_id":"r","content":"c","reply_to":[1,"m","s","e"],"allow_redacted":true})", "ok"},
    };
    for (const auto& c : send) EXPECT_EQ(read_error<SendMessageArgs>(c.text), c.expected) << c.text;

    auto args = webview::from_page_value<CreateRoomArgs>(*json::parse("{" + six + "}"));
    ASSERT_TRUE(args);
    // Optional keys that are left out stay unset, so commands can tell "not given" from a given
    // value.
    EXPECT_FALSE(args->passcode || args->relay_url || args->signaling_url || args->no_relay);
}

// The page reads these texts, so key order and names are fixed. An unset passcode is written as
// null and not left out.
TEST(Records, ResultRecordsWriteEveryKeyInOrder) {
    CreateRoomResponse create;
    create.room_id = "qm-0123-abcd";
    create.invite_uri = "quillmere://join?d=x";
    create.wechat_prompt_card = "p";
    create.sandbox_dir = "/h/Quillmere/sessions/qm-0123-abcd";
    const std::string text = json::to_json(create);
    // The comparison stops where the status object opens, so its content is not tested here.
    EXPECT_TRUE(text.starts_with(R"({"room_id":"qm-0123-abcd","passcode":null,"invite_uri":"quillmere://join?d=x",)"
                                 R"("wechat_prompt_card":"p","sandbox_dir":"/h/Quillmere/sessions/qm-0123-abcd",)"
                                 R"("status":{)"))
        << text;

    EXPECT_EQ(json::to_json(PullBotStartResponse{"pull-1", "Codex · app", "正在启动"}),
              R"({"pull_id":"pull-1","bot_name":"Codex · app","message":"正在启动"})");
    // The two flags differ on purpose: if their fields were swapped, the text would change.
    AppUpdateCheckResponse update{"0.6.1", "0.7.0", "0.1.0", true, false, "notes", "https://d"};
    EXPECT_EQ(json::to_json(update),
              R"({"current_version":"0.6.1","latest_version":"0.7.0","min_supported_version":"0.1.0",)"
              R"("update_available":true,"force_update":false,"release_notes":"notes","download_url":"https://d"})");
    // Only the passcode is set, so the text also shows the defaults: empty strings and false. The
    // digits stay a quoted string, which keeps leading zeros.
    JoinRoomResponse join;
    join.passcode = "123456";
    const std::string jt = json::to_json(join);
    EXPECT_TRUE(jt.starts_with(R"({"room_id":"","passcode":"123456","invite_uri":"","wechat_prompt_card":"",)"
                               R"("can_pull_local_bots":false,"sandbox_dir":"","status":{)"))
        << jt;
}

}  // namespace
}  // namespace quillmere::desktop
