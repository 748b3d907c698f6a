#pragma once
// The "bot-pull-event" page event: one progress or output line of an agent
// pull-in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "discovery/context.hpp"
#include "discovery/launch.hpp"

namespace quillmere::desktop {

inline constexpr std::string_view kBotPullEventName = "bot-pull-event";
// An output line longer than this reaches the page cut to it.
inline constexpr std::size_t kMaxPullLineBytes = 8 * 1024;
// Output lines of one pull that reach the page per second; the rest are
// counted in one line.
inline constexpr unsigned kMaxPullLinesPerSecond = 100;
inline constexpr std::string_view kSkippedLinesLine = "[已省略 {} 行输出]";

struct BotPullEventPayload {
    std::string room_id;
    std::string pull_id;
    std::string bot_name;
    std::string stage;  // "starting", "log", "failed", "exited"
    std::string line;
    std::optional<std::int32_t> exit_code;  // the final event only
    std::int64_t timestamp = 0;
};

std::string bot_pull_payload(const BotPullEventPayload& event);

// The search path of a launched agent: the application's PATH with the
// further folders that discovery searched appended; none when the
// application has no PATH.
std::optional<std::string> agent_search_path(const discovery::Context& machine);

// Starts the launch's program (no shell, standard input from /dev/null, the
// search path when given) from a detached task and reports its output lines
// and its end as this pull's events. Nothing stops it: it is left running
// when its room or the application closes.
void start_pull_process(Emitter emit, std::string room_id, std::string pull_id, std::string bot_name,
                        discovery::PreparedBotLaunch launch, std::optional<std::string> search_path);

}  // namespace quillmere::desktop

namespace quillmere::base::json {

template <>
struct Record<desktop::BotPullEventPayload> {
    using T = desktop::BotPullEventPayload;
    QM_RECORD(BotPullEventPayload);
    static constexpr auto fields = std::tuple{
        field("room_id", &T::room_id),
        field("pull_id", &T::pull_id),
        field("bot_name", &T::bot_name),
        field("stage", &T::stage),
        field("line", &T::line),
        field("exit_code", &T::exit_code, In::Optional, Out::IfPresent),
        field("timestamp", &T::timestamp),
    };
};

}  // namespace quillmere::base::json
