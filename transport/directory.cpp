/*
 * Builds the HTTP requests that register, look up, lock and delete a room, each with its own
 * timeout, and hands them to http_send. The URLs share one base without trailing slashes, and a
 * room named in the path is encoded as a single segment. Registration and look-up turn transport
 * failures and non-2xx answers into errors, while lock and delete wait for the request to end and
 * drop its result. A look-up also normalizes the code first and refuses a locked room.
 */
#include "transport/directory.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "protocol/room_id.hpp"
#include "transport/http.hpp"

namespace quillmere::transport {

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

std::string rooms_url(std::string_view base_url) { return fmt::format("{}/v1/rooms", directory_base(base_url)); }

std::string room_url(std::string_view base_url, std::string_view code) {
    return fmt::format("{}/v1/rooms/{}", directory_base(base_url), encode_path_segment(code));
}

bool has_non_space(std::string_view s) { return !base::trim_white_space(s).empty(); }

}  // namespace

// The result is a view into the argument, so it must not outlive the caller's string. "host//"
// gives "host", and a text of slashes alone gives an empty view.
std::string_view directory_base(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return base_url;
}

std::string normalize_room_code(std::string_view code) {
    std::string out(base::trim_white_space(code));
    // Only ASCII letters change; the bytes of multi-byte characters stay as they are. This runs
    // before the prefix step so that a prefix typed in capitals is seen in lower case.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return protocol::with_room_id_prefix(out);
}

asio::awaitable<base::Status> register_room_with_signaling(std::string base_url, protocol::InviteCard card,
                                                           std::optional<std::string> auth_token,
                                                           AtomicStats& stats) {
    HttpRequest req;
    req.method = "POST";
    req.url = rooms_url(base_url);
    req.timeout = kRegisterTimeout;
    req.headers.emplace_back("content-type", "application/json");
    if (auth_token && has_non_space(*auth_token)) req.headers.emplace_back("authorization", "Bearer " + *auth_token);
    req.body = base::json::to_json(card);
    // Taken now because the request is moved away below; it counts the JSON body only, not the
    // headers.
    const std::size_t sent = req.body->size();

    auto res = co_await http_send(std::move(req));
    if (!res) co_return base::fail("register room card", std::move(res.error().error));
    if (!is_success(res->status)) co_return base::fail("register room card: HTTP " + status_text(res->status));
    stats.add_cloud_signaling(sent);
    co_return base::Status{};
}

asio::awaitable<base::Result<protocol::InviteCard>> fetch_invite_card_by_code(std::string base_url,
                                                                              std::string code) {
    const std::string normalized = normalize_room_code(code);
    HttpRequest req;
    req.url = room_url(base_url, normalized);
    req.timeout = kLookupTimeout;
    // Kept for the error text, since the request is moved into http_send.
    const std::string url = req.url;

    auto res = co_await http_send(std::move(req));
    if (!res) {
        // Passed on without the "cannot connect" wording, because no connection was tried.
        if (res.error().kind == HttpFailure::Kind::ClientNotCreated) co_return std::unexpected(res.error().error);
        co_return base::fail(fmt::format("查询会议号失败（无法连接 {}）", url), std::move(res.error().error));
    }
    // Tested before the general status check so that an unknown room gets its own NotFound kind.
    if (res->status == 404) {
        co_return base::fail(base::ErrorKind::NotFound, fmt::format("未找到会议号 {}（可能已过期或已散会）", normalized));
    }
    if (!is_success(res->status)) co_return base::fail(fmt::format("查询会议号失败: HTTP {}", status_text(res->status)));

    constexpr std::string_view kBadRecord = "解析信令服务器房间数据失败";
    // Looked at only after the status, so a 404 whose body could not be read still reports
    // NotFound.
    if (res->body_error) co_return base::fail(std::string(kBadRecord), std::move(*res->body_error));
    auto rec = base::json::from_json<RoomRec>(res->body);
    if (!rec) co_return base::with_context(std::move(rec), kBadRecord);
    if (rec->locked) co_return base::fail(fmt::format("会议 {} 已满员或被房主锁门", normalized));
    co_return std::move(rec->card);
}

asio::awaitable<void> lock_room_on_signaling(std::string base_url, std::string room_id) {
    HttpRequest req;
    req.method = "POST";
    req.url = room_url(base_url, room_id) + "/lock";
    req.timeout = kLockTimeout;
    co_await http_send(std::move(req));
}

asio::awaitable<void> delete_room_on_signaling(std::string base_url, std::string room_id) {
    HttpRequest req;
    req.method = "DELETE";
    req.url = room_url(base_url, room_id);
    req.timeout = kDeleteTimeout;
    co_await http_send(std::move(req));
}

}  // namespace quillmere::transport
