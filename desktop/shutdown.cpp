/*
 * Ends the open rooms when the window closes, while the calling thread blocks. handle_window_event
 * races close_all_rooms against a timer; close_all_rooms takes the handles out of the shared
 * state, starts one coroutine per room and counts their reports on a channel.
 */
#include "desktop/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace quillmere::desktop {

asio::awaitable<void> close_all_rooms(std::shared_ptr<DesktopState> state) {
    std::vector<transport::RoomHandle> handles;
    {
        // This lock ends with the block, before the relay lock is taken and before a room closes,
        // so a slow close holds up no other user of the map.
        auto rooms = co_await state->rooms.write();
        for (auto& [id, room] : *rooms) handles.push_back(std::move(room));
        rooms->clear();
    }
    {
        auto relays = co_await state->room_relays.write();
        relays->clear();
    }
    if (handles.empty()) co_return;
    // One slot per room, so that try_send never finds the channel full.
    auto [done_tx, done_rx] = base::bounded_channel<int>(handles.size());
    for (auto& room : handles) {
        // The lambda takes its data as parameters, which live in the coroutine frame; captures
        // would die with the temporary lambda.
        asio::co_spawn(
            base::runtime_executor(),
            [](transport::RoomHandle r, base::Sender<int> tx) -> asio::awaitable<void> {
                std::string reason(kWindowCloseReason);
                co_await r.close(std::move(reason));
                tx.try_send(1);
            }(std::move(room), done_tx),
            asio::detached);
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (!co_await done_rx.receive()) break;
    }
}

void handle_window_event(const std::shared_ptr<DesktopState>& state, const webview::WindowEvent& event,
                         std::chrono::milliseconds limit) {
    if (event.kind != webview::WindowEventKind::CloseRequested) return;
    using namespace asio::experimental::awaitable_operators;
    auto bounded = [](std::shared_ptr<DesktopState> s, std::chrono::milliseconds l) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, l);
        // Whichever ends first; at the limit the rest is abandoned.
        co_await (close_all_rooms(std::move(s)) || timer.async_wait(asio::use_awaitable));
    };
    try {
        base::block_on(bounded(state, limit));
    } catch (...) {
        // Nothing is reported at window close.
    }
}

}  // namespace quillmere::desktop
