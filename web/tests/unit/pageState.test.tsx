import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { texts, type Lang } from "../../src/i18n/texts";
import { TimelineRow } from "../../src/room/TimelineItems";
import { HomeScreen } from "../../src/screens/HomeScreen";
import { PageProvider, usePage, usePageActions, usePageFields, usePageState } from "../../src/state/PageState";
import { EVENT_FLUSH_FALLBACK_MS, EVENT_QUEUE_MAX, type Operations } from "../../src/state/operations";
import type { PageState } from "../../src/state/store";
import { emptyTimeline } from "../../src/state/timeline";
import type { DiscoveredBot, RoomStatus, RoomView } from "../../src/state/types";

// The page component with a stand-in bridge, driven by a fake clock.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (e: { event: string; payload: unknown }) => void;

let store: PageState;
let actions: Operations;
let root: Root;
let container: HTMLDivElement;
let listeners: Record<string, Handler>;
let statuses: Record<string, RoomStatus>;
const invoke = vi.fn();
// The command that fails with the native text ERR, if any.
let failing: string | null = null;
const ERR = "会议已关闭，无法执行该操作";

function Probe() {
  store = usePageState();
  actions = usePageActions();
  return null;
}

// Readers of a part of the state, counting their renders.
const renders = { lang: 0, feedback: 0 };
function LangReader() {
  usePage((s) => s.lang);
  renders.lang++;
  return null;
}
function FeedbackReader() {
  usePageFields((s) => ({ toast: s.toast, error: s.error }));
  renders.feedback++;
  return null;
}

// The active room's whispers, drawn as the timeline draws them.
function Whispers() {
  const lang = usePage((s) => s.lang);
  const view = usePage((s) => (s.activeRoomId === null ? undefined : s.rooms.get(s.activeRoomId)));
  if (!view) return null;
  return view.items.items
    .toArray()
    .filter((item) => item.kind === "whisper")
    .map((item) => (
      <TimelineRow
        key={item.id}
        roomId={view.roomId}
        item={item}
        t={texts[lang]}
        lang={lang}
        closed={false}
        grouped={false}
        marked={false}
        note=""
        onJump={() => {}}
      />
    ));
}

function status(topic: string, over: Partial<RoomStatus> = {}): RoomStatus {
  return {
    topic,
    is_host: true,
    local_member_id: "m-host-aaaaaa",
    members: [{ member_id: "m-host-aaaaaa", name: "Ann", role: "human" }],
    max_members: 4,
    room_locked: false,
    expires_at: 2_000_000_000,
    closed: false,
    allow_relay: true,
    ...over,
  };
}

function view(roomId: string, st: RoomStatus): RoomView {
  return { roomId, status: st, passcode: null, wechatPromptCard: null, canPullLocalBots: true, unreadCount: 0, items: emptyTimeline };
}

async function run(fn: () => unknown) {
  await act(async () => {
    await fn();
  });
}

const advance = (ms: number) => run(() => vi.advanceTimersByTimeAsync(ms));
const statusCalls = () =>
  invoke.mock.calls.filter(([c]) => c === "get_room_status").map(([, args]) => (args as { roomId: string }).roomId);

async function addRooms(...entries: [string, RoomStatus][]) {
  await run(() => actions.dispatch({ type: "roomsAdded", views: entries.map(([id, st]) => view(id, st)) }));
}

// Events are applied at the next frame.
async function emit(roomId: string, event: Record<string, unknown>) {
  await run(() => listeners["room-event"]({ event: "room-event", payload: { room_id: roomId, event } }));
  await advance(16);
}

function message(msgId: string, fromSelf: boolean) {
  return {
    event: "message_received",
    message: { seq: 1, msg_id: msgId, sender_name: "Bob", sender_role: "human", content: "hi", timestamp: 1 },
    is_from_self: fromSelf,
    trust_level: "peer_human",
    inbound_guardrail: null,
  };
}

beforeEach(async () => {
  vi.useFakeTimers({ now: new Date("2026-12-31T10:00:00Z") });
  localStorage.clear();
  listeners = {};
  statuses = {};
  invoke.mockReset();
  failing = null;
  invoke.mockImplementation(async (command: string, args?: { roomId?: string }) => {
    if (command === failing) throw ERR;
    if (command === "get_room_status") {
      const st = statuses[args?.roomId ?? ""];
      if (!st) throw `未找到活跃房间: ${args?.roomId}`;
      return st;
    }
    if (command === "discover_bots") return { bots: [], recent_projects: [], recent_codex_sessions: [], mcp_config_json: "{}" };
    return null;
  });
  window.__QUILLMERE_BRIDGE__ = {
    invoke: invoke as never,
    listen: (async (event: string, handler: Handler) => {
      listeners[event] = handler;
      return () => {};
    }) as never,
  };
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await run(() =>
    root.render(
      <PageProvider>
        <Probe />
        <LangReader />
        <FeedbackReader />
        <Whispers />
        <HomeScreen />
      </PageProvider>,
    ),
  );
});

