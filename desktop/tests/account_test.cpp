// The account commands against the fake service over HTTPS (its certificate
// from the test CA), and the session file they keep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop/session.hpp"
#include "desktop/tests/https_service.hpp"

namespace quillmere::desktop {
namespace {

using testing::Harness;
namespace json = base::json;

// Gives the tests the session file's raw text, so that they can compare layout and key order and
// not only parsed values. A missing file reads as an empty text, which is why file_exists asks
// separately.
class Account : public testing::WithHttpsService {
protected:
    std::string file_text() const {
        std::ifstream in(auth_session_path(h.home()));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool file_exists() const { return std::filesystem::exists(auth_session_path(h.home())); }
};

// Takes one account through its whole life. The steps depend on their order: each works on the
// session file that the step before it left behind.
TEST_F(Account, SignInRefreshRenameSignOut) {
    service->add_account("ada@example.com", "pw 1", "Ada");
    // The arguments carry a signaling_url too, yet the request still reaches the test service, and
    // the body checked below holds only the email and the password.
    auto login = h.call("auth_login", R"({"args":{"email":"ada@example.com","password":"pw 1","signaling_url":"x"}})");
    ASSERT_TRUE(login.ok) << login.text;
    auto session = json::from_json<AuthSession>(login.text);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user.display_name, "Ada");
    // Alphabetical keys, the texts unchanged.
    auto reqs = service->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/auth/login");
    EXPECT_EQ(reqs[0].body, R"({"email":"ada@example.com","password":"pw 1"})");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    // Signing in has no token yet, so the header must be absent and not merely empty.
    EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);

