// What the page does that takes time or touches the outside: command calls,
// timers, storage and the clipboard. Each operation dispatches named actions
// to the store; none changes state by itself.

import * as bridge from "../lib/bridge";
import { fixedTexts, inlineTexts, texts } from "../i18n/texts";
import { pullKey } from "../room/agents";
import { quoteExcerpt, resendFlags, type ReviewChoice } from "../room/composer";
import { shortInvitation } from "../room/invite";
import { makeAnonymousName } from "./identity";
import { createdRoomView, joinedRoomView } from "./roomEvents";
import { readGuideHidden, storeGuideHidden, storeLocale } from "./storage";
import { find } from "./timeline";
import type { AuthMode, NativeEvent, PageAction, PageStore, SettingsTab } from "./store";
import type { Lang } from "../i18n/texts";
import type { ThemeMode } from "./storage";
import type { BotPullEventPayload, ChatItem, DiscoveredBot, RoomEventPayload } from "./types";

// The native build's project version, handed over by the page build.
declare const __QM_VERSION__: string;
export const APP_VERSION: string = __QM_VERSION__;
export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;
export const STATUS_REFRESH_MS = 4_000;
export const TOAST_MS = 4_500;
export const COPIED_MS = 1_800;
export const DRAWER_CLOSE_MS = 1_600;
// The room lifetime the create dialog sends and shows; the native side
// keeps it between 5 and 43,200 minutes.
export const ROOM_LIFETIME_MINS = 120;
export const CREATE_MAX_TURNS = 50;

