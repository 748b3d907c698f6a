/*
 * Opens one GTK window holding a WebKitGTK view, serves it assets through a custom URI scheme and
 * carries commands and events between page and native code. Builder::run fills a shared Core,
 * connects the signal callbacks to it and stays in gtk_main until on_destroy quits the loop. A
 * page message enters at on_script_message, goes to the built-in commands first and then to the
 * registered handler, and is answered through a Reply. Replies and events may start on any thread;
 * they pass through post_main, so the web view and the listener table are touched on the main
 * thread.
 */
#include "webview/app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "webview/bridge_script.hpp"
#include "webview/message.hpp"

namespace quillmere::webview {

namespace json = base::json;

namespace detail {

// State of one running application. Signal callbacks reach it by raw pointer while run() holds it;
// each AppHandle made from it shares ownership, so it can outlive the window.
struct Core {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowOptions options;
    AssetTable assets;
    // find_state reads this map from any thread without a lock, which holds only as long as
    // nothing is inserted or erased after the start.
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;  // fixed once run() starts
    WindowEventHandler window_handler;
    CommandHandler command_handler;
    // Lets callbacks that have only a raw pointer build an owning AppHandle. A shared_ptr here
    // would make Core own itself and never be freed.
    std::weak_ptr<Core> self;

    // Main thread only.
    GtkWidget* window = nullptr;
    // Null before run() creates the view and again after on_destroy, so code reached from the loop
    // tests it first.
    WebKitWebView* view = nullptr;
    // Event name to the ids registered by the page. A set emptied by unlisten stays in the map, so
    // an entry alone does not mean that someone listens.
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;
    bool closing = false;
};

// One pending page call, shared by the Reply and the queued task that answers it. There is no
// destructor to drop the two references: the task posted by Reply::settle does that, so each state
// has to be settled once.
struct ReplyState {
    WebKitScriptMessageReply* reply = nullptr;  // owned; released on the main thread
    JSCContext* js = nullptr;                   // owned; released on the main thread
    std::atomic<bool> settled{false};
};

}  // namespace detail

namespace {

using detail::Core;

// Runs fn on the main loop. Always queued (never run inline), so calls from
// every thread keep their order.
void post_main(std::function<void()> fn) {
    // GLib carries only a pointer, so the function moves to the heap. The destroy notify below
    // frees it when the source goes away, whether or not it has run.
    auto* boxed = new std::function<void()>(std::move(fn));
    // Sources of equal priority are dispatched in the order they were attached, which gives the
    // ordering. The default priority also ranks above GTK's redraw work, so a busy page does not
    // hold replies back.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The trailing slash is part of the prefix: is_own_origin relies on it to mark the end of the
// host.
std::string origin_prefix() { return fmt::format("{}://{}/", kScheme, kHost); }

// GVariant strings must be UTF-8; a payload with broken bytes gets U+FFFD.
std::string valid_utf8(std::string s) {
    if (base::is_valid_utf8(s)) return s;
    return base::utf8_lossy(s);
}

// Runs on the main thread. The ids only decide whether there is anyone to tell; they are not
// passed on, so the script is called once per event however many listeners exist. The payload
// travels as a string of JSON text.
void deliver_event(const std::shared_ptr<Core>& core, const std::string& event, const std::string& payload) {
    if (!core->view) return;
    auto it = core->listeners.find(event);
    if (it == core->listeners.end() || it->second.empty()) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // g_variant_new_string returns a floating reference that the dictionary takes over, so nothing
    // is released here. The event name needs no UTF-8 repair because is_valid_event_name lets only
    // ASCII through.
    g_variant_dict_insert_value(&dict, "event", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&dict, "payload", g_variant_new_string(valid_utf8(payload).c_str()));
    webkit_web_view_call_async_javascript_function(
        core->view, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()), g_variant_dict_end(&dict),
        nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
            if (v) g_object_unref(v);
            if (err) g_error_free(err);  // a page that is reloading simply misses the event
        },
        nullptr);
}

// ---- built-in commands ------------------------------------------------------

std::optional<std::pair<std::string, std::int64_t>> listener_args(const Invocation& call) {
    // Null when the page sent raw bytes, so a binary body is refused just like JSON that is not an
    // object.
    const auto* args = std::get_if<json::Value>(&call.body);
    if (!args || !args->is_object()) return std::nullopt;
    const json::Value* ev = args->find("event");
    const json::Value* id = args->find("id");
    if (!ev || !ev->is_string() || !is_valid_event_name(ev->as_string())) return std::nullopt;
    // Tests that a number is present, not its value: an id of 0 is accepted.
    if (!id || !id->to_i64()) return std::nullopt;
    return std::pair{ev->as_string(), *id->to_i64()};
}

// Returns true when the call was a built-in one, and then the reply is already settled. Since this
// runs before the command handler, a handler cannot take over these names.
bool handle_builtin(Core& core, Invocation& call) {
    if (call.command == kListenCommand || call.command == kUnlistenCommand) {
        auto a = listener_args(call);
        if (!a) {
            call.reply.reject(fmt::format("invalid args for command {}", call.command));
            return true;
        }
        if (call.command == kListenCommand) {
            // A set, so registering the same id twice leaves one entry.
            core.listeners[a->first].insert(a->second);
        } else if (auto it = core.listeners.find(a->first); it != core.listeners.end()) {
            it->second.erase(a->second);
        }
        // Unlisten answers with the id even when the event or id was unknown, so repeating it does
        // no harm.
        call.reply.resolve(json::Value(a->second));
        return true;
    }
    if (call.command == kEmitCommand) {
        const auto* args = std::get_if<json::Value>(&call.body);
        const json::Value* ev = args && args->is_object() ? args->find("event") : nullptr;
        if (!ev || !ev->is_string() || !is_valid_event_name(ev->as_string())) {
            call.reply.reject(fmt::format("invalid args for command {}", call.command));
            return true;
        }
        // args cannot be null here, since ev was found through it. Without a payload a
        // default-constructed value is sent.
        const json::Value* payload = args->find("payload");
        // Both calls only queue work, in this order, so the event is handed to the page before the
        // answer to this command.
        call.app.emit(ev->as_string(), payload ? *payload : json::Value());
        call.reply.resolve(json::Value());
        return true;
    }
    return false;
}

// ---- page → native ----------------------------------------------------------

void reply_error(WebKitScriptMessageReply* reply, const char* text) {
    webkit_script_message_reply_return_error_message(reply, text);
}

// Each path returns TRUE, which marks the message as handled: the call is either refused on the
// spot or its answer is left to a Reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // The origin is checked before the message is read. With the view gone there is no URI, so
    // late messages are refused too.
    const char* uri = core->view ? webkit_web_view_get_uri(core->view) : nullptr;
    if (!uri || !is_own_origin(uri)) {
        reply_error(reply, "bridge calls are accepted only from the application's own page");
        return TRUE;
    }
    if (!jsc_value_is_string(msg)) {
        reply_error(reply, "malformed bridge message");
        return TRUE;
    }
    gchar* text = jsc_value_to_string(msg);
    auto message = read_bridge_message(text ? text : "");
    g_free(text);
    if (!message) {
        reply_error(reply, "malformed bridge message");
        return TRUE;
    }

