// What the page does that takes time or touches the outside: command calls,
// timers, storage and the clipboard. Each operation dispatches named actions
// to the store; none changes state by itself.

import * as bridge from "../lib/bridge";
import { fixedTexts, texts } from "../i18n/texts";
import { makeAnonymousName } from "./identity";
import { readGuideHidden, storeGuideHidden, storeLocale } from "./storage";
import type { PageAction, PageStore, SettingsTab, AuthMode } from "./store";
import type { Lang } from "../i18n/texts";
import type { ThemeMode } from "./storage";
import type { RoomEventPayload } from "./types";

export const APP_VERSION = "0.6.1";
export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;
export const STATUS_REFRESH_MS = 4_000;
export const TOAST_MS = 4_500;
export const COPIED_MS = 1_800;

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export type Operations = ReturnType<typeof createOperations>;

export function createOperations(store: PageStore) {
  const dispatch = (a: PageAction) => store.dispatch(a);
  const state = () => store.getState();
  // Cleared when the page component is torn down: late answers and events change nothing.
  let alive = false;

  let toastTimer: number | undefined;
  const showToast = (text: string) => {
    dispatch({ type: "toastShown", text });
    window.clearTimeout(toastTimer);
    toastTimer = window.setTimeout(() => dispatch({ type: "toastExpired", text }), TOAST_MS);
  };
  const showError = (text: string) => dispatch({ type: "errorShown", text });

  let copiedTimer: number | undefined;
  const copy = async (key: string, text: string): Promise<boolean> => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      showError(fixedTexts.copyFailed);
      return false;
    }
    dispatch({ type: "copied", key });
    window.clearTimeout(copiedTimer);
    copiedTimer = window.setTimeout(() => dispatch({ type: "copyExpired", key }), COPIED_MS);
    return true;
  };

  const refreshRoomStatus = async (roomId: string) => {
    try {
      const status = await bridge.getRoomStatus(roomId);
      if (alive) dispatch({ type: "roomStatusRefreshed", roomId, status });
    } catch {
      // The next refresh tries again.
    }
  };

  const handleRoomEvent = (payload: RoomEventPayload) => {
    if (!alive) return;
    dispatch({ type: "roomEventReceived", payload });
    void refreshRoomStatus(payload.room_id);
  };

  const checkUpdate = async (manual: boolean) => {
    // The texts are those of the language current when the check starts.
    const t = texts[state().lang];
    dispatch({ type: "updateCheckStarted", aboutMessage: manual ? { kind: "checking", text: t.checkingUpdateBtn } : undefined });
    try {
      const info = await bridge.checkAppUpdate();
      let aboutMessage;
      if (manual && info) {
        aboutMessage = info.update_available
          ? { kind: "found" as const, text: t.updateFound(info.latest_version) }
          : { kind: "latest" as const, text: t.updateLatestOk(info.current_version) };
      }
      dispatch({ type: "updateCheckAnswered", info, manual, aboutMessage });
    } catch (e) {
      dispatch({
        type: "updateCheckFailed",
        aboutMessage: manual ? { kind: "failed", text: t.updateCheckErr(errorText(e)) } : undefined,
      });
    }
  };

  return {
    dispatch,
    showToast,
    showError,
    copy,
    refreshRoomStatus,
    handleRoomEvent,
    checkUpdate,

    setLang(lang: Lang) {
      dispatch({ type: "langChanged", lang });
      storeLocale(lang);
    },
    setThemeMode(mode: ThemeMode) {
      dispatch({ type: "themeModeChanged", mode });
    },
    setGuideEnabled(on: boolean) {
      dispatch({ type: "guideSwitched", on });
      storeGuideHidden(!on);
    },

    setActiveRoom(roomId: string | null) {
      dispatch({ type: "roomActivated", roomId, guideHidden: roomId !== null && readGuideHidden() });
    },

    async signOut() {
      // The native side always forgets the session; a failed call changes nothing here.
      await bridge.authLogout().catch(() => true);
      const anonName = makeAnonymousName();
      dispatch({ type: "signedOut", anonName });
      showToast(fixedTexts.signedOutToast(anonName));
    },

    async submitAuth(mode: AuthMode, email: string, password: string, nickname: string): Promise<boolean> {
      dispatch({ type: "authSubmitStarted" });
      try {
        const session = await (mode === "register"
          ? bridge.authRegister(email, password, nickname)
          : bridge.authLogin(email, password));
        dispatch({ type: "authSucceeded", session });
        return true;
      } catch (e) {
        dispatch({ type: "authFailed", error: errorText(e) });
        return false;
      }
    },

    async saveDisplayName(text: string) {
      const name = text.trim();
      if (!name) return;
      if (!state().identity.session) {
        dispatch({ type: "anonNameSaved", name });
        showToast(texts[state().lang].toastNameSaved);
        return;
      }
      dispatch({ type: "nameSaveStarted" });
      try {
        const session = await bridge.authUpdateProfile(name);
        dispatch({ type: "profileSaved", session });
        showToast(texts[state().lang].toastNameSaved);
      } catch (e) {
        showError(errorText(e));
      } finally {
        dispatch({ type: "nameSaveFinished" });
      }
    },

    async downloadUpdate() {
      const info = state().update.info;
      if (!info) return;
      dispatch({ type: "downloadStarted" });
      try {
        const message = await bridge.downloadAndOpenUpdate(info.download_url, info.latest_version);
        showToast(String(message));
      } catch (e) {
        showError(fixedTexts.downloadFailed(errorText(e)));
      } finally {
        dispatch({ type: "downloadFinished" });
      }
    },

    openSettings(tab?: SettingsTab, aboutMessage?: { kind: "found"; text: string }, settingsName?: string) {
      dispatch({ type: "settingsOpened", tab, aboutMessage, settingsName });
    },

    openExternal(url: string) {
      bridge.openExternalUrl(url).catch((e) => showError(errorText(e)));
    },

    // The start-up sequence of the page component; returns its tear-down.
    start(): () => void {
      alive = true;
      bridge
        .getAuthSession()
        .then((session) => alive && dispatch({ type: "sessionLoaded", session }))
        .catch(() => alive && dispatch({ type: "sessionLoaded", session: null }));
      bridge
        .discoverBots()
        .then((agents) => alive && dispatch({ type: "localAgentsLoaded", agents }))
        .catch(() => {});
      void checkUpdate(false);
      const updateTimer = window.setInterval(() => void checkUpdate(false), UPDATE_CHECK_INTERVAL_MS);

      // An unsubscribe that resolves after tear-down runs as soon as it arrives.
      const unsubs: Promise<bridge.Unlisten>[] = [
        bridge.listenBotPullEvent(() => {}),
        bridge.listenRoomEvent(handleRoomEvent),
      ];
      return () => {
        alive = false;
        window.clearInterval(updateTimer);
        window.clearTimeout(toastTimer);
        window.clearTimeout(copiedTimer);
        for (const u of unsubs) void u.then((off) => off()).catch(() => {});
      };
    },

    // The clock tick and status refresh of the active room; returns their stop.
    followActiveRoom(roomId: string | null): () => void {
      if (roomId === null) return () => {};
      const now = () => Math.floor(Date.now() / 1000);
      dispatch({ type: "clockTicked", now: now() });
      const tick = window.setInterval(() => dispatch({ type: "clockTicked", now: now() }), 1000);
      const poll = window.setInterval(() => void refreshRoomStatus(roomId), STATUS_REFRESH_MS);
      return () => {
        window.clearInterval(tick);
        window.clearInterval(poll);
      };
    },
  };
}
