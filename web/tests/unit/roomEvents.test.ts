import { describe, expect, it } from "vitest";
import { addRoom, applyRoomEvent, markRead, openRooms, replaceStatus, roomList } from "../../src/state/roomEvents";
import type { ChatItem, MemberInfo, RoomEvent, RoomStatus, RoomView, Rooms, WhisperItem } from "../../src/state/types";
import type { Lang } from "../../src/i18n/texts";
import { timelineOf } from "../../src/state/timeline";

// One hosted room: the user (host), the user's agent, a peer and the peer's agent.
const members: MemberInfo[] = [
  { member_id: "m-host-aaaaaa", name: "Alice", role: "human", listening: true },
  { member_id: "m-00000001", name: "Scout", role: "agent", owner_id: "m-host-aaaaaa", owner_name: "Alice" },
  { member_id: "m-00000002", name: "Bob", role: "human" },
  { member_id: "m-00000003", name: "Helper", role: "agent", owner_id: "m-00000002" },
];

function status(over: Partial<RoomStatus> = {}): RoomStatus {
  return {
    topic: "Plan",
    is_host: true,
    local_member_id: "m-host-aaaaaa",
    members,
    max_members: 6,
    room_locked: false,
    expires_at: 2_000,
    closed: false,
    allow_relay: true,
    ...over,
  };
}

function view(roomId: string, over: Partial<RoomView> = {}): RoomView {
  return {
    roomId,
    status: status(),
    passcode: "123456",
    wechatPromptCard: "card",
    canPullLocalBots: true,
    unreadCount: 0,
    items: timelineOf([{ id: "init-" + roomId, kind: "system", content: "opened", timestamp: 1 }]),
    ...over,
  };
}

const ROOM = "qm-aaaa-bbbb";
const rooms0: Rooms = new Map([[ROOM, view(ROOM)]]);

function message(id: string, over: Record<string, unknown> = {}): RoomEvent {
  return {
    event: "message_received",
    message: {
      seq: 7,
      msg_id: id,
      sender_name: "Helper",
      sender_role: "agent",
      sender_owner_id: "m-00000002",
      content: "hi <b>there</b>",
      timestamp: 100,
    },
    is_from_self: false,
    trust_level: "peer_agent",
    inbound_guardrail: { allowed: true, findings: [], redacted_text: "hi" },
    ...over,
  } as RoomEvent;
}

function run(events: RoomEvent[], opts: { active?: string | null; lang?: Lang; rooms?: Rooms } = {}) {
  let rooms = opts.rooms ?? rooms0;
  let agentJoined;
  for (const event of events) {
    const r = applyRoomEvent(rooms, { room_id: ROOM, event }, { activeRoomId: opts.active ?? null, lang: opts.lang ?? "zh" });
    rooms = r.rooms;
    agentJoined = r.agentJoined ?? agentJoined;
  }
  return { room: rooms.get(ROOM)!, rooms, agentJoined };
}

const itemsOf = (v: RoomView) => v.items.items.toArray();
const lastItem = (v: RoomView) => v.items.items.last()!;

describe("chat messages", () => {
  it("append a chat item, taking the agent's owner name from the member list", () => {
    const { room } = run([message("msg-1")]);
    expect(itemsOf(room)).toHaveLength(2);
    expect(lastItem(room)).toEqual<ChatItem>({
      id: "msg-1",
      kind: "chat",
      senderName: "Helper",
      senderRole: "agent",
      senderOwnerName: "Bob",
      trustLevel: "peer_agent",
      isFromSelf: false,
      content: "hi <b>there</b>",
      timestamp: 100,
      seq: 7,
      replyTo: null,
      inboundGuardrail: { allowed: true, findings: [], redacted_text: "hi" },
    });
  });

  it("are taken once per message id", () => {
    const { room } = run([message("msg-1"), message("msg-1"), message("msg-2")]);
    expect(itemsOf(room).map((i) => i.id)).toEqual(["init-" + ROOM, "msg-1", "msg-2"]);
    expect(room.unreadCount).toBe(2);
  });

  it.each([
    ["someone else, room not active", false, null, 1],
    ["the user, room not active", true, null, 0],
    ["someone else, room active", false, ROOM, 0],
  ])("count as unread: %s", (_name, self, active, unread) => {
    const { room } = run([message("m", { is_from_self: self })], { active });
    expect(room.unreadCount).toBe(unread);
  });

  it("reset their unread count when the room becomes active", () => {
    const { rooms } = run([message("a"), message("b")]);
    expect(markRead(rooms, ROOM).get(ROOM)!.unreadCount).toBe(0);
  });
});

