// Everything done in and for rooms: creating and joining, the timeline and
// composer, the header and panel, the sidebar's agents.

import * as bridge from "../../lib/bridge";
import { fixedTexts, texts } from "../../i18n/texts";
import { pullKey } from "../../room/agents";
import { quoteExcerpt, resendFlags, type ReviewChoice } from "../../room/composer";
import { shortInvitation } from "../../room/invite";
import { createdRoomView, joinedRoomView } from "../roomEvents";
import { readGuideHidden } from "../storage";
import { find } from "../timeline";
import type { ChatItem, DiscoveredBot } from "../types";
import type { OpsContext } from "./context";
import { errorText } from "./errors";

// The room lifetime the create dialog sends and shows; the native side
// keeps it between 5 and 43,200 minutes.
export const ROOM_LIFETIME_MINS = 120;
export const CREATE_MAX_TURNS = 50;
export const STATUS_REFRESH_MS = 4_000;

const nowSeconds = () => Math.floor(Date.now() / 1000);

export function createRoomOps(ctx: OpsContext, refreshRoomStatus: (roomId: string) => Promise<void>) {
  const { dispatch, state, alive, feedback } = ctx;
  const { showToast, showError, copy } = feedback;

  const activeView = () => {
    const s = state();
    return s.activeRoomId === null ? undefined : s.rooms.get(s.activeRoomId);
  };

  const scanBots = async (withToast: boolean) => {
    dispatch({ type: "scanStarted" });
    try {
      const agents = await bridge.discoverBots();
      if (!alive()) return;
      dispatch({ type: "localAgentsLoaded", agents });
      if (withToast) showToast(texts[state().lang].toastBotsRefreshed(agents.bots.length));
    } catch (e) {
      if (alive()) showError(fixedTexts.scanFailed(errorText(e)));
    } finally {
      dispatch({ type: "scanFinished" });
    }
  };

  // The owner-bound join prompt of the active room, copied under `key`. The
  // prompt is asked for and the clipboard write started in the same turn.
  const copyPrompt = async (key: string, botName: string, projectDir: string | undefined, toast: string) => {
    const view = activeView();
    if (!view) return;
    try {
      if (await copy(key, bridge.getOwnerPullPrompt(view.roomId, botName, projectDir))) showToast(toast);
    } catch (e) {
      showError(errorText(e));
    }
  };
  const copyOwnerPrompt = (bot: DiscoveredBot, project?: string) =>
    copyPrompt("copy-" + bot.id, bot.display_name, project, fixedTexts.ownerPromptCopied(bot.display_name));
  const copyGenericPrompt = () =>
    copyPrompt("generic-agent-prompt", fixedTexts.genericBotName, undefined, fixedTexts.genericPromptCopied);

  return {
    refreshRoomStatus,
    scanBots,
    copyOwnerPrompt,
    copyGenericPrompt,

    setActiveRoom(roomId: string | null) {
      dispatch({ type: "roomActivated", roomId, guideHidden: roomId !== null && readGuideHidden() });
    },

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

    // An ended room offers no invitation.
    copyShortInvite(roomId: string) {
      const view = state().rooms.get(roomId);
      if (!view || view.status.closed) return;
      const text = shortInvitation(state().lang, view.status.topic, view.roomId, view.passcode, view.unregisteredInviteUri);
      void copy("short-invite", text);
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
        showError(errorText(e));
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
        showError(errorText(e));
      }
    },

    // --- sidebar --------------------------------------------------------------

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

    // The clock tick and status refresh of the active room; returns their stop.
    followActiveRoom(roomId: string | null): () => void {
      if (roomId === null) return () => {};
      dispatch({ type: "clockTicked", now: nowSeconds() });
      const tick = window.setInterval(() => dispatch({ type: "clockTicked", now: nowSeconds() }), 1000);
      const poll = window.setInterval(() => void refreshRoomStatus(roomId), STATUS_REFRESH_MS);
      return () => {
        window.clearInterval(tick);
        window.clearInterval(poll);
      };
    },
  };
}
