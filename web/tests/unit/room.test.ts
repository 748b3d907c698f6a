import { describe, expect, it } from "vitest";
import { agentCards, pullKey, withoutPrefix, type CardKey } from "../../src/room/agents";
import { composerKeyAction, quoteExcerpt, resendFlags, wrapIndex } from "../../src/room/composer";
import { shortInvitation } from "../../src/room/invite";
import { applyMention, mentionCandidates, mentionQuery, ownAgents, ownerNameOf } from "../../src/room/mentions";
import { recognizePaste } from "../../src/room/paste";
import { bubbleTone, continuesGroup, inboundFindingLine, memberTone, reviewFindingLine, rosterActions } from "../../src/room/present";
import { applyPullEvent, markAgentJoined, pullLineTone, shownTask, type PullTasks } from "../../src/room/pulls";
import { append, emptyTimeline, find, freshId, update } from "../../src/state/timeline";
import type { ChatItem, DiscoveryResponse, MemberInfo, TimelineItem } from "../../src/state/types";

describe("paste recognition", () => {
  const cases: [string, string, { input: string; passcode?: string; autoDetected: boolean }][] = [
    ["the Chinese short invitation", "邀请你加入 Quillmere 加密协作会议\n主题：周会\n会议号：qm-8492-x7k9\n入会密码：482913\n打开 Quillmere APP", { input: "qm-8492-x7k9", passcode: "482913", autoDetected: true }],
    ["the English short invitation", "You're invited\nTopic: Sync\nRoom Code: qm-8492-x7k9\nPasscode: 4829-13ab\nOpen Quillmere App", { input: "qm-8492-x7k9", passcode: "4829-13ab", autoDetected: true }],
    ["code and passcode on one line, code lower-cased", "会议号: QM-AB12-CD34 密码：abcd", { input: "qm-ab12-cd34", passcode: "abcd", autoDetected: true }],
    ["passcode marker in any case", "qm-aaaa-bbbb PASSCODE: 123456", { input: "qm-aaaa-bbbb", passcode: "123456", autoDetected: true }],
    ["several lines with a code and no passcode", "see you\nqm-1111-2222\nbye", { input: "qm-1111-2222", autoDetected: true }],
    ["an invitation address beside code and passcode", "quillmere://join?d=eyJ2IjoxfQ\n会议号：qm-1111-2222\n入会密码：654321", { input: "qm-1111-2222", passcode: "654321", autoDetected: true }],
    ["a code typed in upper case on one line", "QM-1111-2222", { input: "QM-1111-2222", autoDetected: false }],
    ["a passcode under four characters, one line", "qm-1111-2222 密码：123", { input: "qm-1111-2222 密码：123", autoDetected: false }],
    ["a passcode under four characters, two lines", "qm-1111-2222\n密码：123", { input: "qm-1111-2222", autoDetected: true }],
    ["an invitation address alone", "quillmere://join?d=eyJ2IjoxfQ", { input: "quillmere://join?d=eyJ2IjoxfQ", autoDetected: false }],
    ["a code with a part too short", "qm-111-2222\nx", { input: "qm-111-2222\nx", autoDetected: false }],
    ["empty input", "", { input: "", autoDetected: false }],
  ];
  it.each(cases)("%s", (_, text, expected) => {
    expect(recognizePaste(text)).toEqual(expected);
  });
});

const members: MemberInfo[] = [
  { member_id: "m-host-aaaaaa", name: "Ann", role: "human" },
  { member_id: "m-00000001", name: "Scout", role: "agent", owner_id: "m-host-aaaaaa" },
  { member_id: "m-00000002", name: "Magda", role: "human" },
  { member_id: "m-00000003", name: "Helper", role: "agent", owner_id: "m-00000002", owner_name: null },
];