afterEach(async () => {
  await run(() => root.unmount());
  container.remove();
  delete window.__QUILLMERE_BRIDGE__;
  vi.useRealTimers();
});

describe("the active room's timers", () => {
  it("poll only the active room every 4 s and tick the clock every second; nothing runs on the home screen", async () => {
    await addRooms(["qm-aaaa-0001", status("A")], ["qm-bbbb-0002", status("B")]);
    const start = store.clock;
    await advance(10_000);
    expect(statusCalls()).toEqual([]);
    expect(store.clock).toBe(start);

    await run(() => actions.setActiveRoom("qm-aaaa-0001"));
    await advance(3_999);
    expect(statusCalls()).toEqual([]);
    await advance(1);
    expect(statusCalls()).toEqual(["qm-aaaa-0001"]);
    expect(store.clock).toBe(start + 14);

    // Switching restarts both timers for the new room.
    await advance(2_000);
    await run(() => actions.setActiveRoom("qm-bbbb-0002"));
    await advance(4_000);
    expect(statusCalls()).toEqual(["qm-aaaa-0001", "qm-bbbb-0002"]);

    await run(() => actions.setActiveRoom(null));
    const stopped = store.clock;
    await advance(12_000);
    expect(statusCalls()).toEqual(["qm-aaaa-0001", "qm-bbbb-0002"]);
    expect(store.clock).toBe(stopped);
  });

  it("a refreshed status replaces the room's status; a failed refresh keeps the old one", async () => {
    await addRooms(["qm-aaaa-0001", status("A")]);
    await run(() => actions.setActiveRoom("qm-aaaa-0001"));
    await advance(4_000);
    expect(store.rooms.get("qm-aaaa-0001")?.status.topic).toBe("A");
    statuses["qm-aaaa-0001"] = status("A", { room_locked: true, latency_ms: 42 });
    await advance(4_000);
    expect(store.rooms.get("qm-aaaa-0001")?.status).toMatchObject({ room_locked: true, latency_ms: 42 });
  });
});

describe("room events in the page", () => {
  it("count unread messages by the room active when each arrives and refresh that room's status", async () => {
    await addRooms(["qm-aaaa-0001", status("A")], ["qm-bbbb-0002", status("B")]);
    statuses["qm-bbbb-0002"] = status("B", { members: [] });
    await run(() => actions.setActiveRoom("qm-aaaa-0001"));

    await emit("qm-bbbb-0002", message("m1", false));
    await emit("qm-bbbb-0002", message("m2", true));
    await emit("qm-aaaa-0001", message("m3", false));
    expect(store.rooms.get("qm-bbbb-0002")?.unreadCount).toBe(1);
    expect(store.rooms.get("qm-aaaa-0001")?.unreadCount).toBe(0);
    expect(statusCalls()).toEqual(["qm-bbbb-0002", "qm-bbbb-0002", "qm-aaaa-0001"]);
    // The native view overwrites the local one after the event.
    expect(store.rooms.get("qm-bbbb-0002")?.status.members).toEqual([]);

    await run(() => actions.setActiveRoom("qm-bbbb-0002"));
    expect(store.rooms.get("qm-bbbb-0002")?.unreadCount).toBe(0);
    await emit("qm-bbbb-0002", message("m4", false));
    expect(store.rooms.get("qm-bbbb-0002")?.unreadCount).toBe(0);
  });

});

describe("whisper labels", () => {
  const whisper = (id: string) => ({
    event: "private_whisper_received",
    whisper: { msg_id: id, sender_name: "Scout", sender_role: "agent", content: "psst", timestamp: 1 },
    is_from_self: false,
    trust_level: "my_agent",
  });
  const banners = () => [...container.querySelectorAll('[data-testid="whisper-banner"]')].map((e) => e.textContent);

  it("keep the language of their arrival while the table texts around them switch", async () => {
    await addRooms(["qm-aaaa-0001", status("A")]);
    await run(() => actions.setActiveRoom("qm-aaaa-0001"));
    await emit("qm-aaaa-0001", whisper("w1"));
    // Arrived before the switch, still waiting for its frame.
    await run(() => listeners["room-event"]({ event: "room-event", payload: { room_id: "qm-aaaa-0001", event: whisper("w2") } }));
    expect(banners()).toEqual(["🤫 Scout → 我（私密汇报） · 仅主人与专属 Agent 可见，其他成员不可见"]);

    await run(() => actions.setLang("en"));
    await emit("qm-aaaa-0001", whisper("w3"));
    expect(banners()).toEqual([
      "🤫 Scout → 我（私密汇报） · Private to Owner & own Agent only",
      "🤫 Scout → 我（私密汇报） · Private to Owner & own Agent only",
      "🤫 Scout → You (Private Report) · Private to Owner & own Agent only",
    ]);
  });
});

