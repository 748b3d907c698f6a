// The page's whole state and every change to it. Components and operations
// dispatch named actions; this reducer is the only place where state changes,
// so command answers arriving in any order each apply to the latest state.

import type { Lang } from "../i18n/texts";
import { identityReducer, initialIdentity, type Identity, type IdentityEvent } from "./identity";
import { fixedTexts } from "../i18n/texts";
import { timeOfDay } from "../i18n/format";
import { applyPullEvent, markAgentJoined, type PullTasks } from "../room/pulls";
import { recognizePaste } from "../room/paste";
import type { CardKey } from "../room/agents";
import type { ReviewChoice } from "../room/composer";
import { applyRoomEvent, markRead, removeRoom, replaceStatus, updateRoom } from "./roomEvents";
import { append, freshId, update } from "./timeline";
import type { ThemeMode } from "./storage";
import type {
  AppUpdateInfo,
  AuthSession,
  BotPullEventPayload,
  DiscoveryResponse,
  GuardrailReport,
  QuotedMessage,
  RoomEventPayload,
  RoomStatus,
  RoomView,
  Rooms,
} from "./types";
import type { AboutMessage } from "./update";

export type SettingsTab = "general" | "mcp" | "feedback" | "about";
export type AuthMode = "login" | "register";
export type TutorialTab = "gui" | "cli";

export type Confirm =
  | { kind: "disband" | "leave"; busy: boolean }
  | { kind: "kick"; memberId: string; memberName: string; busy: boolean };

export interface SidebarState {
  roomsOpen: boolean;
  agentsOpen: boolean;
  search: string;
  openCards: ReadonlySet<CardKey>;
  codexTab: "project" | "session";
  codexPath: string;
  claudePath: string;
}

export interface PageState {
  lang: Lang;
  themeMode: ThemeMode;
  identity: Identity;
  savingName: boolean;
  relayPref: boolean;

  rooms: Rooms;
  activeRoomId: string | null;
  localAgents: DiscoveryResponse;
  clock: number;

  toast: string | null;
  error: string | null;
  copiedKey: string | null;

  update: {
    info: AppUpdateInfo | null;
    bannerDismissed: boolean;
    checking: boolean;
    downloading: boolean;
    aboutMessage: AboutMessage | null;
  };

  settings: { open: boolean; tab: SettingsTab };
  auth: { open: boolean; mode: AuthMode; error: string | null; submitting: boolean };
  guide: { enabled: boolean; shown: boolean; open: boolean };
  tutorial: { open: boolean; tab: TutorialTab };

  // The create and join dialogs keep their fields for the whole page life.
  create: { open: boolean; topic: string; seats: number | ""; requirePasscode: boolean };
  join: { open: boolean; input: string; passcode: string; autoDetected: boolean };
  roomRequestBusy: boolean;

  // The room screen.
  whisperMode: boolean;
  pendingQuote: QuotedMessage | null;
  approvalNotes: ReadonlyMap<string, string>;
  passcodeVisible: boolean;
  relaySwitching: boolean;
  rename: { memberId: string; running: boolean } | null;
  confirm: Confirm | null;
  sidebar: SidebarState;
  pullingKey: string | null;
  scanning: boolean;
  pullTasks: PullTasks;
  // closeToken: set when the last pending agent of the active room joined;
  // the drawer closes a moment later unless something changed meanwhile.
  drawer: { open: boolean; selected: string | null; closeToken: number | null };
}

export interface BootValues {
  lang: Lang;
  themeMode: ThemeMode;
  guideEnabled: boolean;
  anonName: string;
  now: number;
}