    auto state = std::make_shared<detail::ReplyState>();
    // The answer may come long after this callback has returned, so both the reply and the script
    // context, which the getter only lends, need references of their own.
    state->reply = webkit_script_message_reply_ref(reply);
    state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));

    // From here on the Reply is responsible for the answer: if call is destroyed with it
    // unsettled, its destructor rejects the promise.
    Invocation call{std::move(message->command), std::move(message->body), Reply(state), AppHandle(core->self.lock())};

    if (handle_builtin(*core, call)) return TRUE;
    bool took = false;
    try {
        // With no handler registered, took stays false and the command is reported as not found.
        took = core->command_handler && core->command_handler(call);
    } catch (const std::exception& e) {
        // The handler may have answered, or moved the reply elsewhere, before it threw. A
        // moved-from Reply counts as settled, so the new owner keeps the right to answer.
        if (!call.reply.settled()) call.reply.reject(fmt::format("command {} failed: {}", call.command, e.what()));
        return TRUE;
    }
    // A handler that answered but returned false keeps its answer. One that returned true without
    // settling or moving the reply gets the destructor's rejection.
    if (!took && !call.reply.settled()) call.reply.reject(command_not_found(call.command));
    return TRUE;
}

// ---- assets -----------------------------------------------------------------

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse r = uri && is_own_origin(uri)
                          ? serve_asset(core->assets, webkit_uri_scheme_request_get_path(request))
                          : AssetResponse{404, "text/plain; charset=utf-8", "not found"};
    // WebKit reads the stream after this function has returned, so the body moves to the heap. The
    // GBytes points into it without copying and deletes it with the last reference.
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    // Without explicit headers the page's fetch() sees no Content-Type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    static const std::string policy(kContentSecurityPolicy);
    soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only the local references; the request, the response and the stream keep what
    // they still need until the body has been read.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- window -----------------------------------------------------------------

