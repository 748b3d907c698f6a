import { Clock, Lock, LockOpen, LogOut, Power, ShieldCheck } from "lucide-react";
import { countdown } from "../i18n/format";
import { usePage, usePageActions, useTexts } from "../state/PageState";
import type { RoomView } from "../state/types";

export function RoomHeader({ view }: { view: RoomView }) {
  const t = useTexts();
  const clock = usePage((s) => s.clock);
  const { dispatch, toggleLock } = usePageActions();
  const { status } = view;
  const host = status.is_host;
  const closed = status.closed;

  return (
    <header data-testid="room-header" className="flex min-w-0 shrink-0 items-center gap-2 border-b border-line bg-panel px-4 py-2.5">
      <h2 data-testid="room-topic" className="min-w-0 truncate text-base font-semibold text-fg" title={status.topic}>
        {status.topic}
      </h2>
      <span className="flex shrink-0 items-center gap-1 rounded-full border border-line-green bg-tint-green px-2 py-0.5 text-[11px] text-accent-green">
        <ShieldCheck className="h-3 w-3" aria-hidden />
        {/* A narrow main column keeps the icons and drops the labels. */}
        <span className="@max-[30rem]:sr-only">{t.e2eEncrypted}</span>
      </span>
      {host && !closed && (
        <button
          type="button"
          data-testid="lock-switch"
          aria-pressed={status.room_locked}
          aria-label={status.room_locked ? t.locked : t.seatsBadge(status.members.length, status.max_members)}
          title={status.room_locked ? t.unlockTooltip : t.lockTooltip}
          onClick={() => void toggleLock(view.roomId)}
          className={`flex shrink-0 items-center gap-1 rounded-full border px-2 py-0.5 text-[11px] ${
            status.room_locked
              ? "border-line-amber bg-tint-amber text-accent-amber"
              : "border-line bg-raised text-fg-secondary hover:bg-neutral"
          }`}
        >
          {status.room_locked ? <Lock className="h-3 w-3" aria-hidden /> : <LockOpen className="h-3 w-3" aria-hidden />}
          {status.room_locked ? t.locked : t.seatsBadge(status.members.length, status.max_members)}
        </button>
      )}
      <div className="ml-auto flex shrink-0 items-center gap-2">
        <span data-testid="room-clock" className="flex items-center gap-1 rounded-full border border-line bg-raised px-2 py-0.5 font-mono text-[11px] text-fg-secondary">
          <Clock className="h-3 w-3" aria-hidden />
          {closed ? t.roomEnded : t.remainingCountdown(countdown(status.expires_at, clock))}
        </span>
        <button
          type="button"
          data-testid="end-btn"
          disabled={closed}
          title={host ? t.endMeetingTooltip : t.leaveMeetingTooltip}
          onClick={() => dispatch({ type: "confirmOpened", confirm: { kind: host ? "disband" : "leave", busy: false } })}
          className={`flex items-center gap-1.5 rounded-lg px-2.5 py-1 text-xs font-medium disabled:cursor-not-allowed disabled:opacity-50 ${
            host
              ? "bg-rose-600 text-white hover:bg-rose-700"
              : "border border-line bg-raised text-fg-secondary hover:bg-rose-600 hover:text-white"
          }`}
        >
          {host ? <Power className="h-3.5 w-3.5" aria-hidden /> : <LogOut className="h-3.5 w-3.5" aria-hidden />}
          <span className="@max-[30rem]:sr-only">{closed ? t.roomEnded : host ? t.endMeetingShort : t.leaveMeetingShort}</span>
        </button>
      </div>
    </header>
  );
}
