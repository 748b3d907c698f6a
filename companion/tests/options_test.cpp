/*
 * Checks how an argument list and environment variables become a command or an error, without
 * reading the process's real environment. The `parse` helper turns a map into a variable lookup
 * and gives it to both the settings loader and the command-line parser, so the two see the same
 * values. Accepted `mcp` lines are compared whole with what the `mcp` helper builds; refused ones
 * are matched by a piece of their error text.
 */
#include "companion/options.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quillmere::companion {
namespace {

// The command line with `env` as the environment, the settings included.
base::Result<Command> parse(std::vector<std::string_view> args, std::map<std::string, std::string> env = {}) {
    // The closure owns its copy of the map, and the pointers it returns point into that copy, so
    // they must not outlive it.
    auto lookup = [env](const char* name) -> const char* {
        auto it = env.find(name);
        // Null means unset, while a variable mapped to "" yields a pointer to an empty string, so
        // the two cases stay distinct.
        return it == env.end() ? nullptr : it->second.c_str();
    };
    return parse_command_line(args, lookup, base::load_settings(lookup));
}

// Leaving out `signaling` makes a comparison also assert that the address fell back to the
// built-in default.
McpOptions mcp(std::optional<std::string> relay, std::string signaling = base::kDefaultApiBaseUrl) {
    return {std::move(relay), std::move(signaling)};
}

TEST(CompanionOptions, FlagsWinOverTheEnvironmentWhichWinsOverTheDefault) {
    std::map<std::string, std::string> env{{kRelayEnv, "https://relay.env.example"},
                                           {kSignalingEnv, "https://api.env.example"}};
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp"})), mcp(std::nullopt));
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp"}, env)), mcp("https://relay.env.example", "https://api.env.example"));
    // Covers both spellings, a separate value and `--name=value`; the flag's trailing slash is
    // kept.
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp", "--relay", "https://r.example", "--signaling=http://127.0.0.1:9/"}, env)),
              mcp("https://r.example", "http://127.0.0.1:9/"));
    // The desktop passes a flag even when its value is empty: then the environment decides.
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp", "--relay", " ", "--signaling", ""}, env)),
              mcp("https://relay.env.example", "https://api.env.example"));
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp", "--relay", "  https://r.example  "})), mcp("https://r.example"));
}

TEST(CompanionOptions, WithoutASignalingUrlTheDesktopsServiceSettingCounts) {
    // An agent set up by hand gets no launch variables: it looks room codes up
    // where the desktop registers them.
    std::map<std::string, std::string> env{{"QUILLMERE_API_BASE_URL", "http://127.0.0.1:8080/"}};
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp"}, env)), mcp(std::nullopt, "http://127.0.0.1:8080"));
    // The service setting stays in the map, so the next check proves which of the two wins.
    env[kSignalingEnv] = "https://api.env.example";
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp"}, env)), mcp(std::nullopt, "https://api.env.example"));
    // The desktop's address rule: its relay setting may take the WebSocket form on loopback.
    EXPECT_EQ(std::get<McpOptions>(*parse({"mcp", "--relay", "ws://127.0.0.1:9000"})), mcp("ws://127.0.0.1:9000"));
    EXPECT_EQ(base::load_settings([](const char* n) -> const char* {
                  return std::string_view(n) == kRelayEnv ? "ws://127.0.0.1:9000" : nullptr;
              }).relay_url,
              "ws://127.0.0.1:9000");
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
        // Must stop here on an unexpected success, because the next line reads the error; the
        // printed text identifies the row.
        ASSERT_FALSE(r) << c.message_part;
        EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    }
}

TEST(CompanionOptions, HelpAndVersion) {
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse({"--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse({"mcp", "-h"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(*parse({"--version"})));
}

}  // namespace
}  // namespace quillmere::companion
