#include <gtest/gtest.h>

#include <map>
#include <string>

#include "desktop/settings.hpp"

using namespace quillmere::desktop;

TEST(Settings, DefaultsAndOverrides) {
    auto defaults = load_settings([](const char*) -> const char* { return nullptr; });
    EXPECT_EQ(defaults.api_base_url, kDefaultApiBaseUrl);
    EXPECT_EQ(defaults.relay_url, kDefaultRelayUrl);
    EXPECT_EQ(defaults.website_url, kDefaultWebsiteUrl);
    EXPECT_EQ(defaults.download_url, kDefaultDownloadUrl);

    std::map<std::string, std::string> env{
        {"QUILLMERE_API_BASE_URL", "http://127.0.0.1:8080//"},
        {"QUILLMERE_RELAY_URL", " https://relay.test:4433\n"},  // trimmed
        {"QUILLMERE_WEBSITE_URL", " \t"},                       // blank keeps the default
    };
    auto s = load_settings([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8080");
    EXPECT_EQ(s.relay_url, "https://relay.test:4433");
    EXPECT_EQ(s.website_url, kDefaultWebsiteUrl);
    EXPECT_EQ(s.download_url, kDefaultDownloadUrl);
}
