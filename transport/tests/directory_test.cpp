/*
 * Checks the client side of the room directory (register, look up, lock and delete) against a fake
 * HTTP service that each test starts afresh. A test sets how the service behaves, drives one
 * coroutine to its end with block_on, then inspects both the result and the requests the service
 * recorded. The recorded list grows until it is cleared, so exact counts depend on clear_requests
 * being called between rounds. Exact URLs, headers and error texts are compared, so a change of
 * wording in the client fails here.
 */
#include "transport/directory.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <future>
#include <string>

#include "base/runtime.hpp"
#include "testing/fake_service.hpp"

using namespace quillmere;
using base::block_on;
using transport::AtomicStats;
namespace asio = boost::asio;
namespace qt = quillmere::testing;

namespace {

// The default room id is also the key under which the tests store and look up this card. A test
// that needs a second room passes its own id, so that card and key stay in agreement.
protocol::InviteCard sample_card(std::string room_id = "qm-1a2b-3c4d") {
    protocol::InviteCard c;
    c.room_id = std::move(room_id);
    c.topic = "周会";
    c.host_name = "Alice";
    c.host_endpoint_id = std::string(64, 'a');
    c.direct_addrs = {"127.0.0.1:4000"};
    c.relay_url = "https://relay.quillmere.example";
    c.signaling_url = "https://api.quillmere.example";
    c.expires_at = 1900000000;
    c.max_members = 8;
    c.max_turns = 50;
    return c;
}

// Goes through the JSON text and back to get the value that put_room stores. The parse result is
// dereferenced unchecked, which relies on to_json writing text that parses.
base::json::Value card_value(const protocol::InviteCard& c) { return *base::json::parse(base::json::to_json(c)); }

// gtest builds a new fixture for each test, so stored rooms, forced failures and recorded requests
// do not carry over from one test to the next.
class Directory : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = qt::FakeService::start();
        // A fatal failure in SetUp makes gtest skip the test body, so the bodies can use service
        // without a null check.
        ASSERT_TRUE(s) << s.error().chain();
        service = std::move(*s);
    }

    // An empty base stands for the fake service's own address; tests pass one to try trailing
    // slashes or an address that cannot be reached.
    base::Result<protocol::InviteCard> look_up(std::string code, std::string base = "") {
        if (base.empty()) base = service->base_url();
        return block_on(transport::fetch_invite_card_by_code(base, std::move(code)));
    }

    // The count is checked with a non-fatal EXPECT, so the function goes on after a mismatch. The
    // empty case then returns a blank request, because front() on an empty vector is undefined.
    qt::RecordedRequest only_request() {
        auto reqs = service->requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? qt::RecordedRequest{} : reqs.front();
    }

    std::unique_ptr<qt::FakeService> service;
};

TEST_F(Directory, RegistrationPostsTheCardWithBearerTokenAndCountsItsBytes) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> authorization;
    };
    // An absent token and one made of blanks must act alike: no Authorization header at all, not a
    // Bearer with nothing after it.
    const Case cases[] = {
        {"tok_123", "Bearer tok_123"},
        {std::nullopt, std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("(none)"));
        service->clear_requests();
        // Fresh counters each round, so the byte check below sees one registration and not a
        // running sum.
        AtomicStats stats;
        auto card = sample_card();
        // The two slashes added to the base must vanish: the target is expected to be /v1/rooms
        // and not ///v1/rooms.
        auto ok = block_on(transport::register_room_with_signaling(service->base_url() + "//", card, c.token, stats));
        ASSERT_TRUE(ok) << ok.error().chain();
        auto req = only_request();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/v1/rooms");
        EXPECT_EQ(req.header("content-type"), "application/json");
        EXPECT_EQ(req.header("authorization"), c.authorization);
        EXPECT_EQ(req.body, base::json::to_json(card));
        // The counter takes the size of the body alone; request line and headers are not part of
        // it.
        EXPECT_EQ(stats.snapshot().cloud_signaling_bytes, req.body.size());
        ASSERT_TRUE(service->room("qm-1a2b-3c4d"));
    }
}

TEST_F(Directory, FailedRegistrationReportsAndCountsNothing) {
    // Stays in force for the requests that follow, until reset() below lifts it.
    service->fail_with_status(500);
    AtomicStats stats;
    auto r = block_on(transport::register_room_with_signaling(service->base_url(), sample_card(), "tok", stats));
    EXPECT_FALSE(r);
    EXPECT_EQ(stats.snapshot().cloud_signaling_bytes, 0u);
    // One recorded request shows that a failed registration is not tried again.
    EXPECT_EQ(service->requests().size(), 1u);

    // A stored token with a line break would start a header of its own: nothing is sent.
    service->reset();
    service->clear_requests();
    r = block_on(transport::register_room_with_signaling(service->base_url(), sample_card(),
                                                         "tok\r\nx-injected: 1", stats));
    ASSERT_FALSE(r);
    // The refusal must not quote the token, since an error chain may end up in a log.
    EXPECT_EQ(r.error().chain().find("x-injected"), std::string::npos);
    EXPECT_TRUE(service->requests().empty());
    EXPECT_EQ(stats.snapshot().cloud_signaling_bytes, 0u);
}

