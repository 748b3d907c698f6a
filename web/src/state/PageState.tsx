// The page's whole state lives here, in the one top-level component, and is
// handed to the screens through a context. Every change is a functional
// update, so command answers arriving in any order never undo one another.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type ReactNode,
} from "react";
import * as bridge from "../lib/bridge";
import { texts, type Lang, type Texts } from "../i18n/texts";
import { identityReducer, initialIdentity, makeAnonymousName, currentName, type Identity } from "./identity";
import { applyRoomEvent, markRead, replaceStatus } from "./roomEvents";
import {
  readGuideHidden,
  readLocale,
  readThemeMode,
  storeGuideHidden,
  storeLocale,
  storeThemeMode,
  type ThemeMode,
} from "./storage";
import { followSystemTheme } from "./theme";
import type { AppUpdateInfo, AuthSession, MemberInfo, RoomEventPayload, Rooms } from "./types";

export const APP_VERSION = "0.6.1";
export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;
export const STATUS_REFRESH_MS = 4_000;
export const TOAST_MS = 4_500;
export const COPIED_MS = 1_800;

export type SettingsTab = "general" | "mcp" | "feedback" | "about";

export type LocalAgents = bridge.DiscoveryResponse;

// Pull tasks are kept per room id; their shape belongs to the pull drawer.
export type PullTasks = ReadonlyMap<string, unknown[]>;

// Hooks for the pull drawer, which handles pull output and agents joining.
export interface PullHooks {
  onBotPullEvent?: (payload: bridge.BotPullEventPayload) => void;
  onAgentJoined?: (roomId: string, member: MemberInfo) => void;
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

function usePageStore() {
  // Start values read once, before the first render.
  const [boot] = useState(() => ({
    lang: readLocale(),
    themeMode: readThemeMode(),
    guideEnabled: !readGuideHidden(),
    anonName: makeAnonymousName(),
  }));

  const [lang, setLangState] = useState<Lang>(boot.lang);
  const [themeMode, setThemeModeState] = useState<ThemeMode>(boot.themeMode);
  const [guideEnabled, setGuideEnabledState] = useState(boot.guideEnabled);
  const [identity, dispatchIdentity] = useReducer(identityReducer, boot.anonName, initialIdentity);
  const [relayPref, setRelayPref] = useState(true);
  const [rooms, setRooms] = useState<Rooms>(() => new Map());
  const [activeRoomId, setActiveRoomIdState] = useState<string | null>(null);
  const [pullTasks, setPullTasks] = useState<PullTasks>(() => new Map());
  const [localAgents, setLocalAgents] = useState<LocalAgents>({
    bots: [],
    recent_projects: [],
    recent_codex_sessions: [],
    mcp_config_json: "",
  });
  const [clock, setClock] = useState(() => Math.floor(Date.now() / 1000));
  const [toast, setToast] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copiedKey, setCopiedKey] = useState<string | null>(null);

  // Update notices.
  const [updateInfo, setUpdateInfo] = useState<AppUpdateInfo | null>(null);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const [checkingUpdate, setCheckingUpdate] = useState(false);
  const [downloadingUpdate, setDownloadingUpdate] = useState(false);
  const [aboutMessage, setAboutMessage] = useState<string | null>(null);

  // Dialogs opened from more than one place.
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("general");
  const [authOpen, setAuthOpen] = useState(false);
  const [authMode, setAuthMode] = useState<"login" | "register">("login");
  const [authError, setAuthError] = useState<string | null>(null);
  const [savingName, setSavingName] = useState(false);
  const [guideOpen, setGuideOpen] = useState(false);
  const [createOpen, setCreateOpen] = useState(false);
  const [joinOpen, setJoinOpen] = useState(false);
  const [joinAutoDetected, setJoinAutoDetected] = useState(false);

  // Event handlers read these at the moment an event arrives.
  const activeRef = useRef<string | null>(null);
  const langRef = useRef<Lang>(lang);
  langRef.current = lang;
  const roomsRef = useRef<Rooms>(rooms);
  roomsRef.current = rooms;
  const guideShownRef = useRef(false);
  const pullHooks = useRef<PullHooks>({});
  const aliveRef = useRef(true);

  const t: Texts = texts[lang];

  const setLang = useCallback((l: Lang) => {
    setLangState(l);
    storeLocale(l);
  }, []);

  const setThemeMode = useCallback((m: ThemeMode) => setThemeModeState(m), []);

  // Apply and store the mode, and follow the system while it is "system".
  useEffect(() => {
    storeThemeMode(themeMode);
    return followSystemTheme(themeMode);
  }, [themeMode]);