void notify(Core& core, WindowEventKind kind) {
    if (!core.window_handler) return;
    // The callers are GTK signal callbacks, and an exception must not unwind through GTK's C
    // frames.
    try {
        core.window_handler(Window{core.options.label, AppHandle(core.self.lock())}, WindowEvent{kind});
    } catch (...) {
        // The window closes whatever the handler did.
    }
}

// Runs the close handler once; true when the caller should go on closing.
bool close_requested(Core& core) {
    if (core.closing) return false;
    // Set before the handler runs, so a second close request arriving meanwhile does not call it
    // again.
    core.closing = true;
    notify(core, WindowEventKind::CloseRequested);
    return true;
}

// The result is ignored on purpose of the return value: even when the request was already
// reported, the window still gets destroyed.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    close_requested(*static_cast<Core*>(data));
    return FALSE;  // let GTK destroy the window
}

// window.close() from the page, or a driver ending its session.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // gtk_widget_destroy emits "destroy" but not "delete-event", so CloseRequested is not sent
    // twice. The window is tested after the handler has run, as it may be gone by then.
    if (close_requested(*core) && core->window) gtk_widget_destroy(core->window);
}

// The pointers and listeners are cleared first, so code called from the Destroyed handler already
// sees that there is no page. Quitting makes gtk_main return in run().
void on_destroy(GtkWidget*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    core->view = nullptr;
    core->window = nullptr;
    core->listeners.clear();
    notify(*core, WindowEventKind::Destroyed);
    gtk_main_quit();
}

// TRUE means the decision was made here; FALSE leaves other kinds to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A dropped file or a clicked link never replaces the page.
            if (uri && is_own_origin(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Refused even for our own origin: there is one window, and no second view is created.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);  // no downloads
            }
            return TRUE;
        default:
            return FALSE;
    }
}

// Committed is the right moment: clearing when the load finishes would wipe the listeners that the
// new page registers while loading.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts with no listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Core*>(data)->listeners.clear();
}

// Hands the driver the existing view, so a session works on the real application window.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Core*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* core = static_cast<Core*>(data);
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that do not parse stay 0: "1.4.2" gives 1, 4, 2, "1.4" gives 1, 4, 0, and "1.4.2-rc"
    // stops after the 2.
    std::sscanf(core->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}

// Only the exact text "1" counts; "true" or "01" leaves automation off.
bool automation_requested() {
    const char* v = std::getenv(kAutomationEnv);
    return v && std::string_view(v) == "1";
}

