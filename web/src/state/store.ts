// The page's whole state and every change to it. Components and operations
// dispatch named actions; this reducer is the only place where state changes,
// so command answers arriving in any order each apply to the latest state.

import type { Lang } from "../i18n/texts";
import { identityReducer, initialIdentity, type Identity, type IdentityEvent } from "./identity";
import { applyRoomEvent, markRead, replaceStatus } from "./roomEvents";
import type { ThemeMode } from "./storage";
import type { AppUpdateInfo, AuthSession, RoomEventPayload, RoomStatus, Rooms } from "./types";
import type { AboutMessage } from "./update";
import type { DiscoveryResponse } from "../lib/bridge";

export type SettingsTab = "general" | "mcp" | "feedback" | "about";
export type AuthMode = "login" | "register";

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
  createOpen: boolean;
  join: { open: boolean; autoDetected: boolean };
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
    createOpen: false,
    join: { open: false, autoDetected: false },
  };
}

export type PageAction =
  | IdentityEvent
  | { type: "langChanged"; lang: Lang }
  | { type: "themeModeChanged"; mode: ThemeMode }
  | { type: "relayPrefChanged"; on: boolean }
  | { type: "nameSaveStarted" }
  | { type: "nameSaveFinished" }
  // Rooms. `guideHidden` is the stored hide flag, read at the moment of entry.
  | { type: "roomsAdded"; views: import("./types").RoomView[] }
  | { type: "roomActivated"; roomId: string | null; guideHidden: boolean }
  | { type: "roomEventReceived"; payload: RoomEventPayload }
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
  | { type: "guideClosed" }
  | { type: "createOpened" }
  | { type: "createClosed" }
  | { type: "joinOpened" }
  | { type: "joinClosed" };

export function pageReducer(state: PageState, action: PageAction): PageState {
  switch (action.type) {
    case "sessionLoaded":
    case "signedIn":
    case "profileSaved":
    case "anonNameSaved":
    case "signedOut":
    case "settingsNameChanged":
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
    case "roomActivated": {
      const next = { ...state, activeRoomId: action.roomId };
      if (action.roomId === null) return next;
      next.rooms = markRead(state.rooms, action.roomId);
      if (!state.guide.shown && !action.guideHidden) next.guide = { ...state.guide, shown: true, open: true };
      return next;
    }
    case "roomEventReceived": {
      const { rooms } = applyRoomEvent(state.rooms, action.payload, {
        activeRoomId: state.activeRoomId,
        lang: state.lang,
      });
      return rooms === state.rooms ? state : { ...state, rooms };
    }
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
      return { ...state, guide: { ...state.guide, open: false } };
    case "createOpened":
      return { ...state, createOpen: true };
    case "createClosed":
      return { ...state, createOpen: false };
    case "joinOpened":
      return { ...state, join: { open: true, autoDetected: false } };
    case "joinClosed":
      return { ...state, join: { ...state.join, open: false } };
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
