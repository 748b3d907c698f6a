import type { AppUpdateInfo } from "./types";

// Which notices an update answer calls for.
export interface UpdateNotices {
  available: boolean; // settings dot, About upgrade button
  forced: boolean; // the blocking dialog
  softNotice: boolean; // pill and (unless dismissed) banner
}

export function updateNotices(info: AppUpdateInfo | null): UpdateNotices {
  const available = !!info?.update_available;
  const forced = !!info?.force_update;
  return { available, forced, softNotice: available && !forced };
}

export type MessageTone = "success" | "info" | "neutral";

export function aboutMessageTone(message: string): MessageTone {
  if (message.startsWith("✓")) return "success";
  if (message.startsWith("发现") || message.startsWith("Update")) return "info";
  return "neutral";
}
