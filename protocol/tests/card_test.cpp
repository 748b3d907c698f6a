#include "protocol/card.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"

using namespace quillmere;
using protocol::InviteCard;

namespace {

// The room id must keep its valid form, since reading a card back checks it. version is not set,
// yet the expected JSON starts with 1, so the tests also hold that default. Tests compare against
// a fresh call, so the values must not vary between calls.
InviteCard full_card() {
    InviteCard c;
    c.room_id = "qm-1a2b-3c4d";
    // Chinese text, double quotes and a real line break in one value: the first is written as it
    // is, the other two must be escaped in JSON.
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

// direct_addrs and both URLs stay unset, so this card takes the path where the writer leaves keys
// out. The empty topic is still written, and the negative expiry shows that the field is signed.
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

// The written order is relied on further down: the helpers change the version through the first
// member of the parsed object, and the array form is read by the same order.
TEST(InviteCardJson, WritesCompactKeysInOrderAndReadsBack) {
    std::string full = base::json::to_json(full_card());
    // In a raw literal \n is a backslash and a letter, while the card holds a real line break, so
    // this compares the escaped form. Slashes are expected unescaped.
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
    // The reader has to supply the three missing members itself: an empty list and two absent
    // URLs.
    auto min_back = base::json::from_json<InviteCard>(minimal);
    ASSERT_TRUE(min_back);
    EXPECT_EQ(*min_back, minimal_card());
}

TEST(InviteCardJson, ReadRules) {
    const std::string tail = R"("expires_at":1,"require_passcode":false,"max_members":2,"max_turns":1)";
    // head ends with a comma and tail has none at its end, so one more member fits between them
    // and braces around the whole give an object. The room id has the valid form, so a case built
    // on head fails for the reason it names and not for its id.
    const std::string head = R"("version":1,"room_id":"qm-0000-0000","topic":"t","host_name":"h","host_endpoint_id":"e",)";

    // Null URLs read as absent and are not written back; other keys in any order; extra keys skipped.
    auto nulls = base::json::from_json<InviteCard>(
        R"({"max_turns":1,"relay_url":null,"signaling_url":null,"extra":{"a":[1]},)" + head +
        R"("expires_at":1,"require_passcode":false,"max_members":2})");
    ASSERT_TRUE(nulls) << nulls.error().message();
    EXPECT_FALSE(nulls->relay_url);
    // Reading the card again could not tell a null URL from an absent one, so the written text
    // itself is searched for the key.
    EXPECT_EQ(base::json::to_json(*nulls).find("relay_url"), std::string::npos);

    // Array form, in declaration order.
    auto arr = base::json::from_json<InviteCard>(
        R"([1,"qm-0000-0000","t","h","e",["a:1"],null,"s",7,true,3,4])");
    // Twelve entries fill twelve fields by position: null lands in relay_url, "s" in
    // signaling_url, 7 in expires_at and 4 in max_turns.
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(arr->direct_addrs, std::vector<std::string>{"a:1"});
    EXPECT_EQ(arr->signaling_url, "s");
    EXPECT_EQ(arr->max_turns, 4u);

    // A URL may be null, but direct_addrs may only be absent. 256 is one above the u8 maximum of
    // 255, and 70000 is above the u16 maximum of 65535. The version case also has a malformed room
    // id and lacks other keys, yet the range error is the one reported.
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
        // Just the start is compared, so a message may go on after the expected part. substr from
        // 0 clips at the end of a shorter message, which then fails the comparison without
        // throwing.
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << c.json;
    }
}

TEST(InviteCard, UriAndExpiry) {
    InviteCard c = minimal_card();
    auto uri = c.to_uri();
    ASSERT_TRUE(uri);
    EXPECT_TRUE(uri->starts_with("quillmere://join?d="));
    // Position 19 is the first character after the prefix (9 + 3 + 4 + 3 characters). From there
    // on the text must stay within the URL-safe Base64 alphabet, which also rules out = padding.
    EXPECT_EQ(uri->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 19),
              std::string::npos);

