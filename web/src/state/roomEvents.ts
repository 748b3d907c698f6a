// How room events from the native side change the page's room views. Pure:
// the page calls it inside a functional state update, tests drive it directly.

import { roleLabel } from "../i18n/format";
import { fixedTexts, texts, type Lang } from "../i18n/texts";
import { append, find, has, timelineOf, update } from "./timeline";
import type {
  ApprovalItem,
  ChatItem,
  CreatedRoomResponse,
  JoinRoomResponse,
  KnownRoomEvent,
  MemberInfo,
  RoomEventPayload,
  RoomStatus,
  RoomView,
  Rooms,
} from "./types";

export interface EventContext {
  activeRoomId: string | null;
  lang: Lang;
  // Unix seconds, for the lines the page writes itself.
  now?: number;
}

export interface EventResult {
  rooms: Rooms;
  // Set when an agent joined a room the page holds: the pull tasks of that
  // room may now be marked as connected.
  agentJoined?: { roomId: string; member: MemberInfo };
}

function memberName(members: MemberInfo[], id: string | null | undefined): string | null {
  if (!id) return null;
  return members.find((m) => m.member_id === id)?.name ?? null;
}

export function applyRoomEvent(rooms: Rooms, payload: RoomEventPayload, ctx: EventContext): EventResult {
  const view = rooms.get(payload.room_id);
  if (!view) return { rooms };
  const active = payload.room_id === ctx.activeRoomId;
  const t = texts[ctx.lang];
  const now = ctx.now ?? Math.floor(Date.now() / 1000);
  let items = view.items;
  let status: RoomStatus = { ...view.status, members: view.status.members.slice() };
  let unread = view.unreadCount;
  let agentJoined: EventResult["agentJoined"];
  const ev = payload.event as KnownRoomEvent;

  switch (ev.event) {
    case "message_received": {
      const { message } = ev;
      if (has(items, message.msg_id)) return { rooms };
      if (!active && !ev.is_from_self) unread += 1;
      const item: ChatItem = {
        id: message.msg_id,
        kind: "chat",
        senderName: message.sender_name,
        senderRole: message.sender_role,
        senderOwnerName: message.sender_owner_name || memberName(status.members, message.sender_owner_id),
        trustLevel: ev.trust_level,
        isFromSelf: ev.is_from_self,
        content: message.content,
        timestamp: message.timestamp,
        seq: message.seq ?? null,
        replyTo: message.reply_to ?? null,
        inboundGuardrail: ev.inbound_guardrail ?? null,
      };
      items = append(items, item);
      break;
    }
    case "private_whisper_received": {
      const { whisper } = ev;
      const id = "whisper-" + whisper.msg_id;
      if (has(items, id)) return { rooms };
      items = append(items, {
        id,
        kind: "whisper",
        senderName: ev.is_from_self ? t.whisperFromSelf : t.whisperToSelf(whisper.sender_name),
        senderRole: whisper.sender_role,
        trustLevel: ev.trust_level,
        isFromSelf: ev.is_from_self,
        content: whisper.content,
        timestamp: whisper.timestamp,
      });
      break;
    }
    case "approval_requested": {
      const { request } = ev;
      const id = "approval-" + request.request_id;
      if (has(items, id)) return { rooms };
      items = append(items, {
        id,
        kind: "approval",
        senderName: request.requester_name,
        content: request.detail,
        timestamp: request.timestamp,
        pendingApproval: { request },
      });
      break;
    }
    case "approval_decided": {
      const id = "approval-" + ev.decision.request_id;
      if (find(items, id)?.kind !== "approval") return { rooms };
      items = update(items, id, (i) =>
        i.kind === "approval"
          ? ({ ...i, pendingApproval: { ...i.pendingApproval, decision: ev.decision } } satisfies ApprovalItem)
          : i,
      );
      break;
    }
    case "member_changed": {
      const { member, kind } = ev;
      status.room_locked = ev.room_locked;
      if (kind === "joined") {
        if (!status.members.some((m) => m.member_id === member.member_id)) status.members.push(member);
        if (member.role === "agent") agentJoined = { roomId: payload.room_id, member };
      } else {
        status.members = status.members.filter((m) => m.member_id !== member.member_id);
      }
      const id = `mem-${kind}-${member.member_id}-${ev.members_count}`;
      if (!has(items, id)) {
        const owner = member.owner_name || memberName(status.members, member.owner_id);
        items = append(items, {
          id,
          kind: "system",
          content: t.sysMemberAction(
            member.name,
            roleLabel(ctx.lang, member.role, owner),
            kind,
            ev.members_count,
            status.max_members,
            ev.room_locked,
          ),
          timestamp: now,
        });
      }
      break;
    }
    case "member_presence_changed": {
      status.members = status.members.map((m) =>
        m.member_id === ev.member_id ? { ...m, listening: ev.listening } : m,
      );
      break;
    }
    case "member_renamed": {
      status.members = status.members.map((m) => {
        let next = m;
        if (m.member_id === ev.member_id) next = { ...next, name: ev.new_name };
        if (m.owner_id === ev.member_id) next = { ...next, owner_name: ev.new_name };
        return next;
      });
      items = append(items, {
        id: `rename-${ev.member_id}-${ev.old_name}-${ev.new_name}-${items.items.size}`,
        kind: "system",
        content: t.sysMemberRenamed(ev.old_name, ev.new_name),
        timestamp: now,
      });
      break;
    }
    case "room_lock_changed":
      status.room_locked = ev.locked;
      break;
    case "room_closed": {
      status.closed = true;
      const id = "close-" + payload.room_id;
      // Item ids stay unique even if the end is reported twice.
      if (!has(items, id)) {
        items = append(items, {
          id,
          kind: "system",
          content: fixedTexts.roomClosedLine(ev.reason),
          timestamp: now,
        });
      }
      break;
    }
    default:
      return { rooms };
  }

  const next = new Map(rooms);
  next.set(payload.room_id, { ...view, status, unreadCount: unread, items });
  return { rooms: next, agentJoined };
}

