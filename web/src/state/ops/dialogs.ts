// The settings dialog's choices, the first-room guide and opening links.

import * as bridge from "../../lib/bridge";
import { fixedTexts, type Lang } from "../../i18n/texts";
import { storeGuideHidden, storeLocale, type ThemeMode } from "../storage";
import type { SettingsTab } from "../store";
import type { OpsContext } from "./context";
import { errorText } from "./errors";

export function createDialogOps({ dispatch, feedback }: OpsContext) {
  return {
    setLang(lang: Lang) {
      dispatch({ type: "langChanged", lang });
      storeLocale(lang);
    },
    setThemeMode(mode: ThemeMode) {
      dispatch({ type: "themeModeChanged", mode });
    },
    setGuideEnabled(on: boolean) {
      dispatch({ type: "guideSwitched", on });
      storeGuideHidden(!on);
    },
    closeGuide(dontShowAgain: boolean) {
      if (dontShowAgain) storeGuideHidden(true);
      dispatch({ type: "guideClosed", dontShowAgain });
    },
    openSettings(tab?: SettingsTab, aboutMessage?: { kind: "found"; text: string }, settingsName?: string) {
      dispatch({ type: "settingsOpened", tab, aboutMessage, settingsName });
    },
    openExternal(url: string) {
      bridge.openExternalUrl(url).catch((e) => feedback.showError(fixedTexts.openLinkFailed(errorText(e))));
    },
  };
}
