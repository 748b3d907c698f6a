// The rooms: their views and events, the room screen's own state (composer,
// panel, sidebar) and the agent pull-ins with their drawer.

import { fixedTexts } from "../../i18n/texts";
import { timeOfDay } from "../../i18n/format";
import type { ReviewChoice } from "../../room/composer";
import { applyPullEvent, endPullTasks, markAgentJoined } from "../../room/pulls";
import { applyRoomEvent, markRead, removeRoom, replaceStatus, updateRoom } from "../roomEvents";
import type { Handlers, PageState, SidebarState } from "../store";
import { append, freshId, update } from "../timeline";
import type {
  BotPullEventPayload,
  DiscoveryResponse,
  GuardrailReport,
  QuotedMessage,
  RoomEventPayload,
  RoomStatus,
  RoomView,
} from "../types";

export type NativeEvent = { room: RoomEventPayload } | { pull: BotPullEventPayload };

export type RoomAction =
  // `guideHidden` is the stored hide flag, read at the moment of entry.
  | { type: "roomsAdded"; views: RoomView[] }
  | { type: "roomActivated"; roomId: string | null; guideHidden: boolean }
  // The native events that arrived since the last batch, in their order.
  | { type: "nativeEventsReceived"; events: NativeEvent[]; now: number }
  | { type: "roomStatusRefreshed"; roomId: string; status: RoomStatus }
  | { type: "clockTicked"; now: number }
  | { type: "localAgentsLoaded"; agents: DiscoveryResponse }
  | { type: "roomCreated"; view: RoomView; guideHidden: boolean }
  | { type: "roomJoined"; view: RoomView; guideHidden: boolean }
  | { type: "roomDeleted"; roomId: string; guideHidden: boolean }
  // The composer and timeline.
  | { type: "whisperModeSet"; on: boolean }
  | { type: "quoteStarted"; quote: QuotedMessage }
  | { type: "quoteCancelled" }
  | { type: "reviewAdded"; roomId: string; text: string; quote: QuotedMessage | null; guardrail: GuardrailReport; nowMs: number }
  | { type: "reviewResolved"; roomId: string; itemId: string; choice: ReviewChoice }
  | { type: "approvalNoteChanged"; requestId: string; text: string }
  // The header and panel.
  | { type: "passcodeVisibilityToggled" }
  | { type: "relaySwitchStarted" }
  | { type: "relaySwitched"; roomId: string; allow: boolean; status: RoomStatus }
  | { type: "relaySwitchFailed" }
  | { type: "renameOpened"; memberId: string }
  | { type: "renameClosed" }
  | { type: "renameStarted" }
  | { type: "renameFailed" }
  | { type: "renamed"; roomId: string; status: RoomStatus }
  | { type: "memberKicked"; roomId: string; status: RoomStatus }
  | { type: "roomClosedByUser"; roomId: string }
  // The sidebar and the pull drawer.
  | { type: "sidebarChanged"; patch: Partial<SidebarState> }
  | { type: "pullStarted"; key: string }
  | { type: "pullAnswered"; pullId: string }
  | { type: "pullFailed"; error: string }
  | { type: "pullEventReceived"; payload: BotPullEventPayload }
  | { type: "scanStarted" }
  | { type: "scanFinished" }
  | { type: "drawerToggled" }
  | { type: "drawerClosed" }
  | { type: "drawerAutoClosed"; token: number }
  | { type: "pullTaskSelected"; pullId: string }
  | { type: "pullLogsCleared" };

// The room switch: the per-room editors close, the room counts as read, and
// the first-room guide opens at the first entry of the page life.
function switchRoom(state: PageState, roomId: string | null, guideHidden: boolean): PageState {
  if (roomId === state.activeRoomId) return state;
  const next: PageState = { ...state, activeRoomId: roomId, pendingQuote: null, rename: null, confirm: null };
  if (roomId === null) return next;
  next.rooms = markRead(state.rooms, roomId);
  if (!state.guide.shown && !guideHidden) next.guide = { ...state.guide, shown: true, open: true };
  return next;
}