describe("whispers", () => {
  it("store the sender text of the language at arrival and leave the unread count alone", () => {
    const whisper = (id: string, self: boolean): RoomEvent => ({
      event: "private_whisper_received",
      whisper: { msg_id: id, sender_name: "Scout", sender_role: "agent", content: "psst", timestamp: 5 },
      is_from_self: self,
      trust_level: "owner_whisper",
    });
    const zh = run([whisper("w1", true), whisper("w2", false), whisper("w2", false)]).room;
    expect(itemsOf(zh).slice(1).map((i) => [i.id, (i as WhisperItem).senderName])).toEqual([
      ["whisper-w1", "我 → 我的 Agent（私密耳语）"],
      ["whisper-w2", "Scout → 我（私密汇报）"],
    ]);
    expect(zh.unreadCount).toBe(0);
    const en = run([whisper("w3", false)], { lang: "en" }).room;
    expect((lastItem(en) as WhisperItem).senderName).toBe("Scout → You (Private Report)");
  });
});

describe("approvals", () => {
  const request: RoomEvent = {
    event: "approval_requested",
    request: { request_id: "r1", requester_name: "Scout", title: "Run", detail: "rm -rf build", timestamp: 9 },
  };
  const decided = (approved: boolean, note: string): RoomEvent => ({
    event: "approval_decided",
    decision: { request_id: "r1", approved, owner_note: note },
  });

  it("a decision without its request changes nothing", () => {
    const { rooms } = run([decided(true, "")]);
    expect(rooms).toBe(rooms0);
  });

  it("a request becomes an approval item that later decisions update in place", () => {
    const { room } = run([request, request, decided(true, "ok"), decided(false, "no")]);
    expect(itemsOf(room)).toHaveLength(2);
    const item = lastItem(room);
    expect(item).toMatchObject({ id: "approval-r1", kind: "approval", senderName: "Scout", content: "rm -rf build", timestamp: 9 });
    expect(item.kind === "approval" && item.pendingApproval.decision).toEqual({ request_id: "r1", approved: false, owner_note: "no" });
  });
});

