/*
 * Turns the arguments after the program name into a help request, a version request or the options
 * of `mcp`. Options are handled in two passes: the loop only notes the raw value given to each
 * flag, then pick() chooses between flag and environment variable and has the address checked. A
 * malformed address is therefore reported only once the whole command line has been recognised.
 */
#include "companion/options.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace quillmere::companion {

namespace {

// The value of a flag, or of its variable when the flag was not given.
base::Result<std::optional<std::string>> pick(const std::optional<std::string_view>& flag, const char* flag_name,
                                              const char* env_name, const EnvLookup& env, base::AddressKind kind) {
    std::string_view value;
    std::string source;
    if (flag && !base::trim_white_space(*flag).empty()) {
        value = *flag;
        source = flag_name;
    } else if (const char* v = env ? env(env_name) : nullptr; v && !base::trim_white_space(v).empty()) {
        value = v;
        source = env_name;
    } else {
        // Neither source has a value. This is a success holding an empty optional, so the caller
        // can tell "not given" from a malformed address.
        return std::optional<std::string>{};
    }
    auto url = base::check_address(value, kind);
    // The prefix names where the bad value came from, so a wrong variable is not mistaken for a
    // wrong flag.
    if (!url) return base::fail(fmt::format("{}: {}", source, url.error().message()));
    return std::optional<std::string>(std::move(*url));
}

}  // namespace

base::Result<Command> parse_command_line(std::span<const std::string_view> args, const EnvLookup& env,
                                         const base::Settings& settings) {
    if (args.empty()) return base::fail("missing sub-command");
    std::string_view sub = args[0];
    if (sub == "--help" || sub == "-h" || sub == "help") return Command(ShowHelp{});
    if (sub == "--version" || sub == "-V") return Command(ShowVersion{});
    if (sub != "mcp") return base::fail(fmt::format("unknown sub-command \"{}\"", sub));

    std::optional<std::string_view> relay;
    std::optional<std::string_view> signaling;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--help" || a == "-h") return Command(ShowHelp{});
        std::optional<std::string_view>* slot = nullptr;
        // Without a '=' find() gives npos and the name is the whole argument. "--relay=x" splits
        // into "--relay" and "x"; "--relay=" yields an empty value, which pick() treats as not
        // given.
        std::string_view name = a.substr(0, a.find('='));
        if (name == "--relay") slot = &relay;
        else if (name == "--signaling") slot = &signaling;
        else return base::fail(fmt::format("unknown option \"{}\"", a));
        if (name.size() < a.size()) {
            *slot = a.substr(name.size() + 1);
        } else if (i + 1 < args.size()) {
            *slot = args[++i];
        } else {
            return base::fail(fmt::format("option {} needs a value", name));
        }
    }

    McpOptions opts;
    opts.signaling_url = settings.api_base_url;
    auto relay_url = pick(relay, "--relay", kRelayEnv, env, base::AddressKind::Relay);
    if (!relay_url) return std::unexpected(relay_url.error());
    opts.relay_url = std::move(*relay_url);
    auto signaling_url = pick(signaling, "--signaling", kSignalingEnv, env, base::AddressKind::Service);
    if (!signaling_url) return std::unexpected(signaling_url.error());
    // The condition opens the result and tests the optional inside it; when that is empty, the
    // address taken from the settings stays.
    if (*signaling_url) opts.signaling_url = std::move(**signaling_url);
    return Command(std::move(opts));
}

std::string usage_text() {
    return fmt::format(
        "Usage: quillmere mcp [--relay URL] [--signaling URL]\n"
        "\n"
        "Runs the Quillmere meeting tools as a Model Context Protocol server on\n"
        "standard input and output, for AI agents that join Quillmere rooms.\n"
        "\n"
        "  --relay URL      relay server for this agent's connection ({})\n"
        "  --signaling URL  HTTP service whose room directory resolves room codes\n"
        "                   ({}; default QUILLMERE_API_BASE_URL, else {})\n"
        "\n"
        "Logs go to standard error; their level comes from SPDLOG_LEVEL.\n",
        kRelayEnv, kSignalingEnv, base::kDefaultApiBaseUrl);
}

}  // namespace quillmere::companion