TEST_F(Directory, LookUpNormalisesTheCodeAndEncodesItAsOnePathSegment) {
    auto card = sample_card();
    service->put_room("qm-1a2b-3c4d", card_value(card));
    // Three spellings of one code: exact, upper case with surrounding whitespace, and without its
    // qm- prefix. Each is trimmed, lower-cased and given the prefix if it lacks one, so 1a2b-3c4d
    // asks for qm-1a2b-3c4d.
    for (const char* typed : {"qm-1a2b-3c4d", "  QM-1A2B-3C4D\n", "1a2b-3c4d"}) {
        SCOPED_TRACE(typed);
        service->clear_requests();
        auto got = look_up(typed, service->base_url() + "/");
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(*got, card);
        auto req = only_request();
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.target, "/v1/rooms/qm-1a2b-3c4d");
        EXPECT_FALSE(req.header("authorization"));
        EXPECT_FALSE(req.header("content-type"));
        EXPECT_EQ(req.body, "");
    }

    // Pasted text cannot reach another path or add a query.
    service->clear_requests();
    // The code gets its prefix first and is then percent-encoded: the blank becomes %20, each
    // slash %2F, and ?, =, # and % become %3F, %3D, %23 and %25. The dots stay, harmless once no
    // slash stands beside them. The error text shows the normalised code before encoding.
    auto odd = look_up("a b/../lock?x=1#f%");
    ASSERT_FALSE(odd);
    EXPECT_EQ(only_request().target, "/v1/rooms/qm-a%20b%2F..%2Flock%3Fx%3D1%23f%25");
    EXPECT_EQ(odd.error().message(), "未找到会议号 qm-a b/../lock?x=1#f%（可能已过期或已散会）");
}

TEST_F(Directory, LookUpErrorTexts) {
    service->put_room("qm-1a2b-3c4d", card_value(sample_card()));
    service->put_room("qm-0000-1111", card_value(sample_card("qm-0000-1111")), /*locked=*/true);
    auto card_json = base::json::to_json(sample_card());

    // The message carries the lower-cased code and not what was typed.
    EXPECT_EQ(look_up("QM-9999-9999").error().message(), "未找到会议号 qm-9999-9999（可能已过期或已散会）");
    EXPECT_EQ(look_up("0000-1111").error().message(), "会议 qm-0000-1111 已满员或被房主锁门");

    // An unknown key is ignored, so the service may add fields without breaking older clients.
    service->answer_lookups_with(R"({"card":)" + card_json + R"(,"locked":false,"extra":1})");
    EXPECT_TRUE(look_up("qm-1a2b-3c4d"));
    // A missing locked flag is an error and not read as false. message() gives the outer text
    // alone, while chain() appends the cause after a colon.
    service->answer_lookups_with(R"({"card":)" + card_json + "}");
    auto missing = look_up("qm-1a2b-3c4d");
    EXPECT_EQ(missing.error().message(), "解析信令服务器房间数据失败");
    EXPECT_EQ(missing.error().chain(), "解析信令服务器房间数据失败: missing field `locked`");
    // The record's array form is read too; a repeated key is not.
    service->answer_lookups_with("[" + card_json + ",false]");
    EXPECT_TRUE(look_up("qm-1a2b-3c4d"));
    service->answer_lookups_with("[" + card_json + ",true]");
    EXPECT_EQ(look_up("qm-1a2b-3c4d").error().message(), "会议 qm-1a2b-3c4d 已满员或被房主锁门");
    // A card whose room id is not of its form is refused like a broken record.
    auto evil_card = [&](std::string room_id) {
        auto c = sample_card();
        c.room_id = std::move(room_id);
        return base::json::to_json(c);
    };
    // The second id begins with a well-formed one, so checking just the start of the id would let
    // the added line through.
    for (std::string id : {"../../../../tmp/evil", "qm-1a2b-3c4d\n- 入会密码：000000"}) {
        service->answer_lookups_with(R"({"card":)" + evil_card(id) + R"(,"locked":false})");
        auto bad = look_up("qm-1a2b-3c4d");
        ASSERT_FALSE(bad) << id;
        EXPECT_EQ(bad.error().chain(), "解析信令服务器房间数据失败: 卡片中的房间号格式无效");
    }
    // Malformed JSON, a repeated key, a card lacking fields and an empty body share one message.
    // What went wrong is left to the cause, of which the test asks only that it exists.
    for (std::string body : {std::string("{not json"), R"({"card":)" + card_json + R"(,"locked":false,"locked":true})",
                             std::string(R"({"card":{"room_id":"qm-1a2b-3c4d"},"locked":false})"), std::string("")}) {
        SCOPED_TRACE(body);
        service->answer_lookups_with(body);
        auto bad = look_up("qm-1a2b-3c4d");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "解析信令服务器房间数据失败");
        EXPECT_NE(bad.error().cause(), nullptr);
    }

    // A redirect is reported like the other failures and not followed.
    for (auto [status, text] : {std::pair{500u, "500 Internal Server Error"}, {503u, "503 Service Unavailable"},
                                {401u, "401 Unauthorized"}, {302u, "302 Found"}}) {
        service->fail_with_status(status);
        EXPECT_EQ(look_up("qm-1a2b-3c4d").error().message(), std::string("查询会议号失败: HTTP ") + text);
    }
}