const nowSeconds = () => Math.floor(Date.now() / 1000);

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

  // One refresh per room at a time: events that arrive while one runs ask
  // for one more after it, so a burst of events costs two calls, not one each.
  const refreshing = new Set<string>();
  const refreshAgain = new Set<string>();
  const refreshRoomStatus = async (roomId: string): Promise<void> => {
    if (refreshing.has(roomId)) {
      refreshAgain.add(roomId);
      return;
    }
    refreshing.add(roomId);
    try {
      const status = await bridge.getRoomStatus(roomId);
      if (alive) dispatch({ type: "roomStatusRefreshed", roomId, status });
    } catch {
      // The next refresh tries again.
    } finally {
      refreshing.delete(roomId);
      if (refreshAgain.delete(roomId) && alive) void refreshRoomStatus(roomId);
    }
  };

  // Native events are applied once per frame, all that arrived in it in
  // order: a burst of thousands costs one render per frame, not one each.
  let queue: NativeEvent[] = [];
  let flushScheduled = false;
  const flushEvents = () => {
    flushScheduled = false;
    const events = queue;
    queue = [];
    if (!alive || events.length === 0) return;
    dispatch({ type: "nativeEventsReceived", events, now: nowSeconds() });
    const rooms = new Set<string>();
    for (const e of events) if ("room" in e) rooms.add(e.room.room_id);
    for (const id of rooms) void refreshRoomStatus(id);
  };
  const enqueue = (e: NativeEvent) => {
    if (!alive) return;
    queue.push(e);
    if (flushScheduled) return;
    flushScheduled = true;
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(flushEvents);
    else setTimeout(flushEvents, 16);
  };

  const handleRoomEvent = (room: RoomEventPayload) => enqueue({ room });
  const handlePullEvent = (pull: BotPullEventPayload) => enqueue({ pull });

  const inline = () => inlineTexts[state().lang];
  const activeView = () => {
    const s = state();
    return s.activeRoomId === null ? undefined : s.rooms.get(s.activeRoomId);
  };

  const scanBots = async (withToast: boolean) => {
    dispatch({ type: "scanStarted" });
    try {
      const agents = await bridge.discoverBots();
      if (!alive) return;
      dispatch({ type: "localAgentsLoaded", agents });
      if (withToast) showToast(texts[state().lang].toastBotsRefreshed(agents.bots.length));
    } catch (e) {
      if (alive) showError(fixedTexts.scanFailed(errorText(e)));
    } finally {
      dispatch({ type: "scanFinished" });
    }
  };

  // The owner-bound join prompt of the active room, copied under `key`.
  const copyPrompt = async (key: string, botName: string, projectDir: string | undefined, toast: string) => {
    const view = activeView();
    if (!view) return;
    let prompt: string;
    try {
      prompt = await bridge.getOwnerPullPrompt(view.roomId, botName, projectDir);
    } catch (e) {
      showError(inline().ownerPromptFailed(errorText(e)));
      return;
    }
    if (await copy(key, prompt)) showToast(toast);
  };

  const copyOwnerPrompt = (bot: DiscoveredBot, project?: string) =>
    copyPrompt("copy-" + bot.id, bot.display_name, project, fixedTexts.ownerPromptCopied(bot.display_name));
  const copyGenericPrompt = () =>
    copyPrompt("generic-agent-prompt", fixedTexts.genericBotName, undefined, fixedTexts.genericPromptCopied);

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
        const t = inline();
        dispatch({ type: "authFailed", error: (mode === "register" ? t.registerFailed : t.loginFailed)(errorText(e)) });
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
        showError(inline().profileSaveFailed(errorText(e)));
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
      bridge.openExternalUrl(url).catch((e) => showError(inline().openLinkFailed(errorText(e))));
    },

    // --- rooms ------------------------------------------------------------

    async createRoom() {
      const s = state();
      dispatch({ type: "roomRequestStarted" });
      try {
        const r = await bridge.createRoom({
          topic: s.create.topic,
          host_name: s.identity.hostName,
          ttl_mins: ROOM_LIFETIME_MINS,
          // An empty seat field sends 0; the native side raises it to 2.
          max_members: s.create.seats === "" ? 0 : s.create.seats,
          max_turns: CREATE_MAX_TURNS,
          require_passcode: s.create.requirePasscode,
          no_relay: !s.relayPref,
        });
        dispatch({
          type: "roomCreated",
          view: createdRoomView(r, ROOM_LIFETIME_MINS, nowSeconds()),
          guideHidden: readGuideHidden(),
        });
      } catch (e) {
        dispatch({ type: "roomRequestFailed", error: fixedTexts.createFailed(errorText(e)) });
      }
    },

    async joinRoom() {
      const s = state();
      dispatch({ type: "roomRequestStarted" });
      try {
        const r = await bridge.joinRoom({
          card: s.join.input.trim(),
          member_name: s.identity.memberName,
          passcode: s.join.passcode,
          no_relay: !s.relayPref,
        });
        dispatch({ type: "roomJoined", view: joinedRoomView(r, nowSeconds()), guideHidden: readGuideHidden() });
      } catch (e) {
        dispatch({ type: "roomRequestFailed", error: fixedTexts.joinFailed(errorText(e)) });
      }
    },

    deleteRoom(roomId: string) {
      dispatch({ type: "roomDeleted", roomId, guideHidden: readGuideHidden() });
      showToast(fixedTexts.roomDeletedToast);
    },

    closeGuide(dontShowAgain: boolean) {
      if (dontShowAgain) storeGuideHidden(true);
      dispatch({ type: "guideClosed", dontShowAgain });
    },

    // --- timeline and composer -------------------------------------------

    startQuote(item: ChatItem) {
      const view = activeView();
      if (!view || view.status.closed || item.seq === null) return;
      dispatch({
        type: "quoteStarted",
        quote: { seq: item.seq, msg_id: item.id, sender_name: item.senderName ?? "", excerpt: quoteExcerpt(item.content) },
      });
    },

    // `text` is the trimmed draft, already cleared from the composer.
    async send(roomId: string, text: string) {
      const s = state();
      const quote = s.whisperMode ? null : s.pendingQuote;
      dispatch({ type: "quoteCancelled" });
      if (s.whisperMode) {
        try {
          const count = await bridge.sendPrivateWhisper(roomId, text);
          if (count === 0) showToast(fixedTexts.noOwnAgentHint);
        } catch (e) {
          showError(fixedTexts.whisperFailed(errorText(e)));
        }
        return;
      }
      try {
        const outcome = await bridge.sendRoomMessage({ room_id: roomId, content: text, reply_to: quote ?? undefined });
        if (outcome.status === "blocked_by_local_guardrail") {
          dispatch({ type: "reviewAdded", roomId, text, quote, guardrail: outcome.guardrail, nowMs: Date.now() });
        }
      } catch (e) {
        showError(fixedTexts.sendFailed(errorText(e)));
      }
    },

    async resolveReview(roomId: string, itemId: string, choice: ReviewChoice) {
      const view = state().rooms.get(roomId);
      const item = view && find(view.items, itemId);
      if (!item || item.kind !== "review" || item.pendingReview.resolved) return;
      const flags = resendFlags(choice);
      if (flags) {
        try {
          await bridge.sendRoomMessage({
            room_id: roomId,
            content: item.pendingReview.originalContent,
            reply_to: item.pendingReview.replyTo ?? undefined,
            ...flags,
          });
        } catch (e) {
          showError(fixedTexts.resendFailed(errorText(e)));
          return;
        }
      }
      dispatch({ type: "reviewResolved", roomId, itemId, choice });
    },

    async decideApproval(roomId: string, requestId: string, approved: boolean) {
      const note = state().approvalNotes.get(requestId) ?? "";
      try {
        await bridge.decideApproval({ room_id: roomId, request_id: requestId, approved, owner_note: note });
        showToast(approved ? fixedTexts.approvedToast : fixedTexts.rejectedToast);
      } catch (e) {
        showError(fixedTexts.decideFailed(errorText(e)));
      }
    },

    // --- header and panel ---------------------------------------------------

    async toggleLock(roomId: string) {
      const view = state().rooms.get(roomId);
      if (!view || !view.status.is_host || view.status.closed) return;
      const locked = !view.status.room_locked;
      try {
        await bridge.setRoomLocked(roomId, locked);
        const t = texts[state().lang];
        showToast(locked ? t.toastRoomLocked : t.toastRoomUnlocked);
      } catch (e) {
        showError(fixedTexts.lockFailed(errorText(e)));
      }
    },

    async switchRelay(checked: boolean) {
      const s = state();
      const view = activeView();
      if (!view || view.status.closed || s.relaySwitching) return;
      const allow = !checked;
      dispatch({ type: "relaySwitchStarted" });
      try {
        const status = await bridge.setRoomAllowRelay(view.roomId, allow);
        dispatch({ type: "relaySwitched", roomId: view.roomId, allow, status });
        const t = texts[state().lang];
        showToast(allow ? t.toastRelayFallbackLive : t.toastRelayDirectLive);
      } catch (e) {
        dispatch({ type: "relaySwitchFailed" });
        showError(texts[state().lang].toastRelaySwitchFailed(errorText(e)));
      }
    },

    copyShortInvite(roomId: string) {
      const view = state().rooms.get(roomId);
      if (!view) return;
      void copy("short-invite", shortInvitation(state().lang, view.status.topic, view.roomId, view.passcode));
    },

    async saveRename(memberId: string, text: string) {
      const s = state();
      const view = activeView();
      if (!view || view.status.closed || s.rename?.running) return;
      const name = text.trim();
      const member = view.status.members.find((m) => m.member_id === memberId);
      if (!name || name === member?.name) {
        dispatch({ type: "renameClosed" });
        return;
      }
      dispatch({ type: "renameStarted" });
      try {
        const status = await bridge.renameRoomMember(view.roomId, memberId, name);
        dispatch({ type: "renamed", roomId: view.roomId, status });
        showToast(texts[state().lang].toastMemberRenamed(member?.name ?? "", name));
      } catch (e) {
        dispatch({ type: "renameFailed" });
        showError(inline().renameFailed(errorText(e)));
      }
    },

    async confirm() {
      const { confirm } = state();
      const view = activeView();
      if (!confirm || confirm.busy || !view) return;
      dispatch({ type: "confirmStarted" });
      const t = texts[state().lang];
      try {
        if (confirm.kind === "kick") {
          const status = await bridge.kickRoomMember(view.roomId, confirm.memberId);
          dispatch({ type: "memberKicked", roomId: view.roomId, status });
          showToast(t.toastMemberKicked(confirm.memberName));
        } else {
          const disband = confirm.kind === "disband";
          await bridge.closeRoom(view.roomId, disband ? fixedTexts.disbandReason : fixedTexts.leaveReason);
          dispatch({ type: "roomClosedByUser", roomId: view.roomId });
          showToast(disband ? t.toastRoomClosed : t.toastLeftRoom);
        }
      } catch (e) {
        dispatch({ type: "confirmFailed" });
        const msg = errorText(e);
        showError(confirm.kind === "kick" ? inline().kickFailed(msg) : inline().closeFailed(msg));
      }
    },

    // --- sidebar --------------------------------------------------------------

    scanBots,
    copyOwnerPrompt,
    copyGenericPrompt,

    async pullAgent(bot: DiscoveredBot, project?: string, session?: string) {
      const view = activeView();
      if (!view || view.status.closed) return;
      dispatch({ type: "errorCleared" });
      if (!bot.can_one_click_pull) {
        await copyOwnerPrompt(bot, project);
        return;
      }
      dispatch({ type: "pullStarted", key: pullKey(bot.id, project, session) });
      try {
        const r = await bridge.pullInLocalBot({ room_id: view.roomId, bot_id: bot.id, project_dir: project, session_id: session });
        dispatch({ type: "pullAnswered", pullId: r.pull_id });
        showToast(r.message);
      } catch (e) {
        dispatch({ type: "pullFailed", error: fixedTexts.pullFailed(bot.display_name, errorText(e)) });
      }
    },

    // The start-up sequence of the page component; returns its tear-down.
    start(): () => void {
      alive = true;
      bridge
        .getAuthSession()
        .then((session) => alive && dispatch({ type: "sessionLoaded", session }))
        .catch(() => alive && dispatch({ type: "sessionLoaded", session: null }));
      void scanBots(false);
      void checkUpdate(false);
      const updateTimer = window.setInterval(() => void checkUpdate(false), UPDATE_CHECK_INTERVAL_MS);

      // An unsubscribe that resolves after tear-down runs as soon as it arrives.
      const unsubs: Promise<bridge.Unlisten>[] = [
        bridge.listenBotPullEvent(handlePullEvent),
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
