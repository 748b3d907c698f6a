// Native events into the store, and the status refresh they ask for.

import * as bridge from "../../lib/bridge";
import type { NativeEvent } from "../store";
import type { BotPullEventPayload, RoomEventPayload } from "../types";
import type { OpsContext } from "./context";

// Events are applied in batches: at the next frame, or after this long when
// no frame comes (WebKit pauses frames while the window is hidden) ...
export const EVENT_FLUSH_FALLBACK_MS = 100;
// ... or at once when this many wait, so the queue stays bounded either way.
export const EVENT_QUEUE_MAX = 1_000;

const nowSeconds = () => Math.floor(Date.now() / 1000);

export function createEventOps(ctx: OpsContext) {
  const { dispatch, alive } = ctx;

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
      if (alive()) dispatch({ type: "roomStatusRefreshed", roomId, status });
    } catch {
      // The next refresh tries again.
    } finally {
      refreshing.delete(roomId);
      if (refreshAgain.delete(roomId) && alive()) void refreshRoomStatus(roomId);
    }
  };

  // All events of a batch go into one state change, in their order: a burst
  // of thousands costs one render per batch, not one each.
  let queue: NativeEvent[] = [];
  let frame: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const flush = () => {
    if (frame !== undefined) cancelAnimationFrame(frame);
    clearTimeout(timer);
    frame = timer = undefined;
    const events = queue;
    queue = [];
    if (!alive() || events.length === 0) return;
    dispatch({ type: "nativeEventsReceived", events, now: nowSeconds() });
    const rooms = new Set<string>();
    for (const e of events) if ("room" in e) rooms.add(e.room.room_id);
    for (const id of rooms) void refreshRoomStatus(id);
  };
  const enqueue = (e: NativeEvent) => {
    if (!alive()) return;
    queue.push(e);
    if (queue.length >= EVENT_QUEUE_MAX) {
      flush();
      return;
    }
    if (timer !== undefined) return;
    timer = setTimeout(flush, EVENT_FLUSH_FALLBACK_MS);
    if (typeof requestAnimationFrame === "function") frame = requestAnimationFrame(flush);
  };

  return {
    refreshRoomStatus,
    handleRoomEvent: (room: RoomEventPayload) => enqueue({ room }),
    handlePullEvent: (pull: BotPullEventPayload) => enqueue({ pull }),
    // What has arrived so far, applied now rather than at the next frame.
    applyQueued: flush,
    // Tear-down: nothing queued is applied any more.
    dropQueued() {
      if (frame !== undefined) cancelAnimationFrame(frame);
      clearTimeout(timer);
      frame = timer = undefined;
      queue = [];
    },
  };
}
