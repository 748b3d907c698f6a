// What the page does that takes time or touches the outside: command calls,
// timers, storage and the clipboard, one builder per area (ops/). Each
// operation dispatches named actions to the store; none changes state by
// itself.

import type { Lang } from "../i18n/texts";
import * as bridge from "../lib/bridge";
import { baseContext, type OpsContext } from "./ops/context";
import { createAccountOps } from "./ops/account";
import { createDialogOps } from "./ops/dialogs";
import { createEventOps } from "./ops/events";
import { createFeedback } from "./ops/feedback";
import { createRoomOps } from "./ops/rooms";
import { createUpdateOps } from "./ops/update";
import type { PageStore } from "./store";

export { errorText } from "./ops/errors";
export { COPIED_MS, TOAST_MS } from "./ops/feedback";
export { EVENT_FLUSH_FALLBACK_MS, EVENT_QUEUE_MAX } from "./ops/events";
export { CREATE_MAX_TURNS, ROOM_LIFETIME_MINS, STATUS_REFRESH_MS } from "./ops/rooms";

// The native build's project version, handed over by the page build.
declare const __QM_VERSION__: string;
export const APP_VERSION: string = __QM_VERSION__;
export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;
export const DRAWER_CLOSE_MS = 1_600;

export type Operations = ReturnType<typeof createOperations>;

export function createOperations(store: PageStore) {
  // Set while the page component is mounted.
  let alive = false;
  const base = baseContext(store, () => alive);
  const feedback = createFeedback(base.dispatch);
  const ctx: OpsContext = { ...base, feedback };

  const events = createEventOps(ctx);
  const update = createUpdateOps(ctx);
  const rooms = createRoomOps(ctx, events.refreshRoomStatus);
  const dialogs = createDialogOps(ctx);

  return {
    dispatch: base.dispatch,
    showToast: feedback.showToast,
    showError: feedback.showError,
    copy: feedback.copy,
    handleRoomEvent: events.handleRoomEvent,
    ...createAccountOps(ctx),
    ...dialogs,
    // Texts stored from an event keep the language of its arrival, so what
    // is still queued is applied before the switch.
    setLang(lang: Lang) {
      events.applyQueued();
      dialogs.setLang(lang);
    },
    ...update,
    ...rooms,

    // The start-up sequence of the page component; returns its tear-down.
    start(): () => void {
      alive = true;
      bridge
        .getAuthSession()
        .then((session) => alive && base.dispatch({ type: "sessionLoaded", session }))
        .catch(() => alive && base.dispatch({ type: "sessionLoaded", session: null }));
      void rooms.scanBots(false);
      void update.checkUpdate(false);
      const updateTimer = window.setInterval(() => void update.checkUpdate(false), UPDATE_CHECK_INTERVAL_MS);

      // An unsubscribe that resolves after tear-down runs as soon as it arrives.
      const unsubs: Promise<bridge.Unlisten>[] = [
        bridge.listenBotPullEvent(events.handlePullEvent),
        bridge.listenRoomEvent(events.handleRoomEvent),
      ];
      return () => {
        alive = false;
        window.clearInterval(updateTimer);
        feedback.dispose();
        events.dropQueued();
        for (const u of unsubs) void u.then((off) => off()).catch(() => {});
      };
    },
  };
}
