// The update check and its notices.

import type { Handlers, PageState } from "../store";
import type { AppUpdateInfo } from "../types";
import type { AboutMessage } from "../update";
import { openSettings } from "./dialogs";

export type UpdateAction =
  | { type: "updateCheckStarted"; aboutMessage?: AboutMessage }
  | { type: "updateCheckAnswered"; info: AppUpdateInfo | null; manual: boolean; aboutMessage?: AboutMessage }
  | { type: "updateCheckFailed"; aboutMessage?: AboutMessage }
  | { type: "downloadStarted" }
  | { type: "downloadFinished" }
  | { type: "bannerDismissed" }
  | { type: "updatePillPressed"; aboutMessage: AboutMessage };

const withUpdate = (s: PageState, patch: Partial<PageState["update"]>): PageState => ({
  ...s,
  update: { ...s.update, ...patch },
});

export const updateHandlers: Handlers<UpdateAction> = {
  updateCheckStarted: (s, a) => withUpdate(s, { checking: true, aboutMessage: a.aboutMessage ?? s.update.aboutMessage }),
  updateCheckAnswered(s, a) {
    const update = { ...s.update, checking: false };
    if (a.info) {
      update.info = a.info;
      if (a.manual && a.info.update_available) update.bannerDismissed = false;
    }
    if (a.aboutMessage) update.aboutMessage = a.aboutMessage;
    return { ...s, update };
  },
  updateCheckFailed: (s, a) => withUpdate(s, { checking: false, aboutMessage: a.aboutMessage ?? s.update.aboutMessage }),
  downloadStarted: (s) => withUpdate(s, { downloading: true }),
  downloadFinished: (s) => withUpdate(s, { downloading: false }),
  bannerDismissed: (s) => withUpdate(s, { bannerDismissed: true }),
  // A dismissed banner comes back; otherwise the pill opens About.
  updatePillPressed: (s, a) =>
    s.update.bannerDismissed
      ? withUpdate(s, { bannerDismissed: false })
      : openSettings(s, { type: "settingsOpened", tab: "about", aboutMessage: a.aboutMessage }),
};
