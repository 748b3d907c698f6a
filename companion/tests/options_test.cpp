#include "companion/options.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quillmere::companion {
namespace {

base::Result<Command> parse(std::vector<std::string_view> args, std::map<std::string, std::string> env = {}) {
    return parse_command_line(args, [env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

McpOptions mcp(std::optional<std::string> relay, std::string signaling = std::string(kDefaultSignalingUrl)) {
    return {std::move(relay), std::move(signaling)};
}

TEST(CompanionOptions, FlagsWinOverTheEnvironmentWhichWinsOverTheDefault) {
    std::map<std::string, std::string> env{{kRelayEnv, "https://relay.env.example"},
                                           {kSignalingEnv, "https://api.env.example"}};
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp"})), mcp(std::nullopt));
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp"}, env)), mcp("https://relay.env.example", "https://api.env.example"));
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp", "--relay", "https://r.example", "--signaling=http://127.0.0.1:9/"}, env)),
              mcp("https://r.example", "http://127.0.0.1:9/"));
    // The desktop passes a flag even when its value is empty: then the environment decides.
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp", "--relay", " ", "--signaling", ""}, env)),
              mcp("https://relay.env.example", "https://api.env.example"));
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp", "--relay", "  https://r.example  "})), mcp("https://r.example"));
}

TEST(CompanionOptions, BadCommandLinesAndUnsafeUrlsAreRefused) {
    struct Case {
        std::vector<std::string_view> args;
        std::map<std::string, std::string> env;
        std::string_view message_part;
    };
    const Case cases[] = {
        {{}, {}, "missing sub-command"},
        {{"serve"}, {}, "unknown sub-command"},
        {{"mcp", "--port", "1"}, {}, "unknown option"},
        {{"mcp", "--relay"}, {}, "needs a value"},
        {{"mcp", "--relay", "relay.example"}, {}, "--relay: invalid URL"},
        {{"mcp", "--signaling", "ftp://x.example"}, {}, "unsupported scheme"},
        {{"mcp", "--signaling", "http://api.example"}, {}, "only allowed for a loopback"},
        {{"mcp", "--relay", "http://10.0.0.1:80"}, {}, "only allowed for a loopback"},
        {{"mcp", "--relay", "https://user:pw@r.example"}, {}, "user information"},
        {{"mcp"}, {{kSignalingEnv, "http://api.example"}}, "QUILLMERE_SIGNALING_URL: plain http://"},
        {{"mcp", "--relay", "ws://relay.example"}, {}, "only allowed for a loopback"},
        {{"mcp", "--signaling", "wss://api.example"}, {}, "unsupported scheme"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args, c.env);
        ASSERT_FALSE(r) << c.message_part;
        EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    }
}

TEST(CompanionOptions, PlainHttpIsAcceptedForLoopbackHosts) {
    for (std::string_view url : {"http://127.0.0.1:8080", "http://127.9.9.9", "http://[::1]:7000/", "http://LocalHost:1"}) {
        EXPECT_TRUE(check_service_url(url)) << url;
    }
    for (std::string_view url : {"wss://relay.example", "ws://127.0.0.1:3340"}) {
        EXPECT_TRUE(check_service_url(url, UrlKind::Relay)) << url;
    }
}

TEST(CompanionOptions, HelpAndVersion) {
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse({"--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse({"mcp", "-h"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(*parse({"--version"})));
}

}  // namespace
}  // namespace quillmere::companion
