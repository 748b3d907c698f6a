#include "protocol/card.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

using namespace quillmere;
using protocol::InviteCard;

namespace {

InviteCard full_card() {
    InviteCard c;
    c.room_id = "qm-1a2b-3c4d";
    c.topic = "评审 \"v2\"\n计划";
    c.host_name = "Alice";
    c.host_endpoint_id = std::string(64, 'e');
    c.direct_addrs = {"192.0.2.1:4433", "[2001:db8::1]:4433"};
    c.relay_url = "https://relay.example/";
    c.signaling_url = "https://api.quillmere.example";
    c.expires_at = 1800000000;
    c.require_passcode = true;
    c.max_members = 5;
    c.max_turns = 100;
    return c;
}

InviteCard minimal_card() {
    InviteCard c;
    c.room_id = "qm-0000-ffff";
    c.topic = "";
    c.host_name = "h";
    c.host_endpoint_id = "id";
    c.expires_at = -5;
    c.max_members = 2;
    c.max_turns = 1;
    return c;
}

}  // namespace

TEST(InviteCardJson, WritesCompactKeysInOrderAndReadsBack) {
    std::string full = base::json::to_json(full_card());
    EXPECT_EQ(full,
              R"({"version":1,"room_id":"qm-1a2b-3c4d","topic":"评审 \"v2\"\n计划","host_name":"Alice",)"
              R"("host_endpoint_id":")" + std::string(64, 'e') +
                  R"(","direct_addrs":["192.0.2.1:4433","[2001:db8::1]:4433"],)"
                  R"("relay_url":"https://relay.example/","signaling_url":"https://api.quillmere.example",)"
                  R"("expires_at":1800000000,"require_passcode":true,"max_members":5,"max_turns":100})");
    auto back = base::json::from_json<InviteCard>(full);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, full_card());

    // Empty list and absent URLs are left out: nine keys.
    std::string minimal = base::json::to_json(minimal_card());
    EXPECT_EQ(minimal,
              R"({"version":1,"room_id":"qm-0000-ffff","topic":"","host_name":"h","host_endpoint_id":"id",)"
              R"("expires_at":-5,"require_passcode":false,"max_members":2,"max_turns":1})");
    auto min_back = base::json::from_json<InviteCard>(minimal);
    ASSERT_TRUE(min_back);
    EXPECT_EQ(*min_back, minimal_card());
}

TEST(InviteCardJson, ReadRules) {
    const std::string tail = R"("expires_at":1,"require_passcode":false,"max_members":2,"max_turns":1)";
    const std::string head = R"("version":1,"room_id":"qm-0000-0000","topic":"t","host_name":"h","host_endpoint_id":"e",)";

    // Null URLs read as absent and are not written back; other keys in any order; extra keys skipped.
    auto nulls = base::json::from_json<InviteCard>(
        R"({"max_turns":1,"relay_url":null,"signaling_url":null,"extra":{"a":[1]},)" + head +
        R"("expires_at":1,"require_passcode":false,"max_members":2})");
    ASSERT_TRUE(nulls) << nulls.error().message();
    EXPECT_FALSE(nulls->relay_url);
    EXPECT_EQ(base::json::to_json(*nulls).find("relay_url"), std::string::npos);

    // Array form, in declaration order.
    auto arr = base::json::from_json<InviteCard>(
        R"([1,"qm-0000-0000","t","h","e",["a:1"],null,"s",7,true,3,4])");
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(arr->direct_addrs, std::vector<std::string>{"a:1"});
    EXPECT_EQ(arr->signaling_url, "s");
    EXPECT_EQ(arr->max_turns, 4u);

    struct Case {
        std::string json;
        std::string message;
    } cases[] = {
        {"{" + head + R"("expires_at":1,"require_passcode":false,"max_members":2})", "missing field `max_turns`"},
        {"{" + head + R"("topic":"x",)" + tail + "}", "duplicate field `topic`"},
        {"{" + head + R"("direct_addrs":null,)" + tail + "}", "invalid type: null, expected a sequence"},
        {R"({"version":256,"room_id":"x"})", "invalid value: integer `256`, expected u8"},
        {"{" + head + R"("expires_at":1,"require_passcode":false,"max_members":70000,"max_turns":1})",
         "invalid value: integer `70000`, expected u16"},
        {"{" + head + R"("expires_at":1.5,"require_passcode":false,"max_members":2,"max_turns":1})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"("card")", "invalid type: string \"card\", expected struct InviteCard"},
    };
    for (const auto& c : cases) {
        auto r = base::json::from_json<InviteCard>(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << c.json;
    }
}

TEST(InviteCard, UriAndExpiry) {
    InviteCard c = minimal_card();
    auto uri = c.to_uri();
    ASSERT_TRUE(uri);
    EXPECT_TRUE(uri->starts_with("quillmere://join?d="));
    EXPECT_EQ(uri->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 19),
              std::string::npos);

    c.topic = "bad \xff";
    auto bad = c.to_uri();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "serialize invite card");

    base::FixedClock clock(1'000'000'999);  // 1'000'000 s and 999 ms: fractions dropped
    c.expires_at = 1'000'001;
    EXPECT_FALSE(c.is_expired());
    c.expires_at = 1'000'000;
    EXPECT_TRUE(c.is_expired());
    c.expires_at = INT64_MIN;
    EXPECT_TRUE(c.is_expired());
}

TEST(InviteCard, RoomIdForm) {
    for (std::string_view ok : {"qm-1a2b-3c4d", "qm-0000-ffff"}) EXPECT_TRUE(protocol::is_valid_room_id(ok)) << ok;
    for (std::string_view bad : {"", "qm-1a2b3c4d", "qm-1A2B-3C4D", "QM-1a2b-3c4d", "qm-1a2b-3c4", "qm-1a2b-3c4d5",
                                 "qm-1a2b_3c4d", "qm-../-3c4d", "qm-1a2g-3c4d", "xqm-1a2b-3c4"}) {
        EXPECT_FALSE(protocol::is_valid_room_id(bad)) << bad;
    }
}