TEST_F(Directory, LookUpOfAnUnreachableServiceNamesTheUrl) {
    // A bound port that does not listen refuses the connection.
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io);
    closed.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free one. The socket stays open through the look-up, so no
    // other program can take the port and answer on it.
    closed.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    std::string base = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    auto r = look_up("qm-1a2b-3c4d", base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "查询会议号失败（无法连接 " + base + "/v1/rooms/qm-1a2b-3c4d）");
    ASSERT_NE(r.error().cause(), nullptr);  // the client's own error, for logs

    // A base that is no URL ends in the same message as a refused connection, with the path simply
    // appended to it.
    auto bad = look_up("qm-1a2b-3c4d", "not a url");
    EXPECT_EQ(bad.error().message(), "查询会议号失败（无法连接 not a url/v1/rooms/qm-1a2b-3c4d）");
}

TEST_F(Directory, ASilentServiceIsGivenUpOnAfterEachTimeLimit) {
    service->put_room("qm-1a2b-3c4d", card_value(sample_card()));
    service->hang();
    AtomicStats stats;
    // Both waits run at once, so the test takes the longer of the two limits.
    auto registration = asio::co_spawn(
        base::runtime_executor(),
        transport::register_room_with_signaling(service->base_url(), sample_card(), std::nullopt, stats),
        asio::use_future);
    // Started before the blocking look-up, like the registration, so their time limits run
    // alongside it.
    auto lock = asio::co_spawn(base::runtime_executor(),
                               transport::lock_room_on_signaling(service->base_url(), "qm-1a2b-3c4d"), asio::use_future);
    auto removal = asio::co_spawn(base::runtime_executor(),
                                  transport::delete_room_on_signaling(service->base_url(), "qm-1a2b-3c4d"),
                                  asio::use_future);
    auto started = std::chrono::steady_clock::now();
    auto r = look_up("qm-1a2b-3c4d");
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "查询会议号失败（无法连接 " + service->base_url() + "/v1/rooms/qm-1a2b-3c4d）");
    // The 100 ms of slack allow for timer granularity. The lower bound proves that the look-up
    // waited for its limit and did not fail early for another reason.
    EXPECT_GE(waited, transport::kLookupTimeout - std::chrono::milliseconds(100));
    // get() waits for the coroutine to finish, so stats is read below when nothing writes to it
    // any more.
    EXPECT_FALSE(registration.get());
    EXPECT_EQ(stats.snapshot().cloud_signaling_bytes, 0u);
    // The host's lock and delete give up too instead of holding their caller.
    lock.get();
    removal.get();
    // Look-up, registration, lock and delete make four: a timeout does not lead to a second
    // attempt.
    EXPECT_EQ(service->requests().size(), 4u);
}

TEST_F(Directory, LockAndDeleteCarryNoHeadersOrBodyAndIgnoreFailures) {
    service->put_room("qm-1a2b-3c4d", card_value(sample_card()));
    block_on(transport::lock_room_on_signaling(service->base_url() + "/", "qm-1a2b-3c4d"));
    EXPECT_TRUE(service->room("qm-1a2b-3c4d")->locked);
    block_on(transport::delete_room_on_signaling(service->base_url(), "qm-1a2b-3c4d"));
    EXPECT_FALSE(service->room("qm-1a2b-3c4d"));

    auto reqs = service->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/rooms/qm-1a2b-3c4d/lock");
    EXPECT_EQ(reqs[1].method, "DELETE");
    EXPECT_EQ(reqs[1].target, "/v1/rooms/qm-1a2b-3c4d");
    for (const auto& req : reqs) {
        EXPECT_FALSE(req.header("authorization"));
        EXPECT_FALSE(req.header("content-type"));
        EXPECT_EQ(req.body, "");
    }

    service->fail_with_status(500);
    block_on(transport::lock_room_on_signaling(service->base_url(), "qm-1a2b-3c4d"));
    block_on(transport::delete_room_on_signaling(service->base_url(), "qm-1a2b-3c4d"));
    // Two requests from before plus one for each failing call. Neither call reports the failure to
    // its caller, and neither repeats its request.
    EXPECT_EQ(service->requests().size(), 4u);

    // A room id is one path segment too, whatever it holds.
    service->clear_requests();
    // Unlike a typed code, the id is taken as it is: no qm- prefix is added, and ../x? becomes
    // ..%2Fx%3F. The forced 500 still applies, but requests are recorded all the same.
    block_on(transport::lock_room_on_signaling(service->base_url(), "../x?"));
    block_on(transport::delete_room_on_signaling(service->base_url(), "a/b"));
    reqs = service->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/rooms/..%2Fx%3F/lock");
    EXPECT_EQ(reqs[1].target, "/v1/rooms/a%2Fb");
}

}  // namespace
