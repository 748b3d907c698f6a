// Agent pull tasks per room, fed by "bot-pull-event" and by agents joining.

import type { BotPullEventPayload, PullStatus, PullTask } from "../state/types";

export type PullTasks = ReadonlyMap<string, readonly PullTask[]>;

const KEEP_LINES = 160;

function statusAfter(current: PullStatus | null, stage: string): PullStatus {
  if (current === "connected") return "connected";
  if (stage === "failed") return "failed";
  if (stage === "exited") return "exited";
  return current ?? "running";
}

// `line` is the event's line with its time of day in front.
export function applyPullEvent(tasks: PullTasks, p: BotPullEventPayload, line: string): PullTasks {
  const list = tasks.get(p.room_id) ?? [];
  const i = list.findIndex((t) => t.pullId === p.pull_id);
  let next: PullTask[];
  if (i < 0) {
    next = [...list, { pullId: p.pull_id, botName: p.bot_name, status: statusAfter(null, p.stage), lines: [line] }];
  } else {
    const t = list[i];
    next = list.slice();
    next[i] = { ...t, status: statusAfter(t.status, p.stage), lines: [...t.lines.slice(-KEEP_LINES), line] };
  }
  const out = new Map(tasks);
  out.set(p.room_id, next);
  return out;
}

const pending = (t: PullTask) => t.status === "running" || t.status === "exited";

export interface JoinedResult {
  tasks: PullTasks;
  marked: boolean;
  // Nothing of the room is still running or failed: the drawer may close.
  settled: boolean;
}

// An agent joined: mark at most one pending task of the room as connected.
export function markAgentJoined(tasks: PullTasks, roomId: string, memberName: string, line: string): JoinedResult {
  const list = tasks.get(roomId);
  if (!list || list.length === 0) return { tasks, marked: false, settled: false };
  const onlyOnePending = list.filter(pending).length === 1;
  const i = list.findIndex(
    (t) => pending(t) && (memberName.includes(t.botName) || t.botName.includes(memberName) || onlyOnePending),
  );
  if (i < 0) return { tasks, marked: false, settled: false };
  const next = list.slice();
  next[i] = { ...list[i], status: "connected", lines: [...list[i].lines, line] };
  const out = new Map(tasks);
  out.set(roomId, next);
  const settled = !next.some((t) => t.status === "running" || t.status === "failed");
  return { tasks: out, marked: true, settled };
}

// The room ended: its agents left with it, and pulls still under way can no
// longer join. Failed tasks stay failed.
export function endPullTasks(tasks: PullTasks, roomId: string): PullTasks {
  const list = tasks.get(roomId);
  if (!list || !list.some((t) => t.status === "running" || t.status === "connected")) return tasks;
  const out = new Map(tasks);
  out.set(
    roomId,
    list.map((t) => (t.status === "running" || t.status === "connected" ? { ...t, status: "exited" as const } : t)),
  );
  return out;
}

// The task the drawer shows: the selected one, else the room's last.
export function shownTask(list: readonly PullTask[], selected: string | null): PullTask | undefined {
  return list.find((t) => t.pullId === selected) ?? list[list.length - 1];
}

export type LineTone = "error" | "success" | "command" | "plain";

export function pullLineTone(line: string): LineTone {
  if (line.includes("[stderr]") || line.includes("失败") || line.includes("异常")) return "error";
  if (line.includes("✓")) return "success";
  if (line.includes("$ ")) return "command";
  return "plain";
}