describe("native events while the window is hidden", () => {
  // A hidden WebKit window runs no animation frames.
  const noFrames = () => vi.stubGlobal("requestAnimationFrame", () => 1);
  const send = (roomId: string, event: Record<string, unknown>) =>
    run(() => listeners["room-event"]({ event: "room-event", payload: { room_id: roomId, event } }));
  const ids = () => store.rooms.get("qm-aaaa-0001")!.items.items.toArray().map((i) => i.id);
  afterEach(() => vi.unstubAllGlobals());

  it("are applied in order by the fallback timer when no frame comes", async () => {
    await addRooms(["qm-aaaa-0001", status("A")]);
    noFrames();
    for (const id of ["m1", "m2", "m3"]) await send("qm-aaaa-0001", message(id, false));
    await advance(EVENT_FLUSH_FALLBACK_MS - 1);
    expect(ids()).toEqual([]);
    await advance(1);
    expect(ids()).toEqual(["m1", "m2", "m3"]);
  });

  it("never wait in a queue longer than its bound", async () => {
    await addRooms(["qm-aaaa-0001", status("A")]);
    noFrames();
    await run(() => {
      for (let i = 0; i < EVENT_QUEUE_MAX; i++) {
        listeners["room-event"]({ event: "room-event", payload: { room_id: "qm-aaaa-0001", event: message(`b${i}`, false) } });
      }
    });
    expect(ids()).toHaveLength(EVENT_QUEUE_MAX);
    expect(ids().slice(0, 2)).toEqual(["b0", "b1"]);
  });
});

describe("reading the store", () => {
  it("re-renders a component only when what it selects changes", async () => {
    renders.lang = renders.feedback = 0;
    await run(() => actions.showToast("saved"));
    await run(() => actions.dispatch({ type: "clockTicked", now: 5 }));
    expect(renders).toEqual({ lang: 0, feedback: 1 });
    await run(() => actions.setLang("en"));
    expect(renders).toEqual({ lang: 1, feedback: 1 });
    // A new object with the same fields counts as unchanged.
    await run(() => actions.dispatch({ type: "toastShown", text: "saved" }));
    expect(renders.feedback).toBe(1);
  });
});

describe("the first-room guide switch", () => {
  it("lets the guide open once per page life, again after being switched off and on", async () => {
    await addRooms(["qm-aaaa-0001", status("A")], ["qm-bbbb-0002", status("B")]);
    await run(() => actions.setActiveRoom("qm-aaaa-0001"));
    expect(store.guide.open).toBe(true);
    await run(() => actions.dispatch({ type: "guideClosed" }));
    await run(() => actions.setActiveRoom("qm-bbbb-0002"));
    expect(store.guide.open).toBe(false);

    await run(() => actions.setGuideEnabled(false));
    expect(localStorage.getItem("quillmere_hide_pull_bot_guide")).toBe("1");
    await run(() => actions.setActiveRoom("qm-aaaa-0001"));
    expect(store.guide.open).toBe(false);
    await run(() => actions.setGuideEnabled(true));
    expect(localStorage.getItem("quillmere_hide_pull_bot_guide")).toBeNull();
    await run(() => actions.setActiveRoom("qm-bbbb-0002"));
    expect(store.guide.open).toBe(true);
  });
});

