// Account commands: sign up, in and out, and keep the saved session in step
// with the HTTP service. No session is kept in memory; every command reads
// the file anew.
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/unicode.hpp"
#include "desktop/commands/command.hpp"
#include "desktop/commands/records.hpp"
#include "desktop/session.hpp"
#include "transport/http.hpp"

namespace quillmere::desktop {

// The success reply of /v1/auth/me and /v1/auth/profile.
struct UserReply {
    AuthUser user;
};

}  // namespace quillmere::desktop

namespace quillmere::base::json {
template <>
struct Record<desktop::UserReply> {
    QM_RECORD(UserReply);
    static constexpr auto fields = std::tuple{field("user", &desktop::UserReply::user)};
};
}  // namespace quillmere::base::json

namespace quillmere::desktop::commands {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kMeTimeout = 6s;
constexpr auto kSignInTimeout = 10s;
constexpr auto kProfileTimeout = 8s;
constexpr std::size_t kMaxDisplayName = 32;

transport::HttpRequest service_request(const CommandContext& c, std::string method, std::string_view path,
                                       std::chrono::milliseconds timeout) {
    transport::HttpRequest r;
    r.method = std::move(method);
    r.url = c.env.settings.api_base_url + std::string(path);
    r.timeout = timeout;
    return r;
}

void add_bearer(transport::HttpRequest& r, const std::string& token) {
    r.headers.emplace_back("authorization", "Bearer " + token);
}

void set_json_body(transport::HttpRequest& r, std::string body) {
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(body);
}

void delete_session_file(const CommandContext& c) {
    std::error_code ec;
    std::filesystem::remove(auth_session_path(c.env.home), ec);
}

// The service's message of an error reply: a string under "error".
std::optional<std::string> service_message(const json::Value& reply) {
    const json::Value* e = reply.is_object() ? reply.find("error") : nullptr;
    if (e && e->is_string()) return e->as_string();
    return std::nullopt;
}

struct ReplyTexts {
    std::string_view no_reply;     // "{}": the client's error
    std::string_view failed;       // failure status without a message
};

// The steps the sign-in, registration and profile requests share: send,
// read the body as JSON of any shape, judge the status, read the record.
template <class T>
asio::awaitable<base::Result<T>> exchange(transport::HttpRequest request, const ReplyTexts& texts) {
    auto res = co_await transport::http_send(std::move(request));
    if (!res) {
        if (res.error().kind == transport::HttpFailure::Kind::ClientNotCreated) co_return std::unexpected(res.error().error);
        co_return base::fail(fmt::format(fmt::runtime(texts.no_reply), res.error().error.message()));
    }
    if (res->body_error) co_return base::fail(fmt::format("解析服务器响应失败: {}", res->body_error->message()));
    auto body = json::parse(res->body);
    if (!body) co_return base::fail(fmt::format("解析服务器响应失败: {}", body.error().message()));
    if (res->status < 200 || res->status > 299) {
        co_return base::fail(service_message(*body).value_or(std::string(texts.failed)));
    }
    auto rec = json::from_value<T>(*body);
    if (!rec) co_return base::fail(rec.error().message());
    co_return std::move(*rec);
}

asio::awaitable<Answer> sign_in(CommandContext& c, std::string_view path, std::string body, const ReplyTexts& texts) {
    auto r = service_request(c, "POST", path, kSignInTimeout);
    set_json_body(r, std::move(body));
    auto session = co_await exchange<AuthSession>(std::move(r), texts);
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (auto s = save_auth_session(c.env.home, *session); !s) co_return std::unexpected(std::move(s.error()));
    co_return json_answer(*session);
}

}  // namespace

asio::awaitable<Answer> get_auth_session(CommandContext& c) {
    if (auto url = c.args.optional_text("signalingUrl"); !url) co_return std::unexpected(std::move(url.error()));
    auto saved = read_saved_auth_session(c.env.home);
    if (!saved) co_return "null";

    auto r = service_request(c, "GET", "/v1/auth/me", kMeTimeout);
    add_bearer(r, saved->token);
    auto res = co_await transport::http_send(std::move(r));
    if (!res) {
        if (res.error().kind == transport::HttpFailure::Kind::ClientNotCreated) co_return std::unexpected(res.error().error);
        co_return json_answer(*saved);  // unreachable service: stay signed in
    }
    if (res->status == 401) {
        delete_session_file(c);
        co_return "null";
    }
    if (res->status >= 200 && res->status <= 299 && !res->body_error) {
        if (auto me = json::from_json<UserReply>(res->body)) {
            AuthSession fresh{saved->token, std::move(me->user)};
            (void)save_auth_session(c.env.home, fresh);
            co_return json_answer(fresh);
        }
    }
    co_return json_answer(*saved);
}

asio::awaitable<Answer> auth_register(CommandContext& c) {
    auto args = c.args.record<AuthRegisterArgs>();
    if (!args) co_return std::unexpected(std::move(args.error()));
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("display_name");
    if (args->display_name) w.string(*args->display_name);
    else w.null();
    w.key("email");
    w.string(args->email);
    w.key("password");
    w.string(args->password);
    w.end_object();
    co_return co_await sign_in(c, "/v1/auth/register", std::move(body), {"连接注册服务失败: {}", "注册失败"});
}

asio::awaitable<Answer> auth_login(CommandContext& c) {
    auto args = c.args.record<AuthLoginArgs>();
    if (!args) co_return std::unexpected(std::move(args.error()));
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("email");
    w.string(args->email);
    w.key("password");
    w.string(args->password);
    w.end_object();
    co_return co_await sign_in(c, "/v1/auth/login", std::move(body), {"连接登录服务失败: {}", "登录失败"});
}

asio::awaitable<Answer> auth_logout(CommandContext& c) {
    // The service is not told; the token is only forgotten here.
    delete_session_file(c);
    co_return "true";
}

asio::awaitable<Answer> auth_update_profile(CommandContext& c) {
    auto name = c.args.text("displayName");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto saved = read_saved_auth_session(c.env.home);
    if (!saved) co_return base::fail("请先登录账号后再修改账号昵称");
    const std::string trimmed(base::trim_white_space(*name));
    const std::size_t len = base::count_code_points(trimmed);
    if (len == 0 || len > kMaxDisplayName) co_return base::fail("昵称长度需在 1~32 个字符之间");

    auto r = service_request(c, "POST", "/v1/auth/profile", kProfileTimeout);
    add_bearer(r, saved->token);
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("display_name");
    w.string(trimmed);
    w.end_object();
    set_json_body(r, std::move(body));
    auto reply = co_await exchange<UserReply>(std::move(r), {"更新账号昵称失败: {}", "修改昵称失败"});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    AuthSession fresh{saved->token, std::move(reply->user)};
    if (auto s = save_auth_session(c.env.home, fresh); !s) co_return std::unexpected(std::move(s.error()));
    co_return json_answer(fresh);
}

}  // namespace quillmere::desktop::commands
