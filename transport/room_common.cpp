#include "transport/room_common.hpp"

#include <algorithm>

#include <boost/asio.hpp>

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

}  // namespace quillmere::transport