describe("feedback", () => {
  it("clears a toast 4.5 s after it was shown unless another replaced it", async () => {
    await run(() => actions.showToast("one"));
    await advance(4_499);
    expect(store.toast).toBe("one");
    await advance(1);
    expect(store.toast).toBeNull();

    await run(() => actions.showToast("one"));
    await advance(3_000);
    await run(() => actions.showToast("two"));
    await advance(1_500);
    expect(store.toast).toBe("two");
    await advance(3_000);
    expect(store.toast).toBeNull();
  });

  it("marks a copy for 1.8 s; a refused copy shows the error and the text to copy by hand", async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    let ok: boolean | undefined;
    await run(async () => {
      ok = await actions.copy("mcp-json", "{}");
    });
    expect([ok, store.copiedKey, store.error]).toEqual([true, "mcp-json", null]);
    await advance(1_800);
    expect(store.copiedKey).toBeNull();

    await run(async () => {
      ok = await actions.copy("about-site", "x");
    });
    expect([ok, store.copiedKey, store.error, store.manualCopy]).toEqual([false, null, "剪贴板复制失败，请手动选中复制", "x"]);
  });

  it("starts the clipboard write at once for a text still on its way", async () => {
    const write = vi.fn().mockResolvedValue(undefined);
    class FakeItem {
      constructor(readonly items: Record<string, Promise<Blob>>) {}
    }
    vi.stubGlobal("ClipboardItem", FakeItem);
    Object.defineProperty(navigator, "clipboard", { value: { write, writeText: vi.fn() }, configurable: true });
    let answer!: (text: string) => void;
    const prompt = new Promise<string>((r) => (answer = r));
    let done!: Promise<boolean>;
    act(() => {
      done = actions.copy("generic-agent-prompt", prompt);
    });
    // Written in the same turn as the click, before the text has arrived.
    expect(write).toHaveBeenCalledTimes(1);
    const item = write.mock.calls[0][0][0] as FakeItem;
    answer("join qm-aaaa-0001");
    await run(() => done);
    expect(await (await item.items["text/plain"]).text()).toBe("join qm-aaaa-0001");
    expect(store.copiedKey).toBe("generic-agent-prompt");
    vi.unstubAllGlobals();
  });
});

describe("the home screen's way back", () => {
  it("counts the open rooms and names the earliest-added one, in either language", async () => {
    const button = () => container.querySelector<HTMLButtonElement>('[data-testid="home-return"]');
    expect(button()).toBeNull();
    await addRooms(
      ["qm-0000-0000", status("Ended", { closed: true })],
      ["qm-1111-1111", status("First", { expires_at: 1 })],
      ["qm-2222-2222", status("Second")],
      ["qm-3333-3333", status("Third")],
    );
    expect(button()?.textContent).toBe("回到进行中的会议（共 3 间 ·「First」）");
    await run(() => actions.setLang("en"));
    expect(button()?.textContent).toBe('Return to active rooms (3 · "First")');
    await run(() => button()!.click());
    expect(store.activeRoomId).toBe("qm-1111-1111");
  });
});