describe("mentions", () => {
  it.each([
    ["@", { query: "", start: 0 }],
    ["hi @Sc", { query: "sc", start: 3 }],
    ["line\n@AG", { query: "ag", start: 5 }],
    ["word@", null],
    ["@Ann done", null],
    ["a @b@c", null],
    ["", null],
  ] as const)("the draft %j asks for %j", (draft, expected) => {
    expect(mentionQuery(draft)).toEqual(expected);
  });

  it.each([
    ["", ["Ann", "Scout", "Magda", "Helper"]],
    ["ag", ["Scout", "Magda", "Helper"]], // every agent, plus names holding the letters
    ["agent", ["Scout", "Helper"]],
    ["en", ["Scout", "Helper"]],
    ["an", ["Ann"]],
    ["zz", []],
  ])("the query %j lists %j", (query, names) => {
    expect(mentionCandidates(members, query).map((m) => m.name)).toEqual(names);
  });

  it("a pick replaces the run from the at sign; owners come from the member list", () => {
    expect(applyMention("hi @Sc", 3, "Scout")).toBe("hi @Scout ");
    expect(ownerNameOf(members[3], members)).toBe("Magda");
    expect(ownerNameOf({ ...members[3], owner_name: "Mags" }, members)).toBe("Mags");
    expect(ownerNameOf(members[0], members)).toBeNull();
    expect(ownAgents(members, "m-host-aaaaaa").map((m) => m.name)).toEqual(["Scout"]);
  });
});

describe("composer keys and quotes", () => {
  const key = (k: string, mods: Partial<{ shiftKey: boolean; ctrlKey: boolean; metaKey: boolean; isComposing: boolean }> = {}) => ({
    key: k,
    shiftKey: false,
    ctrlKey: false,
    metaKey: false,
    isComposing: false,
    ...mods,
  });
  it.each([
    [key("Enter"), false, "send"],
    [key("Enter", { shiftKey: true }), false, "none"],
    [key("Enter", { ctrlKey: true }), false, "newline"],
    [key("Enter", { metaKey: true, shiftKey: true }), false, "newline"],
    [key("Enter", { isComposing: true }), false, "none"],
    [key("Enter"), true, "pick"],
    [key("Tab"), true, "pick"],
    [key("Tab"), false, "none"],
    [key("ArrowDown"), true, "next"],
    [key("ArrowUp"), true, "previous"],
    [key("Escape"), true, "closePicker"],
    [key("Escape"), false, "none"],
  ] as const)("%j with the picker %s is %s", (e, picker, action) => {
    expect(composerKeyAction(e, picker)).toBe(action);
  });

  it("the highlight wraps both ways", () => {
    expect([wrapIndex(2, 1, 3), wrapIndex(0, -1, 3), wrapIndex(1, 1, 3)]).toEqual([0, 2, 2]);
  });

  it("an excerpt flattens white space and cuts at 120 characters, never inside an emoji", () => {
    expect(quoteExcerpt("  a\n\n b\tc  ")).toBe("a b c");
    expect(quoteExcerpt("x".repeat(120))).toBe("x".repeat(120));
    expect(quoteExcerpt("x".repeat(300))).toBe("x".repeat(120) + "…");
    const emoji = quoteExcerpt("🙂".repeat(130));
    expect(Array.from(emoji)).toHaveLength(121);
    expect(emoji.startsWith("🙂".repeat(120))).toBe(true);
  });

  it("a resend asks for the redacted copy or for the bypass; a cancel sends nothing", () => {
    expect(resendFlags("redacted")).toEqual({ allow_redacted: true, bypass_guardrail: false });
    expect(resendFlags("allowed")).toEqual({ allow_redacted: false, bypass_guardrail: true });
    expect(resendFlags("cancelled")).toBeNull();
  });
});

