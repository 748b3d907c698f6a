#pragma once
// Window close: every open room is ended properly (a host tells its members
// and the directory, a guest tells its host) within a fixed time limit, so
// that closing the window never hangs.
#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace quillmere::desktop {

namespace asio = boost::asio;

inline constexpr std::string_view kWindowCloseReason = "桌面端已关闭，自动退出会议并通知绑定 Agent 撤出";
inline constexpr std::chrono::milliseconds kCloseAllLimit{1200};

// Empties both maps, then closes every room at once and waits for all of
// them, so that each is told within the limit and not only the first ones.
asio::awaitable<void> close_all_rooms(std::shared_ptr<DesktopState> state);

// The window-event handler: on a close request, runs close_all_rooms on the
// runtime and blocks the calling (main) thread until it ends or `limit` has
// passed; other events are ignored.
void handle_window_event(const std::shared_ptr<DesktopState>& state, const webview::WindowEvent& event,
                         std::chrono::milliseconds limit = kCloseAllLimit);

}  // namespace quillmere::desktop
