// The framework with a real window (run under xvfb-run): a page calls
// commands that answer from runtime workers, receives events emitted from
// worker threads, and closes its window through the close handler.
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "webview/app.hpp"

using namespace quillmere;
namespace json = base::json;

namespace {

// The encoder takes size as capacity and overwrites it with the compressed length, to which the
// buffer is then cut.
std::vector<std::uint8_t> pack(const std::string& s) {
    std::size_t size = BrotliEncoderMaxCompressedSize(s.size()) + 16;
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const std::uint8_t*>(s.data()), &size, out.data());
    out.resize(size);
    return out;
}

// A page whose script is its own file: the asset policy refuses inline ones.
std::vector<webview::Asset> page_with_script(const std::string& script) {
    // A std::list keeps its elements in place, so the html reference stays valid when the script
    // is appended. Being static, the buffers also outlive the returned assets, whose spans point
    // into them.
    static std::list<std::vector<std::uint8_t>> kept;  // the table only borrows
    const auto& html = kept.emplace_back(pack(R"HTML(<!doctype html><html><body><div id="root">test</div>
<script src="/test.js"></script></body></html>)HTML"));
    const auto& js = kept.emplace_back(pack(script));
    return {{"/index.html", html}, {"/test.js", js}};
}

// The page runs its checks and reports them through the "report" command.
const char* kScript = R"JS(
(async () => {
  const b = window.__QUILLMERE_BRIDGE__;
  const r = {};
  try {
    r.echo = await b.invoke("echo", { text: "中文 \"q\" <\/script>", list: [1, 2.5, null, true] });
    try { await b.invoke("fail", {}); r.fail = "resolved"; } catch (e) { r.fail = e; }
    try { await b.invoke("unknown_cmd", {}); r.unknown = "resolved"; } catch (e) { r.unknown = e; }
    try { await b.invoke("dropped", {}); r.dropped = "resolved"; } catch (e) { r.dropped = e; }
    try { await b.invoke("broken_utf8", {}); r.broken = "resolved"; } catch (e) { r.broken = e; }
    r.broken_value = await b.invoke("broken_utf8", { resolve: true });
    r.bytes = await b.invoke("bytes", new Uint8Array([0, 127, 255]));
    r.state = await b.invoke("state", {});
    const ticks = [];
    const stop = await b.listen("tick", (e) => ticks.push(e.payload.i));
    await b.invoke("start_ticks", { count: 20 });
    for (let i = 0; i < 200 && ticks.length < 20; i++) await new Promise((res) => setTimeout(res, 10));
    stop();
    r.ticks = ticks;
  } catch (e) {
    r.error = String(e);
  }
  await b.invoke("report", r);
  window.close();
})();
)JS";

// The "state" command answers value + 1, so 42 in the report shows that the managed object itself
// was reached; a missing one gives -1.
struct Counter {
    int value = 41;
};

}  // namespace

