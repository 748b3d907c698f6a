import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "../../src/lib/bridge";

type Call = { command: string; args: Record<string, unknown> };

function installBridge(result: unknown = null) {
  const calls: Call[] = [];
  const listeners: { event: string; handler: (e: api.NativeEvent<unknown>) => void }[] = [];
  const unlisten = vi.fn();
  window.__QUILLMERE_BRIDGE__ = {
    invoke: async (command: string, args?: Record<string, unknown>) => {
      // What actually crosses the bridge is JSON text.
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
      return result as never;
    },
    listen: async (event, handler) => {
      listeners.push({ event, handler: handler as never });
      return unlisten;
    },
  };
  return { calls, listeners, unlisten };
}

afterEach(() => {
  delete window.__QUILLMERE_BRIDGE__;
});

describe("command functions send exactly their keys", () => {
  let calls: Call[];
  beforeEach(() => {
    calls = installBridge().calls;
  });

  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["session", () => api.getAuthSession(), "get_auth_session", {}],
    ["register without nickname", () => api.authRegister("a@b.c", "pw", ""), "auth_register",
      { args: { email: "a@b.c", password: "pw" } }],
    ["register with nickname", () => api.authRegister("a@b.c", "pw", "Ann"), "auth_register",
      { args: { email: "a@b.c", password: "pw", display_name: "Ann" } }],
    ["logout", () => api.authLogout(), "auth_logout", {}],
    ["join without passcode", () => api.joinRoom({ card: "c", member_name: "m", passcode: "", no_relay: false }),
      "join_room", { args: { card: "c", member_name: "m", no_relay: false } }],
    ["join with passcode", () => api.joinRoom({ card: "c", member_name: "m", passcode: "123456", no_relay: true }),
      "join_room", { args: { card: "c", member_name: "m", passcode: "123456", no_relay: true } }],
    ["plain message", () => api.sendRoomMessage({ room_id: "r", content: "hi" }), "send_room_message",
      { args: { room_id: "r", content: "hi", role: "human" } }],
    ["resend after review", () => api.sendRoomMessage({ room_id: "r", content: "hi", allow_redacted: true, bypass_guardrail: false }),
      "send_room_message", { args: { room_id: "r", content: "hi", role: "human", allow_redacted: true, bypass_guardrail: false } }],
    ["pull without project", () => api.pullInLocalBot({ room_id: "r", bot_id: "b", project_dir: "", session_id: "s" }),
      "pull_in_local_bot", { args: { room_id: "r", bot_id: "b", session_id: "s" } }],
    ["generic prompt", () => api.getOwnerPullPrompt("r", "Codex"), "get_owner_pull_prompt", { roomId: "r", botName: "Codex" }],
    ["prompt with project", () => api.getOwnerPullPrompt("r", "Codex", "/p"), "get_owner_pull_prompt",
      { roomId: "r", botName: "Codex", projectDir: "/p" }],
    ["kick sends no reason", () => api.kickRoomMember("r", "m-1"), "kick_room_member", { roomId: "r", memberId: "m-1" }],
    ["relay switch", () => api.setRoomAllowRelay("r", false), "set_room_allow_relay", { roomId: "r", allowRelay: false }],
    ["create room", () => api.createRoom({ topic: "t", host_name: "h", ttl_mins: 60, max_members: 8, max_turns: 100,
      require_passcode: true, no_relay: false }), "create_room",
      { args: { topic: "t", host_name: "h", ttl_mins: 60, max_members: 8, max_turns: 100, require_passcode: true, no_relay: false } }],
    ["download", () => api.downloadAndOpenUpdate("https://x/y.dmg", "1.0.0"), "download_and_open_update",
      { downloadUrl: "https://x/y.dmg", version: "1.0.0" }],
  ];

  it.each(cases)("%s", async (_name, run, command, args) => {
    await run();
    expect(calls).toEqual([{ command, args }]);
  });
});

describe("without the bridge", () => {
  it("falls back where the page can go on", async () => {
    expect(await api.getAuthSession()).toBeNull();
    expect(await api.authLogout()).toBe(true);
    expect(await api.checkAppUpdate()).toBeNull();
    const found = await api.discoverBots();
    expect(found.bots).toEqual([]);
    expect(JSON.parse(found.mcp_config_json)).toEqual({ mcpServers: { quillmere: { command: "quillmere", args: ["mcp"] } } });
    expect(found.mcp_config_json).toContain('\n  "mcpServers"');
  });

  it("opens external links in a new browsing context", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    expect(await api.openExternalUrl("https://example.org")).toBe(true);
    expect(open).toHaveBeenCalledWith("https://example.org", "_blank", "noopener,noreferrer");
  });

  it("rejects room commands and subscribes nothing", async () => {
    await expect(api.getRoomStatus("r")).rejects.toBeDefined();
    await expect(api.createRoom({ topic: "t", host_name: "h", ttl_mins: 1, max_members: 2, max_turns: 3,
      require_passcode: false, no_relay: false })).rejects.toBeDefined();
    const unlisten = await api.listenRoomEvent(() => {});
    expect(() => unlisten()).not.toThrow();
  });
});

describe("event subscriptions", () => {
  it("hands the payload to the handler and returns the bridge's unlisten", async () => {
    const { listeners, unlisten } = installBridge();
    const seen: unknown[] = [];
    const stop = await api.listenRoomEvent((p) => seen.push(p));
    expect(listeners.map((l) => l.event)).toEqual(["room-event"]);
    listeners[0].handler({ event: "room-event", payload: { room_id: "qm-1", event: { event: "room_closed" } } });
    expect(seen).toEqual([{ room_id: "qm-1", event: { event: "room_closed" } }]);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it("passes command rejections through unchanged", async () => {
    window.__QUILLMERE_BRIDGE__ = {
      invoke: () => Promise.reject("未找到活跃房间: qm-x"),
      listen: async () => () => {},
    };
    await expect(api.getRoomStatus("qm-x")).rejects.toBe("未找到活跃房间: qm-x");
  });
});