std::string display_description() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // A null pointer must not reach the formatter, so an absent variable is printed as "unset",
    // and so is an empty one.
    return fmt::format("no graphical display could be opened (DISPLAY={}, WAYLAND_DISPLAY={}); "
                       "start it from a desktop session or under xvfb-run",
                       x && *x ? x : "unset", w && *w ? w : "unset");
}

}  // namespace

// ---- Reply --------------------------------------------------------------------

Reply& Reply::operator=(Reply&& other) noexcept {
    // The reply being overwritten must be answered first; a plain move would release its state
    // with the promise still pending. Self-assignment is left alone, as it would otherwise reject
    // a live reply.
    if (this != &other) {
        if (s_ && !settled()) reject("command was dropped without an answer");
        s_ = std::move(other.s_);
    }
    return *this;
}

// Moving a Reply, for instance into a worker, leaves the source empty, so only the last holder can
// reject here.
Reply::~Reply() {
    if (s_ && !settled()) reject("command was dropped without an answer");
}

// True as soon as an answer has been claimed, which can be before the page receives it. An empty
// Reply also counts as settled.
bool Reply::settled() const { return !s_ || s_->settled.load(); }

void Reply::settle(bool ok, std::string value_json) {
    // The exchange claims the reply atomically: when two threads answer at once, the first wins
    // and the other's answer is dropped silently.
    if (!s_ || s_->settled.exchange(true)) return;
    // value_json is inserted unchecked: resolve_json("[1,2]") gives {"ok":true,"value":[1,2]},
    // while an empty or partial text would spoil the whole envelope.
    std::string envelope = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    envelope += value_json;
    envelope += '}';
    // The page reads the envelope as JSON text: a broken byte (in an error
    // from the system, say) must not make it unreadable and lose the message.
    envelope = valid_utf8(std::move(envelope));
    // The task holds its own share of the state, so the Reply may be destroyed before it runs.
    // Queuing keeps the script context and the reply object on the main thread.
    post_main([s = s_, envelope = std::move(envelope)] {
        GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
        JSCValue* v = jsc_value_new_string_from_bytes(s->js, bytes);
        webkit_script_message_reply_return_value(s->reply, v);
        g_object_unref(v);
        g_bytes_unref(bytes);
        webkit_script_message_reply_unref(s->reply);
        g_object_unref(s->js);
        // A Reply may still hold this state, so the released pointers are not left dangling.
        s->reply = nullptr;
        s->js = nullptr;
    });
}

void Reply::resolve(const json::Value& value) { settle(true, json::to_string(value)); }
void Reply::resolve_json(std::string json_text) { settle(true, std::move(json_text)); }
void Reply::reject_value(const json::Value& value) { settle(false, json::to_string(value)); }
void Reply::reject(std::string_view text) {
    std::string s;
    // Escaping keeps quotes, backslashes or line breaks in an error text from breaking the
    // envelope around it.
    json::write_escaped(s, text);
    settle(false, std::move(s));
}

// ---- AppHandle ----------------------------------------------------------------

void AppHandle::emit(std::string_view event, const json::Value& payload) const { emit_json(event, json::to_string(payload)); }

void AppHandle::emit_json(std::string_view event, std::string payload_json) const {
    // A bad name or an empty handle drops the event without telling the caller.
    if (!core_ || !is_valid_event_name(event)) return;
    // The name is copied because the view may be dead by the time the task runs. The weak pointer
    // keeps a queued event from prolonging the life of Core.
    post_main([weak = std::weak_ptr<Core>(core_), ev = std::string(event), p = std::move(payload_json)] {
        if (auto core = weak.lock()) deliver_event(core, ev, p);
    });
}

// Matches the exact type given to Builder::manage: a state registered as a derived class is not
// found under its base. That match is what makes the cast in AppHandle::state valid.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
    if (!core_) return nullptr;
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

