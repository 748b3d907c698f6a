// Page-wide preferences and the shared feedback: toast, error line, copy marks.

import type { Lang } from "../../i18n/texts";
import type { ThemeMode } from "../storage";
import type { Handlers } from "../store";

export type PageWideAction =
  | { type: "langChanged"; lang: Lang }
  | { type: "themeModeChanged"; mode: ThemeMode }
  | { type: "relayPrefChanged"; on: boolean }
  | { type: "toastShown"; text: string }
  | { type: "toastExpired"; text: string }
  | { type: "toastClosed" }
  | { type: "errorShown"; text: string }
  | { type: "errorCleared" }
  | { type: "copied"; key: string }
  | { type: "copyExpired"; key: string };

export const pageHandlers: Handlers<PageWideAction> = {
  langChanged: (s, a) => ({ ...s, lang: a.lang }),
  themeModeChanged: (s, a) => ({ ...s, themeMode: a.mode }),
  relayPrefChanged: (s, a) => ({ ...s, relayPref: a.on }),
  toastShown: (s, a) => ({ ...s, toast: a.text }),
  toastExpired: (s, a) => (s.toast === a.text ? { ...s, toast: null } : s),
  toastClosed: (s) => ({ ...s, toast: null }),
  errorShown: (s, a) => ({ ...s, error: a.text }),
  errorCleared: (s) => ({ ...s, error: null }),
  copied: (s, a) => ({ ...s, copiedKey: a.key }),
  copyExpired: (s, a) => (s.copiedKey === a.key ? { ...s, copiedKey: null } : s),
};
