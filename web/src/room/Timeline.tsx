import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { Lang, Texts } from "../i18n/texts";
import { usePage } from "../state/PageState";
import { indexOf } from "../state/timeline";
import type { RoomView } from "../state/types";
import { continuesGroup } from "./present";
import { TimelineRow } from "./TimelineItems";

const JUMP_MARK_MS = 1600;
// Within this distance of the end the user counts as reading the newest items.
const AT_BOTTOM_PX = 48;

// The active room's timeline. Only the items on screen are in the DOM, so a
// room of ten thousand items scrolls and updates like one of ten.
export function Timeline({ view, t, lang }: { view: RoomView; t: Texts; lang: Lang }) {
  const approvalNotes = usePage((s) => s.approvalNotes);
  const scroller = useRef<HTMLDivElement>(null);
  const items = view.items.items;
  const count = items.size;
  const closed = view.status.closed;

  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => 72,
    overscan: 6,
    getItemKey: (i) => items.get(i)?.id ?? i,
  });

  // The newest items stay in view while the user is at the end (or wrote
  // them); reading older items is never interrupted. Only the user's own
  // scrolling decides whether the view sticks to the end: the list's own
  // corrections of measured rows move the scroll position too.
  const stick = useRef(true);
  const userScroll = useRef(false);
  const seen = useRef(0);
  const total = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    const before = seen.current;
    seen.current = count;
    if (count > before) {
      const last = items.get(count - 1);
      if (last && (last.kind === "review" || ("isFromSelf" in last && last.isFromSelf))) stick.current = true;
    }
    const el = scroller.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [count, items, total]);
  const onUserScroll = () => {
    userScroll.current = true;
  };

  const [marked, setMarked] = useState<string | null>(null);
  const markTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(markTimer.current), []);
  // Read through a ref, so the callback (and with it every memoised row)
  // stays the same while items arrive.
  const timeline = useRef(view.items);
  timeline.current = view.items;
  const jump = useCallback(
    (msgId: string) => {
      const i = indexOf(timeline.current, msgId);
      if (i === undefined) return;
      stick.current = false;
      virtualizer.scrollToIndex(i, { align: "center" });
      setMarked(msgId);
      window.clearTimeout(markTimer.current);
      markTimer.current = window.setTimeout(() => setMarked((cur) => (cur === msgId ? null : cur)), JUMP_MARK_MS);
    },
    [virtualizer],
  );

  return (
    <div
      ref={scroller}
      data-testid="timeline"
      className="min-h-0 flex-1 overflow-y-auto px-4 py-3"
      onWheel={onUserScroll}
      onTouchMove={onUserScroll}
      onKeyDown={onUserScroll}
      onPointerDown={onUserScroll}
      onScroll={(e) => {
        if (!userScroll.current) return;
        userScroll.current = false;
        const el = e.currentTarget;
        stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < AT_BOTTOM_PX;
      }}
    >
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => {
          const item = items.get(row.index)!;
          return (
            <div
              key={row.key}
              data-index={row.index}
              ref={virtualizer.measureElement}
              className="absolute left-0 top-0 w-full"
              style={{ transform: `translateY(${row.start}px)` }}
            >
              <TimelineRow
                roomId={view.roomId}
                item={item}
                t={t}
                lang={lang}
                closed={closed}
                grouped={continuesGroup(items.get(row.index - 1), item)}
                marked={marked !== null && marked === item.id}
                note={item.kind === "approval" ? (approvalNotes.get(item.pendingApproval.request.request_id) ?? "") : ""}
                onJump={jump}
              />
            </div>
          );
        })}
      </div>
      <div data-testid="timeline-end" className="h-px" />
    </div>
  );
}
