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

// The About tab's message, kept with what it reports so that its colour
// follows the state it came from rather than its wording.
export type AboutMessageKind = "checking" | "latest" | "found" | "failed";

export interface AboutMessage {
  kind: AboutMessageKind;
  text: string;
}

export type MessageTone = "success" | "info" | "neutral";

export function aboutMessageTone(kind: AboutMessageKind): MessageTone {
  switch (kind) {
    case "latest":
      return "success";
    case "found":
      return "info";
    default:
      return "neutral";
  }
}

// The floating banner shows for an optional update until dismissed.
export function bannerShown(info: AppUpdateInfo | null, dismissed: boolean): boolean {
  return updateNotices(info).softNotice && !dismissed;
}