describe("labels of trust and findings", () => {
  it.each([
    [true, "peer_agent", "self"],
    [false, "my_agent", "myAgent"],
    [false, "peer_agent", "peerAgent"],
    [false, "peer_human", "neutral"],
    [false, "owner", "neutral"],
    [false, "system", "neutral"],
    [false, "unknown", "neutral"],
  ] as const)("self %s, trust %s: %s bubble", (isFromSelf, trustLevel, tone) => {
    expect(bubbleTone({ isFromSelf, trustLevel })).toBe(tone);
  });

  it("findings read as bullets, the review's with the severity in upper case", () => {
    const f = { severity: "high", message: "疑似 API 密钥", preview: "sk-ab****" };
    expect(reviewFindingLine(f)).toBe("• [HIGH] 疑似 API 密钥（sk-ab****）");
    expect(inboundFindingLine(f)).toBe("• 疑似 API 密钥");
  });

  it.each([
    ["the user", members[0], "self", true, { rename: false, kick: false }],
    ["the user's agent, as host", members[1], "myAgent", true, { rename: true, kick: true }],
    ["another human, as host", members[2], "neutral", true, { rename: false, kick: true }],
    ["another's agent, as host", members[3], "peerAgent", true, { rename: true, kick: true }],
    ["the user's agent, as guest", members[1], "myAgent", false, { rename: true, kick: true }],
    ["another human, as guest", members[2], "neutral", false, { rename: false, kick: false }],
    ["another's agent, as guest", members[3], "peerAgent", false, { rename: false, kick: false }],
  ] as const)("%s: %s tone, actions", (_, m, tone, isHost, actions) => {
    expect(memberTone(m, "m-host-aaaaaa")).toBe(tone);
    expect(rosterActions(m, "m-host-aaaaaa", isHost, false)).toEqual(actions);
    expect(rosterActions(m, "m-host-aaaaaa", isHost, true)).toEqual({ rename: false, kick: false });
  });
});

describe("timeline order and grouping", () => {
  const chat = (id: string, over: Partial<ChatItem> = {}): ChatItem => ({
    id,
    kind: "chat",
    content: id,
    timestamp: 1000,
    senderName: "Ann",
    senderRole: "human",
    senderOwnerName: null,
    trustLevel: "peer_human",
    isFromSelf: false,
    seq: 1,
    replyTo: null,
    inboundGuardrail: null,
    ...over,
  });

  it("keeps items in arrival order, once per id, and changes one in place without moving it", () => {
    let t = emptyTimeline;
    for (const id of ["a", "b", "a", "c"]) t = append(t, chat(id));
    expect(t.items.map((i) => i.id).toArray()).toEqual(["a", "b", "c"]);
    const before = t;
    t = update(t, "b", (i) => ({ ...i, content: "edited" }));
    expect(t.items.map((i) => i.content).toArray()).toEqual(["a", "edited", "c"]);
    expect(before.items.get(1)!.content).toBe("b");
    expect(update(t, "zz", (i) => i)).toBe(t);
    expect(find(t, "c")?.id).toBe("c");
    expect([freshId(t, "review-1"), freshId(append(t, chat("review-1")), "review-1")]).toEqual(["review-1", "review-1-2"]);
  });

  const system: TimelineItem = { id: "s", kind: "system", content: "x", timestamp: 1000 };
  it.each([
    ["the same sender within five minutes", chat("a"), chat("b", { timestamp: 1300 }), true],
    ["after five minutes", chat("a"), chat("b", { timestamp: 1301 }), false],
    ["another sender", chat("a"), chat("b", { senderName: "Bo" }), false],
    ["the same name as agent", chat("a"), chat("b", { senderRole: "agent" }), false],
    ["the user's own after another's", chat("a"), chat("b", { isFromSelf: true }), false],
    ["an earlier time stamp", chat("a"), chat("b", { timestamp: 999 }), false],
    ["after a system line", system, chat("b"), false],
    ["the first item", undefined, chat("b"), false],
  ] as const)("a message continues the group: %s → %s", (_, prev, item, groups) => {
    expect(continuesGroup(prev, item)).toBe(groups);
  });
});

describe("short invitation", () => {
  it("lists topic, code and passcode in the page language; no passcode, no line", () => {
    expect(shortInvitation("zh", "周会", "qm-1111-2222", "482913").split("\n")).toEqual([
      "邀请你加入 Quillmere 加密协作会议",
      "主题：周会",
      "会议号：qm-1111-2222",
      "入会密码：482913",
      "打开 Quillmere APP → 点击「加入会议」直接粘贴整段即可加入。",
    ]);
    const en = shortInvitation("en", "Sync", "qm-1111-2222", null);
    expect(en.split("\n")).toEqual([
      "You're invited to an Quillmere E2E encrypted room",
      "Topic: Sync",
      "Room Code: qm-1111-2222",
      'Open Quillmere App → click "Join Room" and paste this message.',
    ]);
    expect(recognizePaste(en)).toEqual({ input: "qm-1111-2222", autoDetected: true });
  });
});