  const setGuideEnabled = useCallback((on: boolean) => {
    setGuideEnabledState(on);
    storeGuideHidden(!on);
    // Switching it on again lets the guide show at the next room entry.
    if (on) guideShownRef.current = false;
  }, []);

  // --- feedback ---------------------------------------------------------
  const toastTimer = useRef<number | undefined>(undefined);
  const showToast = useCallback((text: string) => {
    setToast(text);
    window.clearTimeout(toastTimer.current);
    toastTimer.current = window.setTimeout(() => setToast((cur) => (cur === text ? null : cur)), TOAST_MS);
  }, []);
  const clearToast = useCallback(() => setToast(null), []);
  const showError = useCallback((text: string) => setError(text), []);
  const clearError = useCallback(() => setError(null), []);

  const copiedTimer = useRef<number | undefined>(undefined);
  const copy = useCallback(
    async (key: string, text: string): Promise<boolean> => {
      try {
        await navigator.clipboard.writeText(text);
      } catch {
        showError("剪贴板复制失败，请手动选中复制");
        return false;
      }
      setCopiedKey(key);
      window.clearTimeout(copiedTimer.current);
      copiedTimer.current = window.setTimeout(() => setCopiedKey((cur) => (cur === key ? null : cur)), COPIED_MS);
      return true;
    },
    [showError],
  );

  // --- rooms ------------------------------------------------------------
  const refreshRoomStatus = useCallback(async (roomId: string) => {
    try {
      const status = await bridge.getRoomStatus(roomId);
      if (aliveRef.current) setRooms((prev) => replaceStatus(prev, roomId, status));
    } catch {
      // The next refresh tries again.
    }
  }, []);

  const setActiveRoom = useCallback(
    (roomId: string | null) => {
      activeRef.current = roomId;
      setActiveRoomIdState(roomId);
      if (roomId === null) return;
      setRooms((prev) => markRead(prev, roomId));
      if (!guideShownRef.current && !readGuideHidden()) {
        guideShownRef.current = true;
        setGuideOpen(true);
      }
    },
    [],
  );

  // Clock and status refresh run only for the active room.
  useEffect(() => {
    if (activeRoomId === null) return;
    setClock(Math.floor(Date.now() / 1000));
    const tick = window.setInterval(() => setClock(Math.floor(Date.now() / 1000)), 1000);
    const poll = window.setInterval(() => void refreshRoomStatus(activeRoomId), STATUS_REFRESH_MS);
    return () => {
      window.clearInterval(tick);
      window.clearInterval(poll);
    };
  }, [activeRoomId, refreshRoomStatus]);

  const handleRoomEvent = useCallback(
    (payload: RoomEventPayload) => {
      if (!aliveRef.current) return;
      const ctx = { activeRoomId: activeRef.current, lang: langRef.current };
      setRooms((prev) => applyRoomEvent(prev, payload, ctx).rooms);
      if (roomsRef.current.has(payload.room_id)) {
        const ev = payload.event as { event: string; kind?: string; member?: MemberInfo };
        if (ev.event === "member_changed" && ev.kind === "joined" && ev.member?.role === "agent") {
          pullHooks.current.onAgentJoined?.(payload.room_id, ev.member);
        }
      }
      void refreshRoomStatus(payload.room_id);
    },
    [refreshRoomStatus],
  );

  // --- account ----------------------------------------------------------
  const openAuth = useCallback(() => {
    setAuthMode("login");
    setAuthError(null);
    setAuthOpen(true);
  }, []);

  const signedIn = useCallback((session: AuthSession) => dispatchIdentity({ type: "signedIn", session }), []);

  const signOut = useCallback(async () => {
    // The native side always forgets the session; a failed call changes nothing here.
    await bridge.authLogout().catch(() => true);
    const anon = makeAnonymousName();
    dispatchIdentity({ type: "signedOut", anonName: anon });
    showToast(`已退出登录，当前为匿名身份：${anon}`);
  }, [showToast]);

  const identityRef = useRef<Identity>(identity);
  identityRef.current = identity;

  const saveDisplayName = useCallback(
    async (text: string) => {
      const name = text.trim();
      if (!name) return;
      const tt = texts[langRef.current];
      if (!identityRef.current.session) {
        dispatchIdentity({ type: "anonNameSaved", name });
        showToast(tt.toastNameSaved);
        return;
      }
      setSavingName(true);
      try {
        const session = await bridge.authUpdateProfile(name);
        dispatchIdentity({ type: "profileSaved", session });
        showToast(texts[langRef.current].toastNameSaved);
      } catch (e) {
        showError(errorText(e));
      } finally {
        setSavingName(false);
      }
    },
    [showError, showToast],
  );

  const setSettingsName = useCallback(
    (name: string) => dispatchIdentity({ type: "settingsNameChanged", name }),
    [],
  );

