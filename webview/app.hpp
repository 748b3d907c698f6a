#pragma once
// Our web-view application framework on GTK 3 + WebKitGTK: one window showing
// the embedded page, a page bridge for commands and events, managed state and
// a window-event handler. The event loop runs on the thread that calls
// Builder::run (the main thread); everything else may be used from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "webview/assets.hpp"

namespace quillmere::webview {

// The page's origin: assets are served and bridge messages accepted only here.
inline constexpr std::string_view kScheme = "quillmere-app";
inline constexpr std::string_view kHost = "localhost";
// Set to "1" to let WebKitWebDriver drive the window (tests only).
inline constexpr const char* kAutomationEnv = "QUILLMERE_AUTOMATION";

struct WindowOptions {
    std::string label = "main";
    std::string url = "index.html";  // resolved against the asset table
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool center = false;
    // PNG bytes of the window's icon; empty leaves the system's.
    std::string icon_png;
};

struct Context {
    std::string product_name;
    std::string version;     // "major.minor.patch"
    std::string identifier;  // reverse-DNS; names the persistent data folder
    WindowOptions window;
    AssetTable assets;
};

namespace detail {
struct Core;
struct ReplyState;
}  // namespace detail

// Settles one page promise, exactly once, from any thread. A reply dropped
// unsettled rejects the promise so the page never waits forever.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::shared_ptr<detail::ReplyState> s) : s_(std::move(s)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(const base::json::Value& value);
    // `json` must be one complete JSON text (compact, as written by base::json::Writer).
    void resolve_json(std::string json);
    // Rejects with the text as a JSON string: how commands report failures.
    void reject(std::string_view text);
    void reject_value(const base::json::Value& value);
    bool settled() const;

private:
    void settle(bool ok, std::string json);
    std::shared_ptr<detail::ReplyState> s_;
};

// A shareable handle on the running application.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

    // Delivers an event to every page listener of `event`. Any thread; the
    // payload reaches the page as a JSON value, in the order of the calls.
    void emit(std::string_view event, const base::json::Value& payload) const;
    // Same with a payload already written as one JSON text.
    void emit_json(std::string_view event, std::string payload_json) const;

    // The managed state of type T, or nullptr when none was registered.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(find_state(typeid(T)));
    }

    explicit operator bool() const { return core_ != nullptr; }

private:
    std::shared_ptr<void> find_state(std::type_index type) const;
    std::shared_ptr<detail::Core> core_;
};

// One call from the page. `body` holds the JSON arguments, or raw bytes when
// the page passed a binary buffer.
struct Invocation {
    std::string command;
    std::variant<base::json::Value, std::vector<std::uint8_t>> body;
    Reply reply;
    AppHandle app;
};

// Called on the main thread for every page command that is not a built-in one.
// Returns true when it took the call (and with it the reply); false makes the
// framework reject the call with "Command {name} not found". It must not block.
using CommandHandler = std::function<bool(Invocation& call)>;

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
    WindowEventKind kind;
};

struct Window {
    std::string label;
    AppHandle app;
};

// Called on the main thread. On CloseRequested it may block for bounded work;
// the window closes when it returns.
using WindowEventHandler = std::function<void(const Window& window, const WindowEvent& event)>;

class Builder {
public:
    // Registers one value per type; commands find it through AppHandle::state<T>().
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        states_[typeid(T)] = std::move(state);
        return *this;
    }
    Builder& on_window_event(WindowEventHandler handler) {
        window_handler_ = std::move(handler);
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler) {
        command_handler_ = std::move(handler);
        return *this;
    }

    // Opens the window and runs the event loop until it has closed. Fails when
    // there is no display or the window cannot be made.
    base::Status run(Context context);

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    WindowEventHandler window_handler_;
    CommandHandler command_handler_;
};

// The text the page receives for a refused command name.
std::string command_not_found(std::string_view name);

// Whether a page may navigate to `uri`: only our own scheme and host.
bool is_own_origin(std::string_view uri);

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool is_valid_event_name(std::string_view name);

}  // namespace quillmere::webview
