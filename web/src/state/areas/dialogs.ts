// The dialogs: settings, guide and tutorial, create and join, the
// confirmation, and the box that shows a text to copy by hand.

import { recognizePaste } from "../../room/paste";
import { identityReducer } from "../identity";
import type { Confirm, Handlers, PageState, SettingsTab, TutorialTab } from "../store";
import type { AboutMessage } from "../update";

export type DialogAction =
  | { type: "settingsOpened"; tab?: SettingsTab; aboutMessage?: AboutMessage; settingsName?: string }
  | { type: "settingsTabSelected"; tab: SettingsTab }
  | { type: "settingsClosed" }
  | { type: "guideSwitched"; on: boolean }
  | { type: "guideClosed"; dontShowAgain?: boolean }
  | { type: "tutorialOpened" }
  | { type: "tutorialClosed" }
  | { type: "tutorialTabSelected"; tab: TutorialTab }
  | { type: "createOpened" }
  | { type: "createClosed" }
  | { type: "createFieldsChanged"; fields: Partial<Omit<PageState["create"], "open">> }
  | { type: "joinOpened" }
  | { type: "joinClosed" }
  | { type: "joinInputChanged"; text: string }
  | { type: "joinPasscodeChanged"; text: string }
  | { type: "roomRequestStarted" }
  | { type: "roomRequestFailed"; error: string }
  | { type: "confirmOpened"; confirm: Confirm }
  | { type: "confirmClosed" }
  | { type: "confirmStarted" }
  | { type: "confirmFailed" }
  | { type: "manualCopyShown"; text: string }
  | { type: "manualCopyClosed" };

export function openSettings(s: PageState, a: Extract<DialogAction, { type: "settingsOpened" }>): PageState {
  const next = { ...s, settings: { open: true, tab: a.tab ?? s.settings.tab } };
  if (a.aboutMessage) next.update = { ...s.update, aboutMessage: a.aboutMessage };
  if (a.settingsName !== undefined) {
    next.identity = identityReducer(s.identity, { type: "settingsNameChanged", name: a.settingsName });
  }
  return next;
}

const withConfirmBusy = (s: PageState, busy: boolean): PageState =>
  s.confirm ? { ...s, confirm: { ...s.confirm, busy } } : s;

export const dialogHandlers: Handlers<DialogAction> = {
  settingsOpened: openSettings,
  settingsTabSelected: (s, a) => ({ ...s, settings: { ...s.settings, tab: a.tab } }),
  settingsClosed: (s) => ({ ...s, settings: { ...s.settings, open: false } }),

  // Switching the guide on again lets it show at the next room entry.
  guideSwitched: (s, a) => ({ ...s, guide: { ...s.guide, enabled: a.on, shown: a.on ? false : s.guide.shown } }),
  guideClosed: (s, a) => ({
    ...s,
    guide: { ...s.guide, open: false, enabled: a.dontShowAgain ? false : s.guide.enabled },
  }),
  tutorialOpened: (s) => ({ ...s, tutorial: { ...s.tutorial, open: true } }),
  tutorialClosed: (s) => ({ ...s, tutorial: { ...s.tutorial, open: false } }),
  tutorialTabSelected: (s, a) => ({ ...s, tutorial: { ...s.tutorial, tab: a.tab } }),

  createOpened: (s) => ({ ...s, create: { ...s.create, open: true } }),
  createClosed: (s) => ({ ...s, create: { ...s.create, open: false } }),
  createFieldsChanged: (s, a) => ({ ...s, create: { ...s.create, ...a.fields } }),
  joinOpened: (s) => ({ ...s, join: { ...s.join, open: true, autoDetected: false } }),
  joinClosed: (s) => ({ ...s, join: { ...s.join, open: false } }),
  joinInputChanged(s, a) {
    const r = recognizePaste(a.text);
    return {
      ...s,
      join: { ...s.join, input: r.input, passcode: r.passcode ?? s.join.passcode, autoDetected: r.autoDetected },
    };
  },
  joinPasscodeChanged: (s, a) => ({ ...s, join: { ...s.join, passcode: a.text } }),
  roomRequestStarted: (s) => ({ ...s, roomRequestBusy: true, error: null }),
  roomRequestFailed: (s, a) => ({ ...s, roomRequestBusy: false, error: a.error }),

  confirmOpened: (s, a) => ({ ...s, confirm: a.confirm }),
  confirmClosed: (s) => ({ ...s, confirm: null }),
  confirmStarted: (s) => withConfirmBusy(s, true),
  confirmFailed: (s) => withConfirmBusy(s, false),

  manualCopyShown: (s, a) => ({ ...s, manualCopy: a.text }),
  manualCopyClosed: (s) => ({ ...s, manualCopy: null }),
};