describe("pull tasks", () => {
  const ev = (pull_id: string, stage: string, line = "x", bot_name = "Codex") => ({
    room_id: "r",
    pull_id,
    bot_name,
    stage,
    line,
    timestamp: 1,
  });
  const feed = (events: ReturnType<typeof ev>[], tasks: PullTasks = new Map()) =>
    events.reduce((t, e) => applyPullEvent(t, e, e.line), tasks);

  it.each([
    [["spawned"], "running"],
    [["failed"], "failed"],
    [["spawned", "stdout", "exited"], "exited"],
    [["spawned", "failed", "stdout"], "failed"],
  ])("stages %j leave the task %s", (stages, status) => {
    expect(feed(stages.map((s) => ev("p", s))).get("r")![0].status).toBe(status);
  });

  it("keeps the last 160 lines before each new one", () => {
    const tasks = feed(Array.from({ length: 200 }, (_, i) => ev("p", "stdout", `l${i}`)));
    const lines = tasks.get("r")![0].lines;
    expect(lines).toHaveLength(161);
    expect([lines[0], lines[160]]).toEqual(["l39", "l199"]);
  });

  it("an agent joining marks one pending task, by name or as the only pending one", () => {
    const two = feed([ev("a", "spawned", "x", "Codex"), ev("b", "spawned", "x", "writer")]);
    const r = markAgentJoined(two, "r", "Hermes writer", "joined");
    expect(r.tasks.get("r")!.map((t) => t.status)).toEqual(["running", "connected"]);
    expect(r.settled).toBe(false);

    const one = feed([ev("a", "spawned", "x", "Codex")]);
    const lone = markAgentJoined(one, "r", "Someone else", "joined");
    expect(lone.tasks.get("r")![0]).toMatchObject({ status: "connected", lines: ["x", "joined"] });
    expect(lone.settled).toBe(true);
    // Connected stays connected.
    expect(feed([ev("a", "exited")], lone.tasks).get("r")![0].status).toBe("connected");

    const failed = feed([ev("a", "failed")]);
    expect(markAgentJoined(failed, "r", "Codex", "joined").marked).toBe(false);
    const exited = feed([ev("a", "spawned"), ev("a", "exited")]);
    expect(markAgentJoined(exited, "r", "Codex", "joined").marked).toBe(true);
    expect(markAgentJoined(new Map(), "r", "Codex", "joined").marked).toBe(false);
  });

  it("shows the selected task, else the last; colours lines by their text", () => {
    const list = feed([ev("a", "spawned"), ev("b", "spawned")]).get("r")!;
    expect(shownTask(list, "a")?.pullId).toBe("a");
    expect(shownTask(list, "zz")?.pullId).toBe("b");
    expect(shownTask([], null)).toBeUndefined();
    expect(["[stderr] x", "启动失败", "✓ ok", "$ codex", "plain", "✓ 异常"].map(pullLineTone)).toEqual([
      "error",
      "error",
      "success",
      "command",
      "plain",
      "error",
    ]);
  });
});

