/*
 * Sends requests through http_send to fake services and checks certificate verification, redirect
 * limits and body delivery. Small helpers start a service and turn a URL into a blocking request.
 * The extra CA file is set through a free function and outlives a request, so the tests that
 * change it set it again at their end. A result without a value means no usable reply came, while
 * a transfer cut off after the status still has a value, with body_error set.
 */
#include "transport/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/runtime.hpp"
#include "testing/fake_service.hpp"
#include "testing/test_ca.hpp"

using namespace quillmere;
using base::block_on;
using transport::HttpFailure;
using transport::HttpRequest;
namespace qt = quillmere::testing;

namespace {

std::unique_ptr<qt::FakeService> start(bool tls) {
    auto s = qt::FakeService::start({.tls = tls});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a pointer.
    EXPECT_TRUE(s) << s.error().chain();
    return s ? std::move(*s) : nullptr;
}

transport::HttpResult get(std::string url, unsigned redirects = 0, bool https_only = false) {
    HttpRequest req;
    req.url = std::move(url);
    // With the default of 0 a redirect is not followed and its own 3xx status is the result.
    req.max_redirects = redirects;
    req.https_only = https_only;
    req.timeout = std::chrono::seconds(5);
    return block_on(transport::http_send(std::move(req)));
}

}  // namespace

TEST(HttpClient, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
    auto service = start(true);
    const std::string url = service->base_url() + "/v1/client/version";

    transport::set_extra_ca_file("");
    auto untrusted = get(url);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, HttpFailure::Kind::NoReply);

    // The same URL is asked again, so the CA file is the only difference, and it must take effect
    // for the next request.
    transport::set_extra_ca_file(qt::test_pki().ca_file);
    auto trusted = get(url);
    ASSERT_TRUE(trusted) << trusted.error().error.message();
    EXPECT_EQ(trusted->status, 200u);
    EXPECT_EQ(trusted->body, qt::kDefaultVersionBody);

    // The certificate names 127.0.0.1, not this host name.
    auto renamed = get("https://127.0.0.2:" + std::to_string(service->port()) + "/v1/client/version");
    EXPECT_FALSE(renamed);
    transport::set_extra_ca_file("");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedUpToTheLimitAndHttpsOnlyHolds) {
    auto secure = start(true);
    auto plain = start(false);
    transport::set_extra_ca_file(qt::test_pki().ca_file);
    // A chain /r1 -> /r2 -> ... -> /r6 -> the version.
    for (int i = 1; i <= 6; ++i) {
        // /r6 leads to the version, so starting at /rN takes 7 - N redirects: five from /r2, six
        // from /r1.
        std::string next = i == 6 ? "/v1/client/version" : "/r" + std::to_string(i + 1);
        secure->add_redirect("/r" + std::to_string(i), secure->base_url() + next);
    }
    secure->add_redirect("/to-plain", plain->base_url() + "/v1/client/version");

    auto unfollowed = get(secure->base_url() + "/r6");
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status, 302u);

    auto five = get(secure->base_url() + "/r2", 5, true);
    ASSERT_TRUE(five) << five.error().error.message();
    EXPECT_EQ(five->status, 200u);

    // One redirect over the limit of 5 is an error, not the last 302 handed back.
    auto six = get(secure->base_url() + "/r1", 5, true);
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error().kind, HttpFailure::Kind::NoReply);

    // One redirect is well within the limit, so only the https_only check on the redirect's target
    // can refuse this.
    auto downgraded = get(secure->base_url() + "/to-plain", 5, true);
    ASSERT_FALSE(downgraded);
    EXPECT_EQ(downgraded.error().kind, HttpFailure::Kind::NoReply);
    EXPECT_FALSE(get(plain->base_url() + "/v1/client/version", 5, true));
    EXPECT_TRUE(get(plain->base_url() + "/v1/client/version", 5, false));
    transport::set_extra_ca_file("");
}

TEST(HttpClient, BodySinkTakesTheBodyAndCanEndTheTransfer) {
    auto service = start(false);
    qt::FakeInstaller paced;
    paced.size = 100000;
    paced.chunk = 10000;
    service->set_installer(paced);
    std::string got;
    HttpRequest req;
    req.url = service->base_url() + "/downloads/x.deb";
    req.body_sink = [&](std::string_view piece) {
        // Pieces are appended because the body may arrive in several calls; returning true asks
        // for more.
        got += piece;
        return true;
    };
    auto whole = block_on(transport::http_send(std::move(req)));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200u);
    EXPECT_TRUE(whole->body.empty());
    EXPECT_FALSE(whole->body_error);
    EXPECT_EQ(got, qt::FakeService::installer_bytes(100000));

    HttpRequest refused;
    refused.url = service->base_url() + "/downloads/x.deb";
    // Returning false ends the transfer, but the status was already received, so the result still
    // has a value.
    refused.body_sink = [](std::string_view) { return false; };
    auto stopped = block_on(transport::http_send(std::move(refused)));
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->body_error);

    qt::FakeInstaller short_of_bytes;
    short_of_bytes.size = 100000;
    // The service stops after 5000 of 100000 bytes, this time without a sink.
    short_of_bytes.break_after = 5000;
    service->set_installer(short_of_bytes);
    auto broken = get(service->base_url() + "/downloads/x.deb");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 200u);
    EXPECT_TRUE(broken->body_error);
}