describe("failure texts", () => {
  const ROOM = "qm-aaaa-0001";
  const scout = { member_id: "m-00000001", name: "Scout", role: "agent", owner_id: "m-host-aaaaaa" };
  const codex: DiscoveredBot = { id: "codex", display_name: "Codex", provider: "codex", can_one_click_pull: true };
  const inRoom = async () => {
    await addRooms([ROOM, status("A", { members: [status("A").members[0], scout] })]);
    await run(() => actions.setActiveRoom(ROOM));
  };
  const banner = () => store.error;

  // Each failing command, what leads to it and where its text shows; the text
  // in Chinese, and in English where it differs.
  const cases: {
    name: string;
    command: string;
    act: () => unknown;
    setup?: () => Promise<void>;
    shown?: () => string | null | undefined;
    zh: string;
    en?: string;
  }[] = [
    { name: "create", command: "create_room", act: () => actions.createRoom(), zh: `创建会议失败: ${ERR}` },
    {
      name: "join",
      command: "join_room",
      setup: () => run(() => actions.dispatch({ type: "joinInputChanged", text: ROOM })),
      act: () => actions.joinRoom(),
      zh: `入会失败: ${ERR}`,
    },
    {
      name: "sign-in",
      command: "auth_login",
      act: () => actions.submitAuth("login", "a@example.com", "secret1", ""),
      shown: () => store.auth.error,
      zh: ERR,
    },
    {
      name: "registration",
      command: "auth_register",
      act: () => actions.submitAuth("register", "a@example.com", "secret1", "Ann"),
      shown: () => store.auth.error,
      zh: ERR,
    },
    {
      name: "profile save",
      command: "auth_update_profile",
      setup: () => run(() => actions.dispatch({ type: "sessionLoaded", session: { token: "t", user: { display_name: "Ann" } } })),
      act: () => actions.saveDisplayName("Anna"),
      zh: ERR,
    },
    { name: "send", command: "send_room_message", setup: inRoom, act: () => actions.send(ROOM, "hi"), zh: `发送失败: ${ERR}` },
    {
      name: "whisper",
      command: "send_private_whisper",
      setup: async () => {
        await inRoom();
        await run(() => actions.dispatch({ type: "whisperModeSet", on: true }));
      },
      act: () => actions.send(ROOM, "psst"),
      zh: `发送私密耳语失败: ${ERR}`,
    },
    {
      name: "resend of a held message",
      command: "send_room_message",
      setup: async () => {
        await inRoom();
        const guardrail = { allowed: false, findings: [], redacted_text: "x" };
        await run(() => actions.dispatch({ type: "reviewAdded", roomId: ROOM, text: "x", quote: null, guardrail, nowMs: 7_000 }));
      },
      act: () => actions.resolveReview(ROOM, store.rooms.get(ROOM)!.items.items.last()!.id, "allowed"),
      zh: `放行发送失败: ${ERR}`,
    },
    { name: "approval", command: "decide_approval", setup: inRoom, act: () => actions.decideApproval(ROOM, "r1", true), zh: `提交审核决策失败: ${ERR}` },
    { name: "lock", command: "set_room_locked", setup: inRoom, act: () => actions.toggleLock(ROOM), zh: `切换锁门状态失败: ${ERR}` },
    {
      name: "relay switch",
      command: "set_room_allow_relay",
      setup: inRoom,
      act: () => actions.switchRelay(true),
      zh: `切换传输模式失败：${ERR}`,
      en: `Failed to switch transport mode: ${ERR}`,
    },
    { name: "rename", command: "rename_room_member", setup: inRoom, act: () => actions.saveRename(scout.member_id, "Ranger"), zh: ERR },
    {
      name: "removal",
      command: "kick_room_member",
      setup: async () => {
        await inRoom();
        const confirm = { kind: "kick" as const, memberId: scout.member_id, memberName: scout.name, busy: false };
        await run(() => actions.dispatch({ type: "confirmOpened", confirm }));
      },
      act: () => actions.confirm(),
      zh: ERR,
    },
    {
      name: "ending the room",
      command: "close_room",
      setup: async () => {
        await inRoom();
        await run(() => actions.dispatch({ type: "confirmOpened", confirm: { kind: "disband", busy: false } }));
      },
      act: () => actions.confirm(),
      zh: ERR,
    },
    { name: "pull", command: "pull_in_local_bot", setup: inRoom, act: () => actions.pullAgent(codex), zh: `拉入 Codex 失败: ${ERR}` },
    { name: "owner prompt", command: "get_owner_pull_prompt", setup: inRoom, act: () => actions.copyOwnerPrompt(codex), zh: ERR },
    { name: "generic prompt", command: "get_owner_pull_prompt", setup: inRoom, act: () => actions.copyGenericPrompt(), zh: ERR },
    { name: "scan", command: "discover_bots", act: () => actions.scanBots(true), zh: `本机扫描失败: ${ERR}` },
    {
      name: "manual update check",
      command: "check_app_update",
      act: () => actions.checkUpdate(true),
      shown: () => store.update.aboutMessage?.text,
      zh: `检查更新失败：${ERR}`,
      en: `Update check failed: ${ERR}`,
    },
    {
      name: "download",
      command: "download_and_open_update",
      setup: () =>
        run(() =>
          actions.dispatch({
            type: "updateCheckAnswered",
            manual: false,
            info: {
              current_version: "0.6.1",
              latest_version: "0.7.0",
              min_supported_version: "0.1.0",
              update_available: true,
              force_update: false,
              release_notes: "",
              download_url: "https://example.com/q.dmg",
            },
          }),
        ),
      act: () => actions.downloadUpdate(),
      zh: `下载更新失败: ${ERR}`,
    },
    { name: "opening a link", command: "open_external_url", act: () => actions.openExternal("https://example.com"), zh: `打开链接失败：${ERR}` },
    {
      name: "a refused clipboard write",
      command: "",
      setup: async () => {
        const writeText = vi.fn().mockRejectedValue(new Error("denied"));
        Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
      },
      act: () => actions.copy("mcp-json", "{}"),
      zh: "剪贴板复制失败，请手动选中复制",
    },
  ];

  const langs: Lang[] = ["zh", "en"];
  it.each(cases.flatMap((c) => langs.map((lang) => [c.name, lang, c] as const)))("%s in %s", async (_name, lang, c) => {
    await c.setup?.();
    await run(() => actions.setLang(lang));
    failing = c.command;
    await run(() => c.act());
    expect((c.shown ?? banner)()).toBe(lang === "en" ? (c.en ?? c.zh) : c.zh);
  });
});