    // The byte 0xFF cannot occur in UTF-8, so the card cannot be written as JSON and to_uri has to
    // return an error.
    c.topic = "bad \xff";
    auto bad = c.to_uri();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "serialize invite card");

    base::FixedClock clock(1'000'000'999);  // 1'000'000 s and 999 ms: fractions dropped
    // is_expired takes no time argument and sees the fixed clock. An expiry of 1000001 is one
    // second ahead, while one equal to the current second already counts as expired.
    c.expires_at = 1'000'001;
    EXPECT_FALSE(c.is_expired());
    c.expires_at = 1'000'000;
    EXPECT_TRUE(c.is_expired());
    // Guards the form of the check: subtracting the current time from the smallest value would
    // overflow, comparing the two does not.
    c.expires_at = INT64_MIN;
    EXPECT_TRUE(c.is_expired());
}

// The accepted form is qm-, four lowercase hex digits, a hyphen and four more, with nothing before
// or after. "xqm-1a2b-3c4" has the right length of 12, so a length check alone would let it
// through.
TEST(InviteCard, RoomIdForm) {
    for (std::string_view ok : {"qm-1a2b-3c4d", "qm-0000-ffff"}) EXPECT_TRUE(protocol::is_valid_room_id(ok)) << ok;
    for (std::string_view bad : {"", "qm-1a2b3c4d", "qm-1A2B-3C4D", "QM-1a2b-3c4d", "qm-1a2b-3c4", "qm-1a2b-3c4d5",
                                 "qm-1a2b_3c4d", "qm-../-3c4d", "qm-1a2g-3c4d", "xqm-1a2b-3c4"}) {
        EXPECT_FALSE(protocol::is_valid_room_id(bad)) << bad;
    }
    // Every reader of a card checks the form: text or tree, alone or nested.
    InviteCard evil = full_card();
    evil.room_id = "../../../../tmp/evil";
    const std::string text = base::json::to_json(evil);
    const std::string message(protocol::kInvalidRoomIdMessage);
    EXPECT_EQ(base::json::from_json<InviteCard>(text).error().message(), message);
    EXPECT_EQ(base::json::from_value<InviteCard>(*base::json::parse(text)).error().message(), message);
    // The first element is a good card, so the error has to come from the second: one bad card
    // fails the whole list.
    EXPECT_EQ(base::json::from_json<std::vector<InviteCard>>("[" + base::json::to_json(full_card()) + "," + text + "]")
                  .error()
                  .message(),
              message);
    // The counterpart to the failures above: the same route with the good id succeeds, so the id
    // alone caused them.
    EXPECT_TRUE(base::json::from_json<InviteCard>(base::json::to_json(full_card())));
}

// ---- pasted text -------------------------------------------------------------

namespace {

// Goes round to_uri, so that JSON which no InviteCard writes, such as one with an extra key or
// without a topic, can reach the parser.
std::string uri_of_json(std::string_view json) {
    return "quillmere://join?d=" + base::base64url_encode(base::as_bytes(json));
}

// full_card()'s JSON with one member set, added or (without a value) removed.
std::string edited_card_json(std::string_view key, std::optional<base::json::Value> value) {
    auto v = *base::json::parse(base::json::to_json(full_card()));
    // A reference into v, so that the edits below show up in the text returned at the end.
    auto& members = v.as_object();
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    // Removing needs a key that is present, since erasing the end iterator is undefined; topic,
    // the one key removed in these tests, is written even when empty. A new key goes to the end
    // and a replaced one keeps its place, so version stays first.
    if (!value) members.erase(it);
    else if (it == members.end()) members.emplace_back(std::string(key), *value);
    else it->second = *value;
    return base::json::to_string(v);
}

// A card of the next version, whose room ids may look otherwise.
std::string version_2_card_with_room_id(std::string_view room_id) {
    auto v = *base::json::parse(edited_card_json("room_id", base::json::Value(room_id)));
    // Works because version is the first member written and the room id was replaced in place.
    v.as_object().front().second = 2;
    return base::json::to_string(v);
}

}  // namespace