export function initialPageState(boot: BootValues): PageState {
  return {
    lang: boot.lang,
    themeMode: boot.themeMode,
    identity: initialIdentity(boot.anonName),
    savingName: false,
    relayPref: true,
    rooms: new Map(),
    activeRoomId: null,
    localAgents: { bots: [], recent_projects: [], recent_codex_sessions: [], mcp_config_json: "" },
    clock: boot.now,
    toast: null,
    error: null,
    copiedKey: null,
    update: { info: null, bannerDismissed: false, checking: false, downloading: false, aboutMessage: null },
    settings: { open: false, tab: "general" },
    auth: { open: false, mode: "login", error: null, submitting: false },
    guide: { enabled: boot.guideEnabled, shown: false, open: false },
    tutorial: { open: false, tab: "gui" },
    create: { open: false, topic: "核对本周项目排期", seats: 4, requirePasscode: true },
    join: { open: false, input: "", passcode: "", autoDetected: false },
    roomRequestBusy: false,
    whisperMode: false,
    pendingQuote: null,
    approvalNotes: new Map(),
    passcodeVisible: false,
    relaySwitching: false,
    rename: null,
    confirm: null,
    sidebar: {
      roomsOpen: true,
      agentsOpen: true,
      search: "",
      openCards: new Set(),
      codexTab: "project",
      codexPath: "",
      claudePath: "",
    },
    pullingKey: null,
    scanning: false,
    pullTasks: new Map(),
    drawer: { open: false, selected: null, closeToken: null },
  };
}

export type NativeEvent = { room: RoomEventPayload } | { pull: BotPullEventPayload };

export type PageAction =
  | IdentityEvent
  | { type: "langChanged"; lang: Lang }
  | { type: "themeModeChanged"; mode: ThemeMode }
  | { type: "relayPrefChanged"; on: boolean }
  | { type: "nameSaveStarted" }
  | { type: "nameSaveFinished" }
  // Rooms. `guideHidden` is the stored hide flag, read at the moment of entry.
  | { type: "roomsAdded"; views: RoomView[] }
  | { type: "roomActivated"; roomId: string | null; guideHidden: boolean }
  | { type: "roomEventReceived"; payload: RoomEventPayload; now: number }
  // The native events that arrived within one frame, in their order.
  | { type: "nativeEventsReceived"; events: NativeEvent[]; now: number }
  | { type: "roomStatusRefreshed"; roomId: string; status: RoomStatus }
  | { type: "clockTicked"; now: number }
  | { type: "localAgentsLoaded"; agents: DiscoveryResponse }
  // Feedback.
  | { type: "toastShown"; text: string }
  | { type: "toastExpired"; text: string }
  | { type: "toastClosed" }
  | { type: "errorShown"; text: string }
  | { type: "errorCleared" }
  | { type: "copied"; key: string }
  | { type: "copyExpired"; key: string }
  // Updates.
  | { type: "updateCheckStarted"; aboutMessage?: AboutMessage }
  | { type: "updateCheckAnswered"; info: AppUpdateInfo | null; manual: boolean; aboutMessage?: AboutMessage }
  | { type: "updateCheckFailed"; aboutMessage?: AboutMessage }
  | { type: "downloadStarted" }
  | { type: "downloadFinished" }
  | { type: "bannerDismissed" }
  | { type: "updatePillPressed"; aboutMessage: AboutMessage }
  // Dialogs.
  | { type: "settingsOpened"; tab?: SettingsTab; aboutMessage?: AboutMessage; settingsName?: string }
  | { type: "settingsTabSelected"; tab: SettingsTab }
  | { type: "settingsClosed" }
  | { type: "authOpened" }
  | { type: "authClosed" }
  | { type: "authModeToggled" }
  | { type: "authSubmitStarted" }
  | { type: "authFailed"; error: string }
  | { type: "authSucceeded"; session: AuthSession }
  | { type: "guideSwitched"; on: boolean }
  | { type: "guideClosed"; dontShowAgain?: boolean }
  | { type: "tutorialOpened" }
  | { type: "tutorialClosed" }
  | { type: "tutorialTabSelected"; tab: TutorialTab }
  | { type: "createOpened" }
  | { type: "createClosed" }
  | { type: "createFieldsChanged"; fields: Partial<Omit<PageState["create"], "open">> }
  | { type: "joinOpened" }
  | { type: "joinClosed" }
  | { type: "joinInputChanged"; text: string }
  | { type: "joinPasscodeChanged"; text: string }
  | { type: "roomRequestStarted" }
  | { type: "roomRequestFailed"; error: string }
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
  | { type: "confirmOpened"; confirm: Confirm }
  | { type: "confirmClosed" }
  | { type: "confirmStarted" }
  | { type: "confirmFailed" }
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

let closeTokens = 0;