describe("agent cards", () => {
  const bot = (id: string, provider: string, over = {}) => ({
    id,
    display_name: id,
    provider,
    can_one_click_pull: true,
    ...over,
  });
  const agents: DiscoveryResponse = {
    bots: [
      bot("Orca Scout", "orca-cli", { description: "watches CI" }),
      bot("Codex", "codex"),
      bot("Claude Code", "claude-code"),
      bot("Hermes · writer", "hermes", { launch_target: "writer" }),
      bot("Aider", "aider"),
      bot("Cursor", "cursor"),
    ],
    recent_projects: Array.from({ length: 8 }, (_, i) => ({ project_name: `p${i}`, path: `/src/p${i}` })),
    recent_codex_sessions: [{ session_id: "0199aa1b", project_name: "p1", cwd: "/src/p1", updated_at: 1 }],
    mcp_config_json: "{}",
  };
  const openCards = (query: string, flags: CardKey[] = []) => {
    const cards = agentCards(agents, query, new Set(flags));
    return (Object.keys(cards) as CardKey[]).filter((k) => cards[k]?.open);
  };

  it("shows the cards of the found families; their own flags open them while there is no query", () => {
    const cards = agentCards(agents, "", new Set(["codex"]));
    expect(cards.openclaw).toBeNull();
    expect(cards.claude!.projects).toHaveLength(6);
    expect(openCards("", ["codex", "other"])).toEqual(["codex", "other"]);
    expect(agentCards({ ...agents, bots: [] }, "", new Set()).other).toEqual({ open: false });
  });

  it.each([
    ["claude", ["claude"]],
    ["OTHER", ["other"]],
    ["其他", ["other"]],
    ["writer", ["hermes"]],
    ["ci", ["orca"]],
    ["0199", ["codex"]],
    ["p3", ["codex"]], // Claude Code opens only for its own name
    ["aider", ["cli_extra"]],
    ["nothing", []],
  ])("the query %j opens %j whatever the flags", (query, open) => {
    expect(openCards(query, ["orca", "hermes", "desktop_ide"])).toEqual(open);
  });

  it("names pulls by agent, project or session; drops a family prefix once", () => {
    expect([pullKey("codex"), pullKey("codex", "/src/p1"), pullKey("codex", "/src/p1", "0199")]).toEqual([
      "codex",
      "codex:/src/p1",
      "codex:s:0199",
    ]);
    expect(withoutPrefix("Hermes · writer · Hermes · x", "Hermes · ")).toBe("writer · Hermes · x");
  });
});

describe("hold and resend", () => {
  const status = {
    topic: "t",
    is_host: true,
    local_member_id: "m-host-aaaaaa",
    members: [],
    max_members: 4,
    room_locked: false,
    expires_at: 2e9,
    closed: false,
    allow_relay: true,
  };
  const view = (roomId: string) => ({
    roomId,
    status,
    passcode: null,
    wechatPromptCard: null,
    canPullLocalBots: true,
    unreadCount: 0,
    items: emptyTimeline,
  });
  const guardrail = { allowed: false, findings: [{ severity: "high", message: "m", preview: "p" }], redacted_text: "r" };
  const quote = { seq: 3, msg_id: "q", sender_name: "Bo", excerpt: "e" };

  it("puts the review card into the room the message was written in, once, and resolves it for good", async () => {
    const { initialPageState, pageReducer } = await import("../../src/state/store");
    let s = initialPageState({ lang: "zh", themeMode: "system", guideEnabled: false, anonName: "a", now: 0 });
    s = pageReducer(s, { type: "roomsAdded", views: [view("r1"), view("r2")] });
    s = pageReducer(s, { type: "roomActivated", roomId: "r2", guideHidden: true });
    // The answer for r1 arrives after the user moved on to r2.
    s = pageReducer(s, { type: "reviewAdded", roomId: "r1", text: "key", quote, guardrail, nowMs: 1_700_000_000_123 });
    s = pageReducer(s, { type: "reviewAdded", roomId: "r1", text: "key2", quote: null, guardrail, nowMs: 1_700_000_000_123 });
    const cards = s.rooms.get("r1")!.items.items.toArray();
    expect(cards.map((c) => c.id)).toEqual(["review-1700000000123", "review-1700000000123-2"]);
    expect(cards[0]).toMatchObject({ kind: "review", content: "key", timestamp: 1_700_000_000, pendingReview: { originalContent: "key", replyTo: quote, guardrail } });
    expect(s.rooms.get("r2")!.items.items.size).toBe(0);

    s = pageReducer(s, { type: "reviewResolved", roomId: "r1", itemId: cards[0].id, choice: "redacted" });
    const resolved = s.rooms.get("r1")!.items.items.get(0)!;
    expect(resolved.kind === "review" && resolved.pendingReview.resolved).toBe("redacted");
  });
});