// ---- helpers --------------------------------------------------------------------

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool is_own_origin(std::string_view uri) {
    const std::string prefix = origin_prefix();
    return uri.starts_with(prefix) || uri == std::string_view(prefix).substr(0, prefix.size() - 1);
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        // The GLib test ignores the locale and refuses bytes above 127: "log:line/1" passes, "a b"
        // and "é" do not.
        if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    }
    return true;
}

// ---- Builder::run -----------------------------------------------------------------

base::Status Builder::run(Context context) {
    // Unlike gtk_init, this returns when no display opens instead of ending the process, so the
    // caller gets an error to report.
    if (!gtk_init_check(nullptr, nullptr)) return base::fail(display_description());

    auto core = std::make_shared<Core>();
    core->self = core;
    core->product_name = std::move(context.product_name);
    core->version = std::move(context.version);
    core->identifier = std::move(context.identifier);
    core->options = std::move(context.window);
    core->assets = context.assets;
    // The builder gives away its states and handlers, so it serves for one run.
    core->states = std::move(states_);
    core->window_handler = std::move(window_handler_);
    core->command_handler = std::move(command_handler_);
    // Valid for the callbacks because the local shared_ptr lives until run() returns, after the
    // loop has ended.
    Core* raw = core.get();

    // GTK derives a window's desktop identity from the program name, such as the app id on
    // Wayland, so it is set before the window is created.
    g_set_prgname(core->identifier.c_str());
    g_set_application_name(core->product_name.c_str());

    // Local storage and caches persist in folders named after the identifier.
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), core->identifier.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), core->identifier.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                     "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One local page: no need for the browser-sized memory caches.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_asset_request, raw, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // fetch() and other CORS requests are refused on a custom scheme unless it is registered for
    // them.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // Read before the view exists: the context must allow automation, and the view's matching
    // property can be set only at construction.
    const bool automation = automation_requested();
    if (automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), raw);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script(kBridgeScript);
    // Injection at document start puts the bridge in place before the page's own scripts run.
    // Frames inside the page do not get it.
    WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    const std::string handler(kIpcHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The part after "::" limits the callback to messages sent to this handler.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), raw);

    const WindowOptions& o = core->options;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    if (o.min_width > 0 || o.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = o.min_width;
        geometry.min_height = o.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), o.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), o.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), o.focus);
    if (o.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (!o.icon_png.empty()) {
        // The taskbar and the window switcher show this; a broken image is skipped.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader) {
            const auto* bytes = reinterpret_cast<const guchar*>(o.icon_png.data());
            if (gdk_pixbuf_loader_write(loader, bytes, o.icon_png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                // The loader owns the pixbuf; the window takes its own reference, so the loader
                // can be released below.
                if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window), icon);
            } else {
                // Reached when the write or the close failed. Closing a closed loader does
                // nothing, while GdkPixbuf warns about one released unclosed.
                gdk_pixbuf_loader_close(loader, nullptr);
            }
            g_object_unref(loader);
        }
    }

    // Context, content manager and automation flag are construct-only properties, hence
    // g_object_new with all three.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    // The container takes over the view's floating reference, so destroying the window releases
    // the view too. Core's pointers own neither.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Set before loading starts, since on_script_message refuses calls while view is null.
    core->window = window;
    core->view = view;

    // Connected before the load below, so that the first navigation already passes through the
    // policy and load callbacks.
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), raw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);

    std::string start = o.url;
    while (!start.empty() && start.front() == '/') start.erase(0, 1);
    webkit_web_view_load_uri(view, (origin_prefix() + start).c_str());

    // Requested before the window is shown, so it can open in that state.
    if (o.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (o.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    if (o.visible) {
        gtk_widget_show_all(window);
        if (o.focus) gtk_window_present(GTK_WINDOW(window));
    }

    gtk_main();
    // Ends the reference held since the context was created; the window is already destroyed by
    // now.
    g_object_unref(web);
    return {};
}

}  // namespace quillmere::webview
