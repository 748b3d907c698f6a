#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/unicode.hpp"

using namespace quillmere::base;

namespace {

Settings load(const std::map<std::string, std::string>& env) {
    return load_settings([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

}  // namespace

TEST(Settings, DefaultsAndOverrides) {
    auto defaults = load({});
    EXPECT_EQ(defaults.api_base_url, kDefaultApiBaseUrl);
    EXPECT_EQ(defaults.relay_url, kDefaultRelayUrl);
    EXPECT_EQ(defaults.website_url, kDefaultWebsiteUrl);
    EXPECT_EQ(defaults.download_url, kDefaultDownloadUrl);
    EXPECT_TRUE(defaults.problems.empty());

    auto s = load({
        {"QUILLMERE_API_BASE_URL", "http://127.0.0.1:8080//"},
        {"QUILLMERE_RELAY_URL", " ws://127.0.0.1:9000\n"},  // trimmed; the relay's WebSocket form
        {"QUILLMERE_WEBSITE_URL", " \t"},                   // blank keeps the default
        {"QUILLMERE_DOWNLOAD_URL", "http://127.0.0.1.example/download"},
    });
    EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8080");
    EXPECT_EQ(s.relay_url, "ws://127.0.0.1:9000");
    EXPECT_EQ(s.website_url, kDefaultWebsiteUrl);
    EXPECT_EQ(s.download_url, kDefaultDownloadUrl);
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_TRUE(s.problems[0].starts_with("QUILLMERE_DOWNLOAD_URL ")) << s.problems[0];
}

TEST(Settings, OneAddressCheckForServicesAndRelays) {
    struct Case {
        std::string_view url;
        bool service, relay;
        std::string_view why = "";
    };
    const Case cases[] = {
        {"https://api.example", true, true},
        {"  https://api.example/base  ", true, true},
        {"http://127.0.0.1:8080", true, true},
        {"http://127.9.9.9", true, true},
        {"http://[::1]:7000/", true, true},
        {"http://LocalHost:1", true, true},
        {"wss://relay.example", false, true, "unsupported scheme"},
        {"ws://127.0.0.1:9000", false, true, "unsupported scheme"},
        {"ws://relay.example", false, false, "only allowed for a loopback"},
        {"http://api.example", false, false, "only allowed for a loopback"},
        {"http://10.0.0.1:80", false, false, "only allowed for a loopback"},
        // Read by the URL parser as host 127.0.0.1 and path ".example".
        {"http://127.0.0.1.example", false, false, "bad host"},
        {"http://127.0.0.1.nip.io:80/x", false, false, "bad host"},
        {"https://user:pw@api.example", false, false, "user information"},
        {"https://api.example:0", false, false, "bad port"},
        {"https://api.example:73378", false, false, "bad port"},
        {"ftp://api.example", false, false, "unsupported scheme"},
        {"api.example", false, false, "invalid URL"},
        {"https:///path", false, false, "no host"},
    };
    for (const auto& c : cases) {
        auto service = check_address(c.url, AddressKind::Service);
        auto relay = check_address(c.url, AddressKind::Relay);
        EXPECT_EQ(service.has_value(), c.service) << c.url;
        EXPECT_EQ(relay.has_value(), c.relay) << c.url;
        if (c.service) {
            EXPECT_EQ(*service, trim_white_space(c.url));
        }
        const auto& refused = !c.relay ? relay : service;
        if (!refused) {
            EXPECT_NE(refused.error().message().find(c.why), std::string::npos) << refused.error().message();
        }
    }
}