  // --- updates ----------------------------------------------------------
  const checkUpdate = useCallback(async (manual: boolean) => {
    const tt = texts[langRef.current];
    setCheckingUpdate(true);
    if (manual) setAboutMessage(tt.checkingUpdateBtn);
    try {
      const info = await bridge.checkAppUpdate();
      if (info) {
        setUpdateInfo(info);
        if (manual) {
          if (info.update_available) {
            setBannerDismissed(false);
            setAboutMessage(tt.updateFound(info.latest_version));
          } else {
            setAboutMessage(tt.updateLatestOk(info.current_version));
          }
        }
      }
    } catch (e) {
      if (manual) setAboutMessage(tt.updateCheckErr(errorText(e)));
    } finally {
      setCheckingUpdate(false);
    }
  }, []);

  const updateInfoRef = useRef(updateInfo);
  updateInfoRef.current = updateInfo;
  const downloadUpdate = useCallback(async () => {
    const info = updateInfoRef.current;
    if (!info) return;
    setDownloadingUpdate(true);
    try {
      const message = await bridge.downloadAndOpenUpdate(info.download_url, info.latest_version);
      showToast(String(message));
    } catch (e) {
      showError(`下载更新失败: ${errorText(e)}`);
    } finally {
      setDownloadingUpdate(false);
    }
  }, [showError, showToast]);

  const openSettings = useCallback((tab?: SettingsTab, message?: string) => {
    if (tab) setSettingsTab(tab);
    if (message !== undefined) setAboutMessage(message);
    setSettingsOpen(true);
  }, []);

  // --- start-up -----------------------------------------------------------
  useEffect(() => {
    aliveRef.current = true;
    bridge
      .getAuthSession()
      .then((s) => aliveRef.current && dispatchIdentity({ type: "sessionLoaded", session: s }))
      .catch(() => aliveRef.current && dispatchIdentity({ type: "sessionLoaded", session: null }));
    bridge
      .discoverBots()
      .then((r) => aliveRef.current && setLocalAgents(r))
      .catch(() => {});
    void checkUpdate(false);
    const updateTimer = window.setInterval(() => void checkUpdate(false), UPDATE_CHECK_INTERVAL_MS);

    // An unsubscribe that resolves after tear-down runs as soon as it arrives.
    const unsubs: Promise<bridge.Unlisten>[] = [
      bridge.listenBotPullEvent((p) => aliveRef.current && pullHooks.current.onBotPullEvent?.(p)),
      bridge.listenRoomEvent(handleRoomEvent),
    ];
    return () => {
      aliveRef.current = false;
      window.clearInterval(updateTimer);
      for (const u of unsubs) void u.then((off) => off()).catch(() => {});
    };
  }, [checkUpdate, handleRoomEvent]);

  return {
    t,
    lang,
    setLang,
    themeMode,
    setThemeMode,
    guideEnabled,
    setGuideEnabled,
    guideOpen,
    setGuideOpen,
    createOpen,
    setCreateOpen,
    joinOpen,
    setJoinOpen,
    joinAutoDetected,
    setJoinAutoDetected,
    identity,
    name: currentName(identity),
    dispatchIdentity,
    setSettingsName,
    relayPref,
    setRelayPref,
    rooms,
    setRooms,
    activeRoomId,
    setActiveRoom,
    refreshRoomStatus,
    pullTasks,
    setPullTasks,
    pullHooks,
    localAgents,
    setLocalAgents,
    clock,
    toast,
    clearToast,
    showToast,
    error,
    showError,
    clearError,
    copiedKey,
    copy,
    updateInfo,
    bannerDismissed,
    setBannerDismissed,
    checkingUpdate,
    downloadingUpdate,
    aboutMessage,
    checkUpdate,
    downloadUpdate,
    settingsOpen,
    setSettingsOpen,
    settingsTab,
    setSettingsTab,
    openSettings,
    authOpen,
    setAuthOpen,
    authMode,
    setAuthMode,
    authError,
    setAuthError,
    openAuth,
    signedIn,
    signOut,
    savingName,
    saveDisplayName,
  };
}

export type PageStore = ReturnType<typeof usePageStore>;

const PageContext = createContext<PageStore | null>(null);

export function PageProvider({ children }: { children: ReactNode }) {
  const store = usePageStore();
  const value = useMemo(() => store, Object.values(store)); // eslint-disable-line react-hooks/exhaustive-deps
  return <PageContext.Provider value={value}>{children}</PageContext.Provider>;
}

export function usePage(): PageStore {
  const store = useContext(PageContext);
  if (!store) throw new Error("usePage outside PageProvider");
  return store;
}
