#pragma once
// The page bridge, injected at document start into the top frame.
#include <string_view>

namespace quillmere::webview {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kIpcHandler = "__quillmere_ipc";

// Built-in commands the bridge itself uses; never passed to the command handler.
inline constexpr std::string_view kListenCommand = "event:listen";
inline constexpr std::string_view kUnlistenCommand = "event:unlisten";
inline constexpr std::string_view kEmitCommand = "event:emit";

// Defines window.__QUILLMERE_BRIDGE__ = { invoke, listen, emit }.
//
// invoke(command, args) posts {cmd, args} (or {cmd, bytes} for a binary
// buffer) as JSON text and settles from the native reply envelope
// {"ok":true,"value":...} or {"ok":false,"error":...}. Events arrive through
// __deliver(event, payloadJson): the payload is JSON text parsed here, never
// script source.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__QUILLMERE_BRIDGE__) return;
  const channel = window.webkit.messageHandlers.__quillmere_ipc;
  const handlers = new Map();
  let nextId = 1;

  async function invoke(cmd, args) {
    let msg;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      msg = { cmd: String(cmd), bytes: Array.from(bytes) };
    } else {
      msg = { cmd: String(cmd), args: args === undefined ? {} : args };
    }
    const reply = JSON.parse(await channel.postMessage(JSON.stringify(msg)));
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  async function listen(event, handler) {
    const id = nextId++;
    handlers.set(id, { event, handler });
    try {
      await invoke("event:listen", { event, id });
    } catch (e) {
      handlers.delete(id);
      throw e;
    }
    return () => {
      if (handlers.delete(id)) invoke("event:unlisten", { event, id }).catch(() => {});
    };
  }

  function emit(event, payload) {
    return invoke("event:emit", { event, payload: payload === undefined ? null : payload }).then(() => {});
  }

  function deliver(event, payloadJson) {
    const payload = JSON.parse(payloadJson);
    for (const [id, h] of Array.from(handlers)) {
      if (h.event !== event) continue;
      try {
        h.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__QUILLMERE_BRIDGE__", {
    value: Object.freeze({ invoke, listen, emit, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// Body of the function that hands one event to the page; `event` and
// `payload` are passed as arguments, not spliced into the text.
inline constexpr std::string_view kDeliverBody = "window.__QUILLMERE_BRIDGE__.__deliver(event, payload);";

}  // namespace quillmere::webview