function withRoom(state: PageState, roomId: string, fn: (v: RoomView) => RoomView): PageState {
  const rooms = updateRoom(state.rooms, roomId, fn);
  return rooms === state.rooms ? state : { ...state, rooms };
}

function withStatus(state: PageState, roomId: string, status: RoomStatus): PageState {
  const rooms = replaceStatus(state.rooms, roomId, status);
  return rooms === state.rooms ? state : { ...state, rooms };
}

// A room that ended takes its agents with it: the drawer no longer shows them as joined.
function withRoomEnded(state: PageState, roomId: string): PageState {
  const pullTasks = endPullTasks(state.pullTasks, roomId);
  return pullTasks === state.pullTasks ? state : { ...state, pullTasks };
}

let closeTokens = 0;

function withRoomEvent(state: PageState, payload: RoomEventPayload, now: number): PageState {
  const roomId = payload.room_id;
  const { rooms, agentJoined } = applyRoomEvent(state.rooms, payload, {
    activeRoomId: state.activeRoomId,
    lang: state.lang,
    now,
  });
  if (rooms === state.rooms) return state;
  let next = { ...state, rooms };
  if (agentJoined) {
    const name = agentJoined.member.name;
    const r = markAgentJoined(state.pullTasks, roomId, name, fixedTexts.agentConnectedLine(timeOfDay(now), name));
    next.pullTasks = r.tasks;
    if (r.marked && r.settled && roomId === state.activeRoomId) {
      next.drawer = { ...state.drawer, closeToken: ++closeTokens };
    }
  }
  if (payload.event.event === "room_closed") next = withRoomEnded(next, roomId);
  return next;
}

function withPullEvent(state: PageState, p: BotPullEventPayload): PageState {
  const next = { ...state, pullTasks: applyPullEvent(state.pullTasks, p, `[${timeOfDay(p.timestamp)}] ${p.line}`) };
  if (p.stage === "failed" && p.room_id === state.activeRoomId) {
    next.drawer = { ...state.drawer, open: true, selected: p.pull_id };
  }
  return next;
}

function entered(state: PageState, view: RoomView, guideHidden: boolean): PageState {
  return switchRoom({ ...state, rooms: new Map(state.rooms).set(view.roomId, view) }, view.roomId, guideHidden);
}

const withRename = (s: PageState, running: boolean): PageState =>
  s.rename ? { ...s, rename: { ...s.rename, running } } : s;