// --- Other room-view changes the page makes -------------------------------

export function addRoom(rooms: Rooms, view: RoomView): Rooms {
  const next = new Map(rooms);
  next.set(view.roomId, view);
  return next;
}

// The view of a room this page created, with its opening line.
export function createdRoomView(r: CreatedRoomResponse, minutes: number, now: number): RoomView {
  return {
    roomId: r.room_id,
    status: r.status,
    passcode: r.passcode,
    wechatPromptCard: r.wechat_prompt_card,
    canPullLocalBots: true,
    // An answer without the flag counts as registered.
    ...(r.room_code_registered === false ? { unregisteredInviteUri: r.invite_uri } : {}),
    unreadCount: 0,
    items: timelineOf([
      {
        id: "init-" + r.room_id,
        kind: "system",
        content: fixedTexts.createdLine(r.status.topic, r.room_id, minutes, r.status.max_members),
        timestamp: now,
      },
    ]),
  };
}

export function joinedRoomView(r: JoinRoomResponse, now: number): RoomView {
  return {
    roomId: r.room_id,
    status: r.status,
    passcode: r.passcode,
    wechatPromptCard: r.wechat_prompt_card,
    canPullLocalBots: r.can_pull_local_bots,
    unreadCount: 0,
    items: timelineOf([
      {
        id: "join-" + r.room_id,
        kind: "system",
        content: fixedTexts.joinedLine(r.status.topic, r.status.members.length, r.status.max_members),
        timestamp: now,
      },
    ]),
  };
}

export function updateRoom(rooms: Rooms, roomId: string, fn: (v: RoomView) => RoomView): Rooms {
  const view = rooms.get(roomId);
  if (!view) return rooms;
  const next = new Map(rooms);
  next.set(roomId, fn(view));
  return next;
}

export function removeRoom(rooms: Rooms, roomId: string): Rooms {
  if (!rooms.has(roomId)) return rooms;
  const next = new Map(rooms);
  next.delete(roomId);
  return next;
}

// Only a room the page still holds takes the refreshed status.
export function replaceStatus(rooms: Rooms, roomId: string, status: RoomStatus): Rooms {
  const view = rooms.get(roomId);
  if (!view) return rooms;
  const next = new Map(rooms);
  next.set(roomId, { ...view, status });
  return next;
}

export function markRead(rooms: Rooms, roomId: string): Rooms {
  const view = rooms.get(roomId);
  if (!view || view.unreadCount === 0) return rooms;
  const next = new Map(rooms);
  next.set(roomId, { ...view, unreadCount: 0 });
  return next;
}

export interface RoomListEntry {
  roomId: string;
  topic: string;
  expiresAt: number;
  closed: boolean;
  membersCount: number;
  maxMembers: number;
  unreadCount: number;
}

// Sidebar order: open rooms first, then ended ones; later expiry first within each.
export function roomList(rooms: Rooms): RoomListEntry[] {
  return [...rooms.values()]
    .map((v) => ({
      roomId: v.roomId,
      topic: v.status.topic,
      expiresAt: v.status.expires_at,
      closed: v.status.closed,
      membersCount: v.status.members.length,
      maxMembers: v.status.max_members,
      unreadCount: v.unreadCount,
    }))
    .sort((a, b) => Number(a.closed) - Number(b.closed) || b.expiresAt - a.expiresAt);
}

// Rooms still running, in the order they were added.
export function openRooms(rooms: Rooms): RoomView[] {
  return [...rooms.values()].filter((v) => !v.status.closed);
}