    // The file: pretty, no final line break, owner only.
    EXPECT_EQ(file_text(), fmt::format("{{\n  \"token\": \"{}\",\n  \"user\": {{\n    \"id\": \"{}\",\n    \"email\": "
                                       "\"ada@example.com\",\n    \"display_name\": \"Ada\"\n  }}\n}}",
                                       session->token, session->user.id));
    // st_mode also holds the file type; the mask 0777 leaves only the permission bits to compare.
    struct stat st{};
    ASSERT_EQ(::stat(auth_session_path(h.home()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(auth_session_path(h.home()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The check sends the token and keeps it, with the service's user.
    auto check = h.call("get_auth_session", R"({"signalingUrl":null})");
    // The service's user has not changed since sign-in, so the check must answer with the same
    // text, byte for byte.
    EXPECT_EQ(check.text, login.text);
    EXPECT_EQ(service->requests().back().header("authorization"), "Bearer " + session->token);

    // The name has two spaces on each side; the request body below shows that it is trimmed before
    // it is sent.
    auto renamed = h.call("auth_update_profile", R"({"displayName":"  艾达  "})");
    ASSERT_TRUE(renamed.ok) << renamed.text;
    EXPECT_EQ(service->requests().back().body, R"({"display_name":"艾达"})");
    auto now = json::from_json<AuthSession>(renamed.text);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->token, session->token);
    EXPECT_EQ(now->user.display_name, "艾达");
    // The answer and the file must agree, or the next command would work with an older name than
    // the page shows.
    EXPECT_EQ(read_saved_auth_session(h.home()), now);

    EXPECT_EQ(h.call("auth_logout").text, "true");
    EXPECT_FALSE(file_exists());
    // Signing out twice is no error: with the file already gone the answer is still "true".
    EXPECT_EQ(h.call("auth_logout").text, "true");
    EXPECT_EQ(h.call("get_auth_session").text, "null");
}

// A nickname that is null and one that is empty are different things to the service, so the
// command must pass each on as it came.
TEST_F(Account, RegisterSendsTheNicknameOrNull) {
    // The array form gives the fields by position: the email is second, the password third and the
    // nickname last.
    auto a = h.call("auth_register", R"({"args":["", "new@example.com", "pw", null]})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(service->requests().back().body, R"({"display_name":null,"email":"new@example.com","password":"pw"})");
    h.call("auth_register", R"({"args":{"email":"two@example.com","password":"pw","display_name":""}})");
    EXPECT_EQ(service->requests().back().body, R"({"display_name":"","email":"two@example.com","password":"pw"})");
    // The same email a second time. The nickname is left out altogether here, which the record
    // allows, so the refusal is about the email and not about a missing field.
    auto dup = h.call("auth_register", R"({"args":{"email":"two@example.com","password":"pw"}})");
    EXPECT_EQ(dup.text, "该邮箱已注册");
}

// The session check deletes the file only when the token itself is refused. With any other failure
// tried here it answers with the saved session, so that a passing fault does not sign the user
// out.
TEST_F(Account, ARefusedTokenSignsOutOtherFailuresDoNot) {
    const std::string token = service->add_account("ada@example.com", "pw", "Ada");
    // The saved name is "Old" while the service knows "Ada", so a refresh that took place by
    // mistake would show in the comparisons.
    AuthSession saved{token, {"u-1", "ada@example.com", "Old"}};
    ASSERT_TRUE(save_auth_session(h.home(), saved));
    const std::string saved_json = json::to_json(saved);

    for (unsigned status : {403u, 500u}) {
        service->set_reply("GET", "/v1/auth/me", status, R"({"error":"x"})");
        EXPECT_EQ(h.call("get_auth_session").text, saved_json);
    }
    // Status 200, but the user lacks its email and display name: an incomplete user must not
    // replace the saved one.
    service->set_reply("GET", "/v1/auth/me", 200, R"({"user":{"id":"u-1"}})");
    EXPECT_EQ(h.call("get_auth_session").text, saved_json);
    EXPECT_EQ(read_saved_auth_session(h.home()), saved);

    service->reset();
    // The order of the next two commands matters. The session check deletes the file, and a rename
    // after that would be told to sign in first instead of meeting the refused token.
    service->revoke_tokens();
    // A refusal of the profile change keeps the file.
    EXPECT_EQ(h.call("auth_update_profile", R"({"displayName":"New"})").text, "登录已失效，请重新登录");
    EXPECT_TRUE(file_exists());
    EXPECT_EQ(h.call("get_auth_session").text, "null");
    EXPECT_FALSE(file_exists());
}

// The same dead address gives two kinds of result: the session check falls back on the file, while
// the commands that must reach the service fail, each with its own opening text.
TEST_F(Account, UnreachableServiceKeepsTheSession) {
    AuthSession saved{"tok", {"u-1", "a@b", "A"}};
    ASSERT_TRUE(save_auth_session(h.home(), saved));
    // A loopback port where no server is expected, so that the request fails before any reply. It
    // is set after the session is saved, since saving needs no service.
    h.env().settings.api_base_url = "https://127.0.0.1:9";
    EXPECT_EQ(h.call("get_auth_session").text, json::to_json(saved));
    auto login = h.call("auth_login", R"({"args":{"email":"a","password":"b"}})");
    // Only the start is compared, because the rest is the wording of the connection error.
    EXPECT_TRUE(login.text.starts_with("连接登录服务失败: ")) << login.text;
    EXPECT_TRUE(h.call("auth_register", R"({"args":{"email":"a","password":"b"}})").text.starts_with("连接注册服务失败: "));
    EXPECT_TRUE(h.call("auth_update_profile", R"({"displayName":"n"})").text.starts_with("更新账号昵称失败: "));
}

TEST_F(Account, ASavedTokenThatCannotBeSentIsNoReply) {
    // A line break would start a header of its own: the request is not sent.
    AuthSession saved{"tok\r\nx-injected: 1", {"u-1", "a@b", "A"}};
    ASSERT_TRUE(save_auth_session(h.home(), saved));
    // The check treats the unsendable token like a service that gave no reply and answers from the
    // file; the rename below reports the cause.
    EXPECT_EQ(h.call("get_auth_session").text, json::to_json(saved));
    EXPECT_EQ(h.call("auth_update_profile", R"({"displayName":"n"})").text,
              "更新账号昵称失败: invalid HTTP header: authorization");
    // An empty list proves that the token was refused before a request left, not by the service.
    EXPECT_TRUE(service->requests().empty());
    EXPECT_EQ(read_saved_auth_session(h.home()), saved);
}

// The cap applies to each command that reads a reply, but what the page sees differs: some name
// the size, the session check hides it and join_room has one fixed text.
TEST_F(Account, RepliesPastOneMebibyteFailWithTheirCommandsTexts) {
    // Valid JSON of each reply's own shape, padded to just past the cap.
    auto padded = [](std::string head, std::size_t total) {
        // head is a JSON object without its closing brace and must be shorter than total. The 2
        // keeps room for the last quote and brace. With head {"a":1 (6 bytes) and total 20, the
        // pad key adds 8, then 20 - 14 - 2 = 4 letters and 2 closing characters make exactly 20.
        head += R"(,"pad":")";
        head += std::string(total - head.size() - 2, 'x');
        return head + "\"}";
    };
    const std::size_t over = transport::kMaxReplyBytes + 1;
    const std::string user = R"("user":{"id":"1","email":"a@b","display_name":"A"})";
    const std::string too_large = "reply larger than 1048576 bytes";

    // A reply of exactly the cap is still read. This sign-in also saves the session with user "A",
    // which the rename and the session check below need.
    service->set_reply("POST", "/v1/auth/login", 200, padded(R"({"token":"t",)" + user, transport::kMaxReplyBytes));
    ASSERT_TRUE(h.call("auth_login", R"({"args":{"email":"a","password":"b"}})").ok);  // at the cap: read
    service->set_reply("POST", "/v1/auth/login", 200, padded(R"({"token":"t",)" + user, over));
    EXPECT_EQ(h.call("auth_login", R"({"args":{"email":"a","password":"b"}})").text, "解析服务器响应失败: " + too_large);
    service->set_reply("POST", "/v1/auth/profile", 200, padded("{" + user, over));
    EXPECT_EQ(h.call("auth_update_profile", R"({"displayName":"n"})").text, "解析服务器响应失败: " + too_large);
    // The oversized reply names the user "B"; "A" in the answer shows that it was dropped whole
    // and the saved user kept.
    service->set_reply("GET", "/v1/auth/me", 200, padded(R"({"user":{"id":"1","email":"a@b","display_name":"B"})", over));
    EXPECT_EQ(json::from_json<AuthSession>(h.call("get_auth_session").text)->user.display_name, "A");
    service->set_reply("GET", "/v1/client/version", 200, padded(R"({"latest_version":"9.0.0")", over));
    EXPECT_EQ(h.call("check_app_update").text, too_large);
    service->answer_lookups_with(padded(R"({"locked":false)", over));
    service->put_room("qm-abcd-ef01", json::Value(json::Object{}));
    EXPECT_EQ(h.call("join_room", R"({"args":{"card":"qm-abcd-ef01","member_name":"G"}})").text,
              "解析信令服务器房间数据失败");
}

// An "error" string in a refusal reaches the page as it is, even when empty. If it is missing or
// not a string, the command's own text stands in. A 200 with a bad record gives the record
// reader's text.
TEST_F(Account, ErrorReplies) {
    struct Case {
        unsigned status;
        std::string body;
        std::string content_type;
        std::string expected;
    };
    const Case cases[] = {
        {400, R"({"error":"邮箱格式不对"})", "application/json", "邮箱格式不对"},
        {400, R"({"error":""})", "application/json", ""},
        {400, R"({"error":5})", "application/json", "登录失败"},
        {400, R"({"message":"x"})", "application/json", "登录失败"},
        {400, R"({})", "application/json", "登录失败"},
        {200, R"({"user":{"id":"1","email":"e","display_name":"d"}})", "application/json", "missing field `token`"},
        {200, R"({"token":"t","token":"u","user":{"id":"1","email":"e","display_name":"d"}})", "application/json",
         "duplicate field `token`"},
    };
    for (const auto& c : cases) {
        service->set_reply("POST", "/v1/auth/login", c.status, c.body, c.content_type);
        auto a = h.call("auth_login", R"({"args":{"email":"a","password":"b"}})");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.expected) << c.body;
    }
    // A body that is not JSON fails while it is parsed, so status 200 and 502 end in the same
    // text.
    for (unsigned status : {200u, 502u}) {
        service->set_reply("POST", "/v1/auth/login", status, "<html>busy</html>", "text/html");
        EXPECT_TRUE(h.call("auth_login", R"({"args":{"email":"a","password":"b"}})").text.starts_with("解析服务器响应失败: "));
    }
    // None of the failed sign-ins above may leave a session behind.
    EXPECT_FALSE(file_exists());

    // A rename needs a saved session; without one it would stop before sending anything.
    ASSERT_TRUE(save_auth_session(h.home(), AuthSession{"tok", {"1", "e", "d"}}));
    service->set_reply("POST", "/v1/auth/profile", 500, R"({"nope":1})");
    EXPECT_EQ(h.call("auth_update_profile", R"({"displayName":"n"})").text, "修改昵称失败");
    service->set_reply("POST", "/v1/auth/profile", 200, R"({"user":5})");
    EXPECT_EQ(h.call("auth_update_profile", R"({"displayName":"n"})").text,
              "invalid type: integer `5`, expected struct AuthUser");
}

TEST_F(Account, NicknameRules) {
    // Without a session the request to sign in comes first, even for an empty name that the length
    // rule would refuse as well.
    EXPECT_EQ(h.call("auth_update_profile", R"({"displayName":""})").text, "请先登录账号后再修改账号昵称");
    const std::string token = service->add_account("a@b", "pw", "A");
    ASSERT_TRUE(save_auth_session(h.home(), AuthSession{token, {"1", "a@b", "A"}}));
    std::string cjk32;
    // 32 characters, but 96 bytes in UTF-8: the limit counts characters and not bytes.
    for (int i = 0; i < 32; ++i) cjk32 += "字";
    EXPECT_TRUE(h.call("auth_update_profile", json::to_string(json::Value(json::Object{{"displayName", cjk32}}))).ok);
    // 33 characters are one too many; three spaces and the wide space U+3000 both trim to nothing,
    // so their length is 0.
    for (std::string bad : {cjk32 + "字", std::string("   "), std::string("\u3000")}) {
        EXPECT_EQ(h.call("auth_update_profile", json::to_string(json::Value(json::Object{{"displayName", bad}}))).text,
                  "昵称长度需在 1~32 个字符之间");
    }
}

// The service accepts the sign-in and only the save fails. The command must then fail as a whole,
// or the page would show an account that the next read does not find.
TEST_F(Account, SaveFailuresReachThePage) {
    service->add_account("a@b", "pw", "A");
    // ".quillmere" taken by a file: the folder cannot be made.
    std::ofstream(h.home() / ".quillmere") << "x";
    auto a = h.call("auth_login", R"({"args":{"email":"a@b","password":"pw"}})");
    EXPECT_TRUE(a.text.starts_with("创建配置目录失败: ")) << a.text;
}

TEST(SessionFile, ReadsOnlyOneWholeSession) {
    testing::TempHome home;
    auto write = [&](const std::string& text) {
        std::filesystem::create_directories(home.path() / ".quillmere");
        std::ofstream(auth_session_path(home.path())) << text;
    };
    // The user object is left open on purpose, so that each case can add a field to it or close
    // it.
    const std::string user = R"("user":{"id":"1","email":"e","display_name":"d")";
    // Unknown fields are passed over at both levels, "x" in the user and "more" beside it.
    write(R"({"token":"t",)" + user + R"(,"x":1},"more":[]})");
    EXPECT_EQ(read_saved_auth_session(home.path()), (AuthSession{"t", {"1", "e", "d"}}));
    // In order: a missing field, a null where a string belongs, text after the object, bytes that
    // are not UTF-8, and a key given twice, refused even though both values are equal.
    const std::string bads[] = {R"({"token":"t","user":{"id":"1","email":"e"}})",
                                R"({"token":"t","user":{"id":"1","email":"e","display_name":null}})",
                                "{\"token\":\"t\"," + user + "}} x", std::string("\xff\xfe"),
                                "{\"token\":\"t\",\"token\":\"t\"," + user + "}}"};
    for (const std::string& bad : bads) {
        // Opening the stream truncates the file, so each case starts without the text of the one
        // before.
        write(bad);
        EXPECT_EQ(read_saved_auth_session(home.path()), std::nullopt) << bad;
    }
    // A save narrows a file that was readable by others.
    ::chmod(auth_session_path(home.path()).c_str(), 0644);
    ASSERT_TRUE(save_auth_session(home.path(), AuthSession{"t", {"1", "e", "d"}}));
    struct stat st{};
    ASSERT_EQ(::stat(auth_session_path(home.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The home folder is joined as given; a relative one stays relative.
    EXPECT_EQ(auth_session_path("."), std::filesystem::path("./.quillmere/auth_session.json"));
}

}  // namespace
}  // namespace quillmere::desktop