function withRoomEvent(state: PageState, payload: RoomEventPayload, now: number): PageState {
  const roomId = payload.room_id;
  const { rooms, agentJoined } = applyRoomEvent(state.rooms, payload, {
    activeRoomId: state.activeRoomId,
    lang: state.lang,
    now,
  });
  if (rooms === state.rooms) return state;
  const next = { ...state, rooms };
  if (agentJoined) {
    const name = agentJoined.member.name;
    const r = markAgentJoined(state.pullTasks, roomId, name, fixedTexts.agentConnectedLine(timeOfDay(now), name));
    next.pullTasks = r.tasks;
    if (r.marked && r.settled && roomId === state.activeRoomId) {
      next.drawer = { ...state.drawer, closeToken: ++closeTokens };
    }
  }
  return next;
}

function withPullEvent(state: PageState, p: BotPullEventPayload): PageState {
  const next = { ...state, pullTasks: applyPullEvent(state.pullTasks, p, `[${timeOfDay(p.timestamp)}] ${p.line}`) };
  if (p.stage === "failed" && p.room_id === state.activeRoomId) {
    next.drawer = { ...state.drawer, open: true, selected: p.pull_id };
  }
  return next;
}

export function pageReducer(state: PageState, action: PageAction): PageState {
  switch (action.type) {
    case "sessionLoaded":
    case "signedIn":
    case "profileSaved":
    case "anonNameSaved":
    case "signedOut":
    case "settingsNameChanged":
    case "hostNameChanged":
    case "memberNameChanged":
      return { ...state, identity: identityReducer(state.identity, action) };

    case "langChanged":
      return { ...state, lang: action.lang };
    case "themeModeChanged":
      return { ...state, themeMode: action.mode };
    case "relayPrefChanged":
      return { ...state, relayPref: action.on };
    case "nameSaveStarted":
      return { ...state, savingName: true };
    case "nameSaveFinished":
      return { ...state, savingName: false };

    case "roomsAdded": {
      const rooms = new Map(state.rooms);
      for (const v of action.views) rooms.set(v.roomId, v);
      return { ...state, rooms };
    }
    case "roomActivated":
      return switchRoom(state, action.roomId, action.guideHidden);
    case "roomEventReceived":
      return withRoomEvent(state, action.payload, action.now);
    case "nativeEventsReceived":
      return action.events.reduce(
        (st, e) => ("room" in e ? withRoomEvent(st, e.room, action.now) : withPullEvent(st, e.pull)),
        state,
      );
    case "roomStatusRefreshed": {
      const rooms = replaceStatus(state.rooms, action.roomId, action.status);
      return rooms === state.rooms ? state : { ...state, rooms };
    }
    case "clockTicked":
      return { ...state, clock: action.now };
    case "localAgentsLoaded":
      return { ...state, localAgents: action.agents };

    case "toastShown":
      return { ...state, toast: action.text };
    case "toastExpired":
      return state.toast === action.text ? { ...state, toast: null } : state;
    case "toastClosed":
      return { ...state, toast: null };
    case "errorShown":
      return { ...state, error: action.text };
    case "errorCleared":
      return { ...state, error: null };
    case "copied":
      return { ...state, copiedKey: action.key };
    case "copyExpired":
      return state.copiedKey === action.key ? { ...state, copiedKey: null } : state;

    case "updateCheckStarted":
      return {
        ...state,
        update: { ...state.update, checking: true, aboutMessage: action.aboutMessage ?? state.update.aboutMessage },
      };
    case "updateCheckAnswered": {
      const update = { ...state.update, checking: false };
      if (action.info) {
        update.info = action.info;
        if (action.manual && action.info.update_available) update.bannerDismissed = false;
      }
      if (action.aboutMessage) update.aboutMessage = action.aboutMessage;
      return { ...state, update };
    }
    case "updateCheckFailed":
      return {
        ...state,
        update: { ...state.update, checking: false, aboutMessage: action.aboutMessage ?? state.update.aboutMessage },
      };
    case "downloadStarted":
      return { ...state, update: { ...state.update, downloading: true } };
    case "downloadFinished":
      return { ...state, update: { ...state.update, downloading: false } };
    case "bannerDismissed":
      return { ...state, update: { ...state.update, bannerDismissed: true } };
    case "updatePillPressed":
      // A dismissed banner comes back; otherwise the pill opens About.
      if (state.update.bannerDismissed) return { ...state, update: { ...state.update, bannerDismissed: false } };
      return pageReducer(state, { type: "settingsOpened", tab: "about", aboutMessage: action.aboutMessage });

    case "settingsOpened": {
      const next = { ...state, settings: { open: true, tab: action.tab ?? state.settings.tab } };
      if (action.aboutMessage) next.update = { ...state.update, aboutMessage: action.aboutMessage };
      if (action.settingsName !== undefined) {
        next.identity = identityReducer(state.identity, { type: "settingsNameChanged", name: action.settingsName });
      }
      return next;
    }
    case "settingsTabSelected":
      return { ...state, settings: { ...state.settings, tab: action.tab } };
    case "settingsClosed":
      return { ...state, settings: { ...state.settings, open: false } };

    case "authOpened":
      return { ...state, auth: { ...state.auth, open: true, mode: "login", error: null } };
    case "authClosed":
      return { ...state, auth: { ...state.auth, open: false } };
    case "authModeToggled":
      return { ...state, auth: { ...state.auth, mode: state.auth.mode === "login" ? "register" : "login", error: null } };
    case "authSubmitStarted":
      return { ...state, auth: { ...state.auth, submitting: true, error: null } };
    case "authFailed":
      return { ...state, auth: { ...state.auth, submitting: false, error: action.error } };
    case "authSucceeded":
      return {
        ...state,
        identity: identityReducer(state.identity, { type: "signedIn", session: action.session }),
        auth: { ...state.auth, open: false, submitting: false },
      };

    case "guideSwitched":
      // Switching the guide on again lets it show at the next room entry.
      return { ...state, guide: { ...state.guide, enabled: action.on, shown: action.on ? false : state.guide.shown } };
    case "guideClosed":
      return {
        ...state,
        guide: { ...state.guide, open: false, enabled: action.dontShowAgain ? false : state.guide.enabled },
      };
    case "tutorialOpened":
      return { ...state, tutorial: { ...state.tutorial, open: true } };
    case "tutorialClosed":
      return { ...state, tutorial: { ...state.tutorial, open: false } };
    case "tutorialTabSelected":
      return { ...state, tutorial: { ...state.tutorial, tab: action.tab } };

    case "createOpened":
      return { ...state, create: { ...state.create, open: true } };
    case "createClosed":
      return { ...state, create: { ...state.create, open: false } };
    case "createFieldsChanged":
      return { ...state, create: { ...state.create, ...action.fields } };
    case "joinOpened":
      return { ...state, join: { ...state.join, open: true, autoDetected: false } };
    case "joinClosed":
      return { ...state, join: { ...state.join, open: false } };
    case "joinInputChanged": {
      const r = recognizePaste(action.text);
      return {
        ...state,
        join: { ...state.join, input: r.input, passcode: r.passcode ?? state.join.passcode, autoDetected: r.autoDetected },
      };
    }
    case "joinPasscodeChanged":
      return { ...state, join: { ...state.join, passcode: action.text } };
    case "roomRequestStarted":
      return { ...state, roomRequestBusy: true, error: null };
    case "roomRequestFailed":
      return { ...state, roomRequestBusy: false, error: action.error };
    case "roomCreated": {
      const next = switchRoom(
        { ...state, rooms: new Map(state.rooms).set(action.view.roomId, action.view) },
        action.view.roomId,
        action.guideHidden,
      );
      return { ...next, roomRequestBusy: false, create: { ...next.create, open: false } };
    }
    case "roomJoined": {
      const next = switchRoom(
        { ...state, rooms: new Map(state.rooms).set(action.view.roomId, action.view) },
        action.view.roomId,
        action.guideHidden,
      );
      return { ...next, roomRequestBusy: false, join: { open: false, input: "", passcode: "", autoDetected: false } };
    }
    case "roomDeleted": {
      const rooms = removeRoom(state.rooms, action.roomId);
      const pullTasks = new Map(state.pullTasks);
      pullTasks.delete(action.roomId);
      const next = { ...state, rooms, pullTasks };
      if (state.activeRoomId !== action.roomId) return next;
      const first = rooms.keys().next();
      return switchRoom(next, first.done ? null : first.value, action.guideHidden);
    }

    case "whisperModeSet":
      return { ...state, whisperMode: action.on };
    case "quoteStarted":
      return { ...state, whisperMode: false, pendingQuote: action.quote };
    case "quoteCancelled":
      return { ...state, pendingQuote: null };
    case "reviewAdded":
      return withRoom(state, action.roomId, (v) => ({
        ...v,
        items: append(v.items, {
          id: freshId(v.items, "review-" + action.nowMs),
          kind: "review",
          content: action.text,
          timestamp: Math.floor(action.nowMs / 1000),
          pendingReview: { originalContent: action.text, replyTo: action.quote, guardrail: action.guardrail },
        }),
      }));
    case "reviewResolved":
      return withRoom(state, action.roomId, (v) => ({
        ...v,
        items: update(v.items, action.itemId, (i) =>
          i.kind === "review" ? { ...i, pendingReview: { ...i.pendingReview, resolved: action.choice } } : i,
        ),
      }));
    case "approvalNoteChanged":
      return { ...state, approvalNotes: new Map(state.approvalNotes).set(action.requestId, action.text) };

    case "passcodeVisibilityToggled":
      return { ...state, passcodeVisible: !state.passcodeVisible };
    case "relaySwitchStarted":
      return { ...state, relaySwitching: true };
    case "relaySwitched":
      return {
        ...state,
        relaySwitching: false,
        relayPref: action.allow,
        rooms: replaceStatus(state.rooms, action.roomId, action.status),
      };
    case "relaySwitchFailed":
      return { ...state, relaySwitching: false };
    case "renameOpened":
      return { ...state, rename: { memberId: action.memberId, running: false } };
    case "renameClosed":
      return { ...state, rename: null };
    case "renameStarted":
      return state.rename ? { ...state, rename: { ...state.rename, running: true } } : state;
    case "renameFailed":
      return state.rename ? { ...state, rename: { ...state.rename, running: false } } : state;
    case "renamed":
      return { ...state, rename: null, rooms: replaceStatus(state.rooms, action.roomId, action.status) };
    case "confirmOpened":
      return { ...state, confirm: action.confirm };
    case "confirmClosed":
      return { ...state, confirm: null };
    case "confirmStarted":
      return state.confirm ? { ...state, confirm: { ...state.confirm, busy: true } } : state;
    case "confirmFailed":
      return state.confirm ? { ...state, confirm: { ...state.confirm, busy: false } } : state;
    case "memberKicked":
      return { ...state, confirm: null, rooms: replaceStatus(state.rooms, action.roomId, action.status) };
    case "roomClosedByUser":
      return {
        ...withRoom(state, action.roomId, (v) => ({ ...v, status: { ...v.status, closed: true } })),
        confirm: null,
      };

    case "sidebarChanged":
      return { ...state, sidebar: { ...state.sidebar, ...action.patch } };
    case "pullStarted":
      return { ...state, pullingKey: action.key, error: null };
    case "pullAnswered":
      return { ...state, pullingKey: null, drawer: { ...state.drawer, open: true, selected: action.pullId } };
    case "pullFailed":
      return { ...state, pullingKey: null, error: action.error };
    case "pullEventReceived":
      return withPullEvent(state, action.payload);
    case "scanStarted":
      return { ...state, scanning: true };
    case "scanFinished":
      return { ...state, scanning: false };
    case "drawerToggled":
      return { ...state, drawer: { ...state.drawer, open: !state.drawer.open, closeToken: null } };
    case "drawerClosed":
      return { ...state, drawer: { ...state.drawer, open: false, closeToken: null } };
    case "drawerAutoClosed":
      return state.drawer.closeToken === action.token
        ? { ...state, drawer: { ...state.drawer, open: false, closeToken: null } }
        : state;
    case "pullTaskSelected":
      return { ...state, drawer: { ...state.drawer, selected: action.pullId } };
    case "pullLogsCleared": {
      if (state.activeRoomId === null) return state;
      const pullTasks = new Map(state.pullTasks);
      pullTasks.delete(state.activeRoomId);
      return { ...state, pullTasks };
    }
  }
}

// The store behind the page's contexts: the reducer runs once per action, at
// dispatch, so operations always read the state their last action produced.
export interface PageStore {
  getState(): PageState;
  dispatch(action: PageAction): void;
  subscribe(listener: () => void): () => void;
}

export function createPageStore(initial: PageState): PageStore {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = pageReducer(state, action);
      if (next === state) return;
      state = next;
      for (const l of listeners) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
