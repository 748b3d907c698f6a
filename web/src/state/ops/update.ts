// Checking for a newer version and downloading it.

import * as bridge from "../../lib/bridge";
import { fixedTexts, texts } from "../../i18n/texts";
import type { OpsContext } from "./context";
import { errorText } from "./errors";

export function createUpdateOps({ dispatch, state, feedback }: OpsContext) {
  const checkUpdate = async (manual: boolean) => {
    // The texts are those of the language current when the check starts.
    const t = texts[state().lang];
    dispatch({ type: "updateCheckStarted", aboutMessage: manual ? { kind: "checking", text: t.checkingUpdateBtn } : undefined });
    try {
      const info = await bridge.checkAppUpdate();
      let aboutMessage;
      if (manual && info) {
        aboutMessage = info.update_available
          ? { kind: "found" as const, text: t.updateFound(info.latest_version) }
          : { kind: "latest" as const, text: t.updateLatestOk(info.current_version) };
      }
      dispatch({ type: "updateCheckAnswered", info, manual, aboutMessage });
    } catch (e) {
      dispatch({
        type: "updateCheckFailed",
        aboutMessage: manual ? { kind: "failed", text: t.updateCheckErr(errorText(e)) } : undefined,
      });
    }
  };

  return {
    checkUpdate,

    async downloadUpdate() {
      const info = state().update.info;
      if (!info) return;
      dispatch({ type: "downloadStarted" });
      try {
        const message = await bridge.downloadAndOpenUpdate(info.download_url, info.latest_version);
        feedback.showToast(String(message));
      } catch (e) {
        feedback.showError(fixedTexts.downloadFailed(errorText(e)));
      } finally {
        dispatch({ type: "downloadFinished" });
      }
    },
  };
}