// Runs the whole round trip in one window: the page script collects each outcome into a single
// object, sends it with "report" and closes the window, which ends run. The assertions on the
// outcomes come after that, on the main thread.
TEST(BridgeGui, CommandsEventsAndClose) {
    const std::vector<webview::Asset> assets = page_with_script(kScript);

    // Guards report, which is written on a runtime worker, and window_events. Both are read under
    // the lock once run has returned.
    std::mutex mu;
    std::optional<json::Value> report;
    std::vector<webview::WindowEventKind> window_events;
    // Starts true and is only ever cleared, so a single handler call on another thread is enough
    // to fail the check at the end.
    std::atomic<bool> handler_on_main{true};
    const auto main_thread = std::this_thread::get_id();

    webview::Builder builder;
    builder.manage(std::make_shared<Counter>());
    builder.on_window_event([&](const webview::Window& w, const webview::WindowEvent& e) {
        EXPECT_EQ(w.label, "main");
        if (std::this_thread::get_id() != main_thread) handler_on_main = false;
        // Bounded blocking work before the window goes, as the room shutdown does.
        if (e.kind == webview::WindowEventKind::CloseRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mu);
        window_events.push_back(e.kind);
    });
    builder.invoke_handler([&](webview::Invocation& call) {
        if (std::this_thread::get_id() != main_thread) handler_on_main = false;
        static const std::set<std::string> known{"echo", "fail", "dropped", "broken_utf8", "bytes", "state", "start_ticks", "report"};
        // This has to be decided before the call is moved into the posted task. Returning false
        // leaves the command unclaimed, and the page then sees the "not found" rejection.
        if (!known.contains(call.command)) return false;
        // Commands answer from the runtime, never on the main thread.
        boost::asio::post(base::runtime_executor(), [&, call = std::move(call)]() mutable {
            const auto* args = std::get_if<json::Value>(&call.body);
            if (call.command == "echo") {
                call.reply.resolve(*args);
            } else if (call.command == "fail") {
                call.reply.reject("未找到活跃房间: qm-x");
            } else if (call.command == "broken_utf8") {
                // An error text from the system with a broken byte in it.
                if (args->find("resolve")) call.reply.resolve(json::Value("値\xff ok"));
                else call.reply.reject("打开失败: /tmp/\xff\x80x");
            } else if (call.command == "dropped") {
                // Reply goes out of scope unsettled.
            } else if (call.command == "bytes") {
                // For the page's [0, 127, 255] this gives 3 * 1000 + 255 = 3255, which checks the
                // length and the last byte in one number. A body that arrived as JSON gives -1.
                const auto* raw = std::get_if<std::vector<std::uint8_t>>(&call.body);
                call.reply.resolve(json::Value(raw ? static_cast<std::int64_t>(raw->size() * 1000 + (*raw)[2]) : -1));
            } else if (call.command == "state") {
                auto counter = call.app.state<Counter>();
                call.reply.resolve(json::Value(counter ? counter->value + 1 : -1));
            } else if (call.command == "start_ticks") {
                auto n = args->find("count")->to_i64().value_or(0);
                // Answered before the first tick is emitted, so the page cannot take this reply as
                // a sign that the ticks have arrived. It polls instead, up to 200 times with 10 ms
                // waits. It also awaits listen before sending this command, so the handler is
                // registered by then.
                call.reply.resolve(json::Value(true));
                // Emitted from a worker thread; the page sees them in call order.
                for (std::int64_t i = 0; i < n; ++i) {
                    call.app.emit("tick", json::Value(json::Object{{"i", json::Value(i)}}));
                }
            } else if (call.command == "report") {
                {
                    std::lock_guard lock(mu);
                    report = *args;
                }
                call.reply.resolve(json::Value());
            }
        });
        return true;
    });

    // Ends the loop if the page never closes its window.
    static bool timed_out = false;
    // GLib takes a plain function pointer, so the lambda cannot capture and the flag has to be
    // static. Once fired, the source removes itself through its return value.
    guint guard = g_timeout_add_seconds(30, [](gpointer) -> gboolean {
        timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);

    webview::Context ctx;
    ctx.product_name = "BridgeTest";
    ctx.version = "1.2.3";
    ctx.identifier = "com.quillmere.bridge-test";
    ctx.window.title = "bridge test";
    // The table is a span over the local assets vector, which therefore has to stay alive and
    // unchanged until run returns.
    ctx.assets = webview::AssetTable{assets};
    auto run = builder.run(std::move(ctx));
    // Only a timer that has not fired still exists; removing one that is already gone would make
    // GLib log a critical message.
    if (!timed_out) g_source_remove(guard);
    ASSERT_FALSE(timed_out) << "the page did not finish in time";
    ASSERT_TRUE(run.has_value()) << run.error().message();

    std::lock_guard lock(mu);
    ASSERT_TRUE(report.has_value());
    // The script sets "error" only when something outside its inner try blocks throws. The report
    // is sent even then, so the failure text prints whatever was collected up to that point.
    EXPECT_EQ(report->find("error"), nullptr) << json::to_string(*report);
    // Compared as text, so member order counts: "text" still comes before "list", which shows that
    // the arguments reach the handler without their keys being sorted. The script's <\/script> is
    // a JavaScript escape for plain </script>.
    EXPECT_EQ(json::to_string(*report->find("echo")), R"({"text":"中文 \"q\" </script>","list":[1,2.5,null,true]})");
    EXPECT_EQ(report->find("fail")->as_string(), "未找到活跃房间: qm-x");
    EXPECT_EQ(report->find("unknown")->as_string(), "Command unknown_cmd not found");
    // The handler never writes this text: the rejection comes from the reply being destroyed
    // unsettled together with its task.
    EXPECT_EQ(report->find("dropped")->as_string(), "command was dropped without an answer");
    // The two broken bytes, 0xFF and 0x80, are replaced one for one, and the valid text around
    // them is kept. The resolve path below gets the same treatment.
    EXPECT_EQ(report->find("broken")->as_string(), "打开失败: /tmp/\uFFFD\uFFFDx");
    EXPECT_EQ(report->find("broken_value")->as_string(), "値\uFFFD ok");
    EXPECT_EQ(report->find("bytes")->to_i64(), 3255);
    EXPECT_EQ(report->find("state")->to_i64(), 42);
    // Builds "0,1,...,19"; comparing the whole array catches a lost, repeated or reordered tick.
    std::string ticks;
    for (int i = 0; i < 20; ++i) ticks += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(json::to_string(*report->find("ticks")), "[" + ticks + "]");
    EXPECT_TRUE(handler_on_main);
    // An exact match, so a close started by the page's own window.close() must give one request
    // and one destruction, in that order.
    EXPECT_EQ(window_events, (std::vector{webview::WindowEventKind::CloseRequested, webview::WindowEventKind::Destroyed}));
}

