// The page's whole state and every change to it. Components and operations
// dispatch named actions; the reducers of the areas (areas/) are the only
// places where state changes, so command answers arriving in any order each
// apply to the latest state.

import type { Lang } from "../i18n/texts";
import { initialIdentity, type Identity } from "./identity";
import type { PullTasks } from "../room/pulls";
import type { CardKey } from "../room/agents";
import type { ThemeMode } from "./storage";
import type { AppUpdateInfo, DiscoveryResponse, QuotedMessage, Rooms } from "./types";
import type { AboutMessage } from "./update";
import { accountHandlers, type AccountAction } from "./areas/account";
import { dialogHandlers, type DialogAction } from "./areas/dialogs";
import { pageHandlers, type PageWideAction } from "./areas/page";
import { roomHandlers, type RoomAction } from "./areas/rooms";
import { updateHandlers, type UpdateAction } from "./areas/update";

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
  // A text the clipboard refused, shown for copying by hand.
  manualCopy: string | null;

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
    manualCopy: null,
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

export type { NativeEvent } from "./areas/rooms";

export type PageAction = AccountAction | DialogAction | PageWideAction | RoomAction | UpdateAction;

// One handler per action type of an area; the compiler checks that an area
// handles exactly its own actions.
export type Handlers<A extends { type: string }> = {
  [K in A["type"]]: (state: PageState, action: Extract<A, { type: K }>) => PageState;
};

const handlers: Handlers<PageAction> = {
  ...accountHandlers,
  ...dialogHandlers,
  ...pageHandlers,
  ...roomHandlers,
  ...updateHandlers,
};

export function pageReducer(state: PageState, action: PageAction): PageState {
  const handle = handlers[action.type] as (state: PageState, action: PageAction) => PageState;
  return handle(state, action);
}

// The store behind the page's hooks: the reducer runs once per action, at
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