describe("member changes", () => {
  const change = (kind: string, member: MemberInfo, count: number, locked = false): RoomEvent => ({
    event: "member_changed",
    kind,
    member,
    members_count: count,
    room_locked: locked,
  });
  const carol: MemberInfo = { member_id: "m-00000004", name: "Carol", role: "human" };
  const bobsBot: MemberInfo = { member_id: "m-00000005", name: "Codex", role: "agent", owner_id: "m-00000002" };

  it("a join adds the member once, writes one line and reports a joined agent", () => {
    const { room, agentJoined } = run([change("joined", bobsBot, 5, true), change("joined", bobsBot, 5, true)]);
    expect(room.status.members.filter((m) => m.member_id === bobsBot.member_id)).toHaveLength(1);
    expect(room.status.room_locked).toBe(true);
    expect(itemsOf(room).slice(1).map((i) => [i.id, i.content])).toEqual([
      ["mem-joined-m-00000005-5", "Codex (Bob的 Agent) 加入了会议（当前 5/6 席） · 房间已锁门"],
    ]);
    expect(agentJoined).toEqual({ roomId: ROOM, member: bobsBot });
  });

  it("a human joining is not reported as an agent", () => {
    const { room, agentJoined } = run([change("joined", carol, 5)], { lang: "en" });
    expect(lastItem(room).content).toBe("Carol (Human) joined the room (5/6 seats)");
    expect(agentJoined).toBeUndefined();
  });

  it("a leave or kick removes the member; one not listed only adds the line", () => {
    const helper = members[3];
    const { room } = run([change("kicked", helper, 3), change("left", carol, 3)]);
    expect(room.status.members.map((m) => m.member_id)).toEqual(["m-host-aaaaaa", "m-00000001", "m-00000002"]);
    expect(itemsOf(room).slice(1).map((i) => i.content)).toEqual([
      "Helper (Bob的 Agent) 被移出会议（当前 3/6 席）",
      "Carol (人) 离开了会议（当前 3/6 席）",
    ]);
  });

  it("presence changes set the member's listening flag", () => {
    const { room } = run([{ event: "member_presence_changed", member_id: "m-00000001", listening: false }]);
    expect(room.status.members[1].listening).toBe(false);
    expect(itemsOf(room)).toHaveLength(1);
  });

  it("renaming a human renames the owner shown for that human's agents", () => {
    const rename: RoomEvent = { event: "member_renamed", member_id: "m-00000002", old_name: "Bob", new_name: "Robert" };
    const { room } = run([rename, rename]);
    expect(room.status.members[2].name).toBe("Robert");
    expect(room.status.members[3].owner_name).toBe("Robert");
    expect(room.status.members[1].owner_name).toBe("Alice");
    expect(itemsOf(room).slice(1).map((i) => [i.id, i.content])).toEqual([
      ["rename-m-00000002-Bob-Robert-1", "✏️ 成员「Bob」已改名为「Robert」"],
      ["rename-m-00000002-Bob-Robert-2", "✏️ 成员「Bob」已改名为「Robert」"],
    ]);
  });
});

describe("room state", () => {
  it("lock changes and the room's end update the status; the end line is written once", () => {
    const closed: RoomEvent = { event: "room_closed", reason: "房主主动散会" };
    const { room } = run([{ event: "room_lock_changed", locked: true }, closed, closed]);
    expect(room.status.room_locked).toBe(true);
    expect(room.status.closed).toBe(true);
    expect(itemsOf(room).slice(1).map((i) => [i.id, i.content])).toEqual([["close-" + ROOM, "会议已结束：房主主动散会"]]);
  });

  it.each([
    ["an unknown kind", { event: "something_new", x: 1 } as RoomEvent, ROOM],
    ["a room the page does not hold", message("x"), "qm-0000-0000"],
  ])("%s changes nothing", (_name, event, roomId) => {
    const r = applyRoomEvent(rooms0, { room_id: roomId, event }, { activeRoomId: null, lang: "zh" });
    expect(r.rooms).toBe(rooms0);
  });

  it("a refreshed status replaces only a room that still exists", () => {
    const s = status({ topic: "New" });
    expect(replaceStatus(rooms0, ROOM, s).get(ROOM)!.status.topic).toBe("New");
    expect(replaceStatus(rooms0, "qm-gone-gone", s)).toBe(rooms0);
  });
});

describe("room lists", () => {
  const rooms = [
    view("qm-0000-0001", { status: status({ topic: "A", expires_at: 100 }) }),
    view("qm-0000-0002", { status: status({ topic: "B", expires_at: 900, closed: true }) }),
    view("qm-0000-0003", { status: status({ topic: "C", expires_at: 500 }) }),
    view("qm-0000-0004", { status: status({ topic: "D", expires_at: 50 }) }),
  ].reduce<Rooms>((acc, v) => addRoom(acc, v), new Map());

  it("the sidebar lists open rooms before ended ones, later expiry first", () => {
    expect(roomList(rooms).map((e) => e.topic)).toEqual(["C", "A", "D", "B"]);
    expect(roomList(rooms)[0]).toMatchObject({ membersCount: 4, maxMembers: 6, closed: false, unreadCount: 0 });
  });

  it("open rooms keep the order they were added in", () => {
    expect(openRooms(rooms).map((v) => v.status.topic)).toEqual(["A", "C", "D"]);
  });
});