namespace {

// The window that the framework opened, if it is still there.
GtkWindow* open_window() {
    // The caller owns the list but not the widgets in it, so only the list is freed below.
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        // Hidden toplevels are skipped. If several are visible the last one wins, which is enough
        // for tests that open a single window.
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

}  // namespace

// The user's close button: the window manager's delete request runs the
// handler while the window is still up, and the window closes afterwards.
TEST(BridgeGui, WindowManagerCloseRunsTheHandlerFirst) {
    // This page never closes itself, so the window goes only through the close request queued by
    // the command handler.
    const std::vector<webview::Asset> assets = page_with_script(R"JS(window.__QUILLMERE_BRIDGE__.invoke("ready", {});)JS");

    std::vector<std::string> seen;
    webview::Builder builder;
    builder.on_window_event([&](const webview::Window&, const webview::WindowEvent& e) {
        if (e.kind == webview::WindowEventKind::CloseRequested) {
            // Looks the window up at the moment the handler runs, so the recorded text tells
            // whether the request came before the window was taken down.
            seen.push_back(open_window() ? "close requested, window up" : "close requested, window gone");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            seen.push_back("destroyed");
        }
    });
    builder.invoke_handler([&](webview::Invocation& call) {
        if (call.command != "ready") return false;
        // Answered directly inside the handler, with no runtime task, unlike the commands of the
        // test above.
        call.reply.resolve(json::Value());
        seen.push_back("page ready");
        // Deferred to an idle callback so that the close starts from the main loop after this
        // handler has returned, not from inside it. The lambda captures nothing because GLib needs
        // a plain function pointer, so it finds the window again itself.
        g_idle_add([](gpointer) -> gboolean {
            if (GtkWindow* w = open_window()) gtk_window_close(w);  // same path as the title bar's close button
            return G_SOURCE_REMOVE;
        }, nullptr);
        return true;
    });

    // A separate static from the one in the test above, so a timeout there does not carry over
    // into this test.
    static bool timed_out = false;
    guint guard = g_timeout_add_seconds(30, [](gpointer) -> gboolean {
        timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);

    webview::Context ctx;
    ctx.product_name = "CloseTest";
    ctx.version = "1.0.0";
    ctx.identifier = "com.quillmere.close-test";
    ctx.window.title = "close test";
    ctx.assets = webview::AssetTable{assets};
    auto run = builder.run(std::move(ctx));
    if (!timed_out) g_source_remove(guard);
    ASSERT_FALSE(timed_out) << "the window did not close";
    ASSERT_TRUE(run.has_value()) << run.error().message();
    // The full sequence is compared, so a missing, repeated or misplaced step fails, as does a
    // window that was already gone when the request was handled.
    EXPECT_EQ(seen, (std::vector<std::string>{"page ready", "close requested, window up", "destroyed"}));
}