TEST(ParseFromText, Table) {
    const std::string uri = *full_card().to_uri();
    // The bare card data, for rows that put it behind another scheme, host or query.
    const std::string data = uri.substr(19);
    const std::string token = "own_0123456789abcdef0123456789abcdef";
    using Opt = std::optional<std::string>;
    // White space, either ASCII quote, a closing ASCII bracket or the full-width ） ends the URI.
    // The marks 。 and ， and a backtick do not: they become part of the data, which then fails to
    // decode.
    struct Case {
        std::string name;
        // Query values are form-decoded: + becomes a space, %21 becomes !, and the malformed %zz
        // stays. The data begins with e, because the top six bits of { (0x7B) are 011110, or 30.
        // The percent-escaped row therefore reads %64=%65 and the rest, and still gives the same
        // card.
        std::string text;
        // Base64 is strict: A alone is six bits, less than a byte, and AB leaves four bits, 0001,
        // that are not zero. An empty d decodes to nothing and fails as JSON, while a missing d
        // has its own message.
        std::string error;  // empty: the parse succeeds with full_card()
        // A passcode in the URI beats a marker line, and the later of p and passcode wins:
        // p=1111&passcode=2222 gives 2222. An empty p still counts as given, so 999999 is not
        // picked up and the result is an empty string, not nullopt.
        Opt passcode = std::nullopt;
        Opt owner_token = std::nullopt;
    } cases[] = {
        {"bare uri", uri, ""},
        {"markdown link", "[入会](" + uri + ") 谢谢", ""},
        {"angle brackets", "<" + uri + ">", ""},
        {"square brackets", "[" + uri + "]", ""},
        {"double quotes", "card=\"" + uri + "\"", ""},
        {"single quotes", "'" + uri + "'", ""},
        {"full-width parentheses", "（" + uri + "）", ""},
        {"ideographic space", uri + "\u3000下一句", ""},
        {"line break", "凭证：" + uri + "\r\n下一行", ""},
        {"ideographic full stop kept", uri + "。", "卡片数据 Base64 解码失败"},
        {"full-width comma kept", uri + "，好的", "卡片数据 Base64 解码失败"},
        {"backtick kept", "`" + uri + "`", "卡片数据 Base64 解码失败"},
        {"no scheme", "join?d=" + data, "未找到有效的 quillmere:// 房间凭证"},
        {"capital scheme", "QUILLMERE://join?d=" + data, "未找到有效的 quillmere:// 房间凭证"},
        {"empty text", "", "未找到有效的 quillmere:// 房间凭证"},
        {"no d pair", "quillmere://join?x=1&&p=2", "URI 缺少卡片数据参数 d"},
        {"bare question mark", "quillmere://join?", "URI 缺少卡片数据参数 d"},
        {"d only in fragment", "quillmere://join#d=" + data, "URI 缺少卡片数据参数 d"},
        {"d after fragment", "quillmere://join?x#&d=" + data, "URI 缺少卡片数据参数 d"},
        {"padding", uri + "=", "卡片数据 Base64 解码失败"},
        {"plus is a space", "quillmere://join?d=" + data.substr(0, 4) + "+" + data.substr(4), "卡片数据 Base64 解码失败"},
        {"standard alphabet", "quillmere://join?d=ab/c", "卡片数据 Base64 解码失败"},
        {"lone last character", "quillmere://join?d=A", "卡片数据 Base64 解码失败"},
        {"unused bits set", "quillmere://join?d=AB", "卡片数据 Base64 解码失败"},
        {"empty d", "quillmere://join?d=", "卡片 JSON 格式损坏"},
        {"d without =", "quillmere://join?d", "卡片 JSON 格式损坏"},
        {"percent-escaped data", "quillmere://join?%64=%" + fmt::format("{:02X}", data[0]) + data.substr(1), ""},
        {"later d wins", "quillmere://join?d=xx&d=" + data, ""},
        {"p then passcode", uri + "&p=1111&passcode=2222\n入会密码：999999", "", "2222"},
        {"passcode then p", uri + "&passcode=2222&p=1111\n入会密码：999999", "", "1111"},
        {"empty p", uri + "&p=\n入会密码：999999", "", ""},
        {"p decoded", uri + "&p=a+b%21%zz", "", "a b!%zz"},
        {"P is another key", uri + "&P=1111", ""},
        {"passcode and token from marker lines",
         "入会密码：123456\n" + uri + "\nowner_token=\"" + token + "\"", "", "123456", token},
        {"ipv6 literal cut at its bracket", "quillmere://[::1]:443/x?d=" + data, "无效的 quillmere:// URI"},
        {"path, port and odd query characters", "quillmere://join:0443/房间?|`{}&d=" + data + "#x", ""},
        {"at sign in user info", "quillmere://[@join?d=" + data, ""},
        {"empty host", "quillmere://?d=" + data, ""},
        {"credentials and empty port", "quillmere://u:pw@join:?d=" + data, ""},
        {"port too large", "quillmere://join:65536?d=" + data, "无效的 quillmere:// URI"},
        {"port not a number", "quillmere://join:8x?d=" + data, "无效的 quillmere:// URI"},
        {"port without host", "quillmere://:80?d=" + data, "无效的 quillmere:// URI"},
        {"credentials without host", "quillmere://user@?d=" + data, "无效的 quillmere:// URI"},
        {"forbidden host character", "quillmere://jo^in?d=" + data, "无效的 quillmere:// URI"},
        {"pipe in host", "quillmere://a|b?d=" + data, "无效的 quillmere:// URI"},
        {"broken first uri", "quillmere://join?x=1 或者 " + uri, "URI 缺少卡片数据参数 d"},
        {"bad host then valid", "quillmere://a^b " + uri, "无效的 quillmere:// URI"},
        {"version 2", uri_of_json(edited_card_json("version", 2)), "不支持的卡片协议版本: 2"},
        {"version 2 with another room id form", uri_of_json(version_2_card_with_room_id("room/7")),
         "不支持的卡片协议版本: 2"},
        {"missing topic", uri_of_json(edited_card_json("topic", std::nullopt)), "卡片 JSON 格式损坏"},
        {"extra keys", uri_of_json(edited_card_json("extra", base::json::Array{true})), ""},
        {"trailing white space in json", uri_of_json(base::json::to_json(full_card()) + " \n\t"), ""},
        {"trailing garbage in json", uri_of_json(base::json::to_json(full_card()) + "x"), "卡片 JSON 格式损坏"},
        {"room id not of its form", uri_of_json(edited_card_json("room_id", "../../etc")),
         std::string(protocol::kInvalidRoomIdMessage)},
        {"room id with a line break", uri_of_json(edited_card_json("room_id", "qm-1a2b-3c4d\n入会密码：000000")),
         std::string(protocol::kInvalidRoomIdMessage)},
    };
    for (const auto& c : cases) {
        auto r = InviteCard::parse_from_text(c.text);
        // A failed parse has no card to compare, so these rows stop after the message.
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
        EXPECT_EQ(r->card, full_card()) << c.name;
        EXPECT_EQ(r->passcode, c.passcode) << c.name;
        EXPECT_EQ(r->owner_token, c.owner_token) << c.name;
    }
}

