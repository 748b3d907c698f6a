import { memo, useEffect, useRef } from "react";
import { Terminal, X } from "lucide-react";
import { fixedTexts, inlineTexts } from "../i18n/texts";
import { usePage, usePageActions, useTexts } from "../state/PageState";
import type { PullStatus, PullTask } from "../state/types";
import { pullLineTone, shownTask, type LineTone } from "./pulls";

const NO_TASKS: readonly PullTask[] = [];

function useActiveTasks(): readonly PullTask[] {
  return usePage((s) => (s.activeRoomId && s.pullTasks.get(s.activeRoomId)) || NO_TASKS);
}

const dotClass: Record<PullStatus, string> = {
  connected: "bg-emerald-500",
  failed: "bg-rose-500",
  exited: "bg-amber-500",
  running: "bg-blue-500 animate-pulse",
};
const toneClass: Record<LineTone, string> = {
  error: "text-accent-rose",
  success: "text-accent-green font-semibold",
  command: "text-accent-blue",
  plain: "text-fg-secondary",
};

// The terminal-like panel between the timeline and the composer: the output
// lines of the active room's agent pull-ins, as plain text.
export const PullDrawer = memo(function PullDrawer() {
  const drawer = usePage((s) => s.drawer);
  const lang = usePage((s) => s.lang);
  const { dispatch } = usePageActions();
  const t = useTexts();
  const tasks = useActiveTasks();
  const shown = shownTask(tasks, drawer.selected);
  const body = useRef<HTMLDivElement>(null);
  const statusText: Record<PullStatus, string> = {
    connected: t.pullStatusConnected,
    failed: t.pullStatusFailed,
    exited: t.pullStatusExited,
    running: t.pullStatusRunning,
  };

  // Follow the newest line.
  const lineCount = shown?.lines.length ?? 0;
  useEffect(() => {
    const el = body.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lineCount, shown?.pullId]);

  if (!drawer.open) return null;
  return (
    <section data-testid="pull-drawer" className="flex h-48 shrink-0 flex-col border-t border-line bg-deep">
      <div className="flex min-w-0 shrink-0 items-center gap-2 border-b border-line px-3 py-1.5 text-xs">
        <Terminal className="h-3.5 w-3.5 shrink-0 text-accent-green" aria-hidden />
        <span className="shrink-0 font-medium text-fg">{t.pullTerminalTitle}</span>
        <div className="flex min-w-0 flex-1 gap-1 overflow-x-auto">
          {tasks.length === 0 ? (
            <span className="truncate text-fg-muted">{inlineTexts[lang].emptyDrawer}</span>
          ) : (
            tasks.map((task) => (
              <button
                key={task.pullId}
                type="button"
                data-testid="pull-chip"
                data-status={task.status}
                aria-pressed={task === shown}
                onClick={() => dispatch({ type: "pullTaskSelected", pullId: task.pullId })}
                className={`flex max-w-[14rem] shrink-0 items-center gap-1.5 rounded-full border px-2 py-0.5 ${task === shown ? "border-blue-500 bg-tint-blue" : "border-line hover:bg-neutral"}`}
              >
                <span className={`h-1.5 w-1.5 shrink-0 rounded-full ${dotClass[task.status]}`} aria-hidden />
                <span className="min-w-0 truncate text-fg">{task.botName}</span>
                <span className="shrink-0 text-fg-muted">{statusText[task.status]}</span>
              </button>
            ))
          )}
        </div>
        {tasks.length > 0 && (
          <button
            type="button"
            data-testid="pull-clear"
            onClick={() => dispatch({ type: "pullLogsCleared" })}
            className="shrink-0 rounded px-1.5 py-0.5 text-fg-muted hover:bg-neutral hover:text-fg"
          >
            {t.clearLogsBtn}
          </button>
        )}
        <button
          type="button"
          data-testid="pull-drawer-close"
          title={fixedTexts.drawerCloseTooltip}
          aria-label={fixedTexts.drawerCloseTooltip}
          onClick={() => dispatch({ type: "drawerClosed" })}
          className="shrink-0 rounded p-0.5 text-fg-muted hover:bg-neutral hover:text-fg"
        >
          <X className="h-3.5 w-3.5" aria-hidden />
        </button>
      </div>
      <div ref={body} data-testid="pull-lines" className="min-h-0 flex-1 overflow-y-auto px-3 py-1.5 font-mono text-[11px] leading-relaxed">
        {shown ? (
          shown.lines.map((line, i) => (
            <div key={i} data-testid="pull-line" className={`whitespace-pre-wrap break-words [overflow-wrap:anywhere] ${toneClass[pullLineTone(line)]}`}>
              {line}
            </div>
          ))
        ) : (
          <p className="text-fg-muted">{fixedTexts.drawerHint}</p>
        )}
      </div>
    </section>
  );
});

// The sidebar footer's switch for the drawer, coloured by the room's pulls.
export function DrawerButton() {
  const open = usePage((s) => s.drawer.open);
  const { dispatch } = usePageActions();
  const t = useTexts();
  const tasks = useActiveTasks();
  const running = tasks.filter((x) => x.status === "running").length;
  const failed = tasks.filter((x) => x.status === "failed").length;
  const tone = open
    ? "border-blue-500 bg-blue-600 text-white"
    : failed > 0
      ? "border-line-rose text-accent-rose"
      : running > 0
        ? "border-line-green text-accent-green"
        : "border-line text-fg-muted";
  return (
    <button
      type="button"
      data-testid="drawer-btn"
      title={open ? t.collapseDrawerTooltip : t.expandDrawerTooltip(tasks.length)}
      aria-label={open ? t.collapseDrawerTooltip : t.expandDrawerTooltip(tasks.length)}
      aria-pressed={open}
      onClick={() => dispatch({ type: "drawerToggled" })}
      className={`relative flex h-8 w-10 shrink-0 items-center justify-center rounded-lg border hover:brightness-110 ${tone}`}
    >
      <svg viewBox="0 0 16 16" className="h-4 w-4" aria-hidden>
        <rect x="1.5" y="2.5" width="13" height="11" rx="2" fill="none" stroke="currentColor" strokeWidth="1.3" />
        <rect x="1.5" y="9" width="13" height="4.5" rx="1" fill={open ? "currentColor" : "none"} stroke="currentColor" strokeWidth="1.3" />
      </svg>
      {(failed > 0 || running > 0) && (
        <span className="absolute -right-1.5 -top-1.5 flex">
          {/* The running count pulses by a ring behind it, so its figure stays readable. */}
          {failed === 0 && <span className="absolute inset-0 animate-ping rounded-full bg-emerald-500 opacity-60" aria-hidden />}
          <span
            data-testid="drawer-badge"
            className={`relative min-w-4 rounded-full px-1 text-[10px] font-semibold leading-4 text-white ${failed > 0 ? "bg-rose-700" : "bg-emerald-700"}`}
          >
            {failed > 0 ? failed : running}
          </span>
        </span>
      )}
    </button>
  );
}