export const roomHandlers: Handlers<RoomAction> = {
  roomsAdded(s, a) {
    const rooms = new Map(s.rooms);
    for (const v of a.views) rooms.set(v.roomId, v);
    return { ...s, rooms };
  },
  roomActivated: (s, a) => switchRoom(s, a.roomId, a.guideHidden),
  nativeEventsReceived: (s, a) =>
    a.events.reduce((st, e) => ("room" in e ? withRoomEvent(st, e.room, a.now) : withPullEvent(st, e.pull)), s),
  roomStatusRefreshed: (s, a) => withStatus(s, a.roomId, a.status),
  clockTicked: (s, a) => ({ ...s, clock: a.now }),
  localAgentsLoaded: (s, a) => ({ ...s, localAgents: a.agents }),
  roomCreated(s, a) {
    const next = entered(s, a.view, a.guideHidden);
    return { ...next, roomRequestBusy: false, create: { ...next.create, open: false } };
  },
  roomJoined(s, a) {
    const next = entered(s, a.view, a.guideHidden);
    return { ...next, roomRequestBusy: false, join: { open: false, input: "", passcode: "", autoDetected: false } };
  },
  roomDeleted(s, a) {
    const rooms = removeRoom(s.rooms, a.roomId);
    const pullTasks = new Map(s.pullTasks);
    pullTasks.delete(a.roomId);
    const next = { ...s, rooms, pullTasks };
    if (s.activeRoomId !== a.roomId) return next;
    const first = rooms.keys().next();
    return switchRoom(next, first.done ? null : first.value, a.guideHidden);
  },

  whisperModeSet: (s, a) => ({ ...s, whisperMode: a.on }),
  quoteStarted: (s, a) => ({ ...s, whisperMode: false, pendingQuote: a.quote }),
  quoteCancelled: (s) => ({ ...s, pendingQuote: null }),
  reviewAdded: (s, a) =>
    withRoom(s, a.roomId, (v) => ({
      ...v,
      items: append(v.items, {
        id: freshId(v.items, "review-" + a.nowMs),
        kind: "review",
        content: a.text,
        timestamp: Math.floor(a.nowMs / 1000),
        pendingReview: { originalContent: a.text, replyTo: a.quote, guardrail: a.guardrail },
      }),
    })),
  reviewResolved: (s, a) =>
    withRoom(s, a.roomId, (v) => ({
      ...v,
      items: update(v.items, a.itemId, (i) =>
        i.kind === "review" ? { ...i, pendingReview: { ...i.pendingReview, resolved: a.choice } } : i,
      ),
    })),
  approvalNoteChanged: (s, a) => ({ ...s, approvalNotes: new Map(s.approvalNotes).set(a.requestId, a.text) }),

  passcodeVisibilityToggled: (s) => ({ ...s, passcodeVisible: !s.passcodeVisible }),
  relaySwitchStarted: (s) => ({ ...s, relaySwitching: true }),
  relaySwitched: (s, a) => ({
    ...s,
    relaySwitching: false,
    relayPref: a.allow,
    rooms: replaceStatus(s.rooms, a.roomId, a.status),
  }),
  relaySwitchFailed: (s) => ({ ...s, relaySwitching: false }),
  renameOpened: (s, a) => ({ ...s, rename: { memberId: a.memberId, running: false } }),
  renameClosed: (s) => ({ ...s, rename: null }),
  renameStarted: (s) => withRename(s, true),
  renameFailed: (s) => withRename(s, false),
  renamed: (s, a) => ({ ...s, rename: null, rooms: replaceStatus(s.rooms, a.roomId, a.status) }),
  memberKicked: (s, a) => ({ ...s, confirm: null, rooms: replaceStatus(s.rooms, a.roomId, a.status) }),
  roomClosedByUser: (s, a) => ({
    ...withRoomEnded(
      withRoom(s, a.roomId, (v) => ({ ...v, status: { ...v.status, closed: true } })),
      a.roomId,
    ),
    confirm: null,
  }),

  sidebarChanged: (s, a) => ({ ...s, sidebar: { ...s.sidebar, ...a.patch } }),
  pullStarted: (s, a) => ({ ...s, pullingKey: a.key, error: null }),
  pullAnswered: (s, a) => ({ ...s, pullingKey: null, drawer: { ...s.drawer, open: true, selected: a.pullId } }),
  pullFailed: (s, a) => ({ ...s, pullingKey: null, error: a.error }),
  pullEventReceived: (s, a) => withPullEvent(s, a.payload),
  scanStarted: (s) => ({ ...s, scanning: true }),
  scanFinished: (s) => ({ ...s, scanning: false }),
  drawerToggled: (s) => ({ ...s, drawer: { ...s.drawer, open: !s.drawer.open, closeToken: null } }),
  drawerClosed: (s) => ({ ...s, drawer: { ...s.drawer, open: false, closeToken: null } }),
  drawerAutoClosed: (s, a) =>
    s.drawer.closeToken === a.token ? { ...s, drawer: { ...s.drawer, open: false, closeToken: null } } : s,
  pullTaskSelected: (s, a) => ({ ...s, drawer: { ...s.drawer, selected: a.pullId } }),
  pullLogsCleared(s) {
    if (s.activeRoomId === null) return s;
    const pullTasks = new Map(s.pullTasks);
    pullTasks.delete(s.activeRoomId);
    return { ...s, pullTasks };
  },
};
