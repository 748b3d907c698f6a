#include "transport/room_common.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>

#include <boost/asio.hpp>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"

namespace quillmere::transport {

void spawn_detached(asio::awaitable<void> task) {
    asio::co_spawn(base::runtime_executor(), std::move(task), asio::detached);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

guardrail::GuardrailReport clean_inbound_report(std::string_view content) {
    guardrail::GuardrailReport r;
    r.direction = guardrail::ScanDirection::Inbound;
    r.allowed = true;
    r.redacted_text = std::string(content);
    r.processed_locally = true;
    return r;
}

std::string new_message_id() { return base::Uuid::new_v4().hyphenated(); }

std::uint32_t latency_from(std::int64_t ts_millis) {
    const std::int64_t rtt = base::unix_millis() - ts_millis;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(rtt, 1, 9999));
}

namespace {

constexpr std::uint64_t kLargeFrame = 256 * 1024;
constexpr std::chrono::milliseconds kQuietBeforeTrim{1000};

std::atomic<std::int64_t> last_large_ms{0};
std::atomic<bool> trim_pending{false};

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

asio::awaitable<void> trim_when_quiet() {
    for (;;) {
        co_await sleep_for(kQuietBeforeTrim);
        const std::int64_t seen = last_large_ms.load();
        if (steady_ms() - seen < kQuietBeforeTrim.count()) continue;
        auto trim = [] { return ::malloc_trim(0); };
        (void)co_await base::run_blocking(trim);
        trim_pending.store(false);
        // A large frame between the look and the end: its own trim is due.
        if (last_large_ms.load() == seen || trim_pending.exchange(true)) co_return;
    }
}

}  // namespace

void note_frame_size(std::uint64_t bytes) {
    if (bytes < kLargeFrame) return;
    last_large_ms.store(steady_ms());
    if (!trim_pending.exchange(true)) spawn_detached(trim_when_quiet());
}

}  // namespace quillmere::transport