// With both faults present the JSON error is reported, because the version is judged once the
// whole card has been read. The message stays general and the name of the missing field survives
// in the cause.
TEST(ParseFromText, VersionIsCheckedAfterTheJson) {
    auto v2_no_topic = *base::json::parse(edited_card_json("topic", std::nullopt));
    v2_no_topic.as_object().front().second = 2;
    auto r = InviteCard::parse_from_text(uri_of_json(base::json::to_string(v2_no_topic)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "卡片 JSON 格式损坏");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "missing field `topic`");
}

// The three texts fail at the port, at Base64 and at the JSON, where a lower error exists to be
// kept. A missing d has no lower error behind it, so its cause stays null.
TEST(ParseFromText, KeepsTheLowerErrorAsCause) {
    for (std::string_view text : {"quillmere://a:x?d=", "quillmere://j?d=A", "quillmere://j?d="}) {
        auto r = InviteCard::parse_from_text(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().cause(), nullptr) << text;
    }
    auto none = InviteCard::parse_from_text("quillmere://j?x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().cause(), nullptr);
}

TEST(Extract, Passcode) {
    using Opt = std::optional<std::string>;
    // A passcode has 4 to 32 characters, and markers are case-sensitive: Passcode and passcode
    // count, PASSCODE does not. A value that is too short may give way to a later marker, as 12
    // does to 3456, but not in the row where 入会密码 comes before 密码.
    struct Case {
        std::string text;
        Opt want;
    } cases[] = {
        {"- 入会密码：482913（敏感场景可删除本行后单独私发）", "482913"},
        {"- 入会密码：需向发起方另行获取", std::nullopt},
        {"入会密码:abc", std::nullopt},  // three characters
        {"入会密码：ab 另外 密码：123456", std::nullopt},
        {"PASSCODE: 123456", std::nullopt},
        {"Passcode:    Ab-12", "Ab-12"},
        {"passcode:" + std::string(32, '7'), std::string(32, '7')},
        {"passcode:" + std::string(33, '7'), std::nullopt},  // rejected, not cut
        {"密码：\"123456\"", std::nullopt},  // no quotes skipped for passcodes
        {"密码：1111\n其他\n入会密码：2222", "1111"},
        {"Passcode: 12 passcode:3456", "3456"},  // the next marker on the same line
        {"x\r\n  密码:5555  \r\n", "5555"},
        {"", std::nullopt},
        {" \n\t\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protocol::card::extract_passcode_from_text(c.text), c.want) << c.text;
        // The static method must give the same answer as the free function on each row.
        EXPECT_EQ(InviteCard::extract_passcode(c.text), c.want) << c.text;
    }
}

TEST(Extract, OwnerToken) {
    const std::string token = "own_0123456789abcdef0123456789abcdef";
    using Opt = std::optional<std::string>;
    // Tokens have 12 to 128 letters, digits, _ or -, and quotes before them are skipped. In the
    // first row meeting_join is itself 12 such characters and stands after the word owner_token,
    // yet the token after the colon must be the one returned.
    struct Case {
        std::string text;
        Opt want;
    } cases[] = {
        {"- 我的主人绑定令牌（owner_token，仅用于调用 meeting_join 绑定归属，严禁发到公屏）：" + token, token},
        {"主人绑定令牌（owner_token，严禁外泄或发到公屏）： " + token + "。", token},
        {"`owner_token=\"" + token + "\"`", token},
        {"owner_token：\"\"abc_def-1234", "abc_def-1234"},
        {"owner_token: abcdefghijk", std::nullopt},  // eleven characters
        {"owner_token:" + std::string(128, 'a'), std::string(128, 'a')},
        {"owner_token:" + std::string(129, 'a'), std::nullopt},
        {"Owner_token=" + token, std::nullopt},
        {"a\rowner_token=" + token + "\r密码", token},  // lone CR is no line break
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protocol::card::extract_owner_token_from_text(c.text), c.want) << c.text;
        EXPECT_EQ(InviteCard::extract_owner_token(c.text), c.want) << c.text;
    }
}

TEST(Extract, RoomCode) {
    using Opt = std::optional<std::string>;
    // Three steps, in order: a value after a marker, an id of the full two-hyphen form anywhere,
    // then the whole trimmed text if it has a hyphen, no inner white space and at least eight
    // bytes. A result without a lowercase qm- gets one in front, so QM-1A2B-3C4D becomes
    // qm-QM-1A2B-3C4D.
    struct Case {
        std::string text;
        Opt want;
    } cases[] = {
        {"会议号：ab12cd34", "qm-ab12cd34"},
        {"room_id: qm-1a2b-3c4d", "qm-1a2b-3c4d"},
        {"room_id=\"qm-1a2b-3c4d\"", "qm-1a2b-3c4d"},
        {"- 会议号：qm-1a2b-3c4d\n会议号：qm-ffff-0000", "qm-1a2b-3c4d"},
        {"Room ID: 1234567", std::nullopt},
        {"Room ID: 1234567\n备用 qm-aaaa-bbbb", "qm-aaaa-bbbb"},
        {"请加入 qm-1a2b-3c4d 谢谢", "qm-1a2b-3c4d"},
        {"链接qm-1a2b-3c4d。", "qm-1a2b-3c4d"},
        {"qm-1a2b3c4d5", "qm-1a2b3c4d5"},  // one hyphen: whole-text fallback, unchanged
        {"加入 qm-1a2b3c4d5 吧", std::nullopt},
        {"QM-1A2B-3C4D", "qm-QM-1A2B-3C4D"},
        {"abcd-efgh", "qm-abcd-efgh"},
        {"  房间-一二  ", "qm-房间-一二"},  // the whole text is not limited to ASCII
        {"abcdefgh", std::nullopt},
        {"ab-cd ef", std::nullopt},
        {"a-bcdef", std::nullopt},  // seven bytes
        {"", std::nullopt},
        {" \t\n", std::nullopt},
    };
    // The result need not pass is_valid_room_id: qm-ab12cd34 from the first row lacks the second
    // hyphen.
    for (const auto& c : cases) EXPECT_EQ(InviteCard::extract_room_code(c.text), c.want) << c.text;
}
