// Signing in and out, and saving the display name.

import * as bridge from "../../lib/bridge";
import { fixedTexts, texts } from "../../i18n/texts";
import { makeAnonymousName } from "../identity";
import type { AuthMode } from "../store";
import type { OpsContext } from "./context";
import { errorText } from "./errors";

export function createAccountOps({ dispatch, state, feedback }: OpsContext) {
  const { showToast, showError } = feedback;
  return {
    async signOut() {
      // The native side always forgets the session; a failed call changes nothing here.
      await bridge.authLogout().catch(() => true);
      const anonName = makeAnonymousName();
      dispatch({ type: "signedOut", anonName });
      showToast(fixedTexts.signedOutToast(anonName));
    },

    async submitAuth(mode: AuthMode, email: string, password: string, nickname: string): Promise<boolean> {
      dispatch({ type: "authSubmitStarted" });
      try {
        const session = await (mode === "register"
          ? bridge.authRegister(email, password, nickname)
          : bridge.authLogin(email, password));
        dispatch({ type: "authSucceeded", session });
        return true;
      } catch (e) {
        dispatch({ type: "authFailed", error: errorText(e) });
        return false;
      }
    },

    async saveDisplayName(text: string) {
      const name = text.trim();
      if (!name) return;
      if (!state().identity.session) {
        dispatch({ type: "anonNameSaved", name });
        showToast(texts[state().lang].toastNameSaved);
        return;
      }
      dispatch({ type: "nameSaveStarted" });
      try {
        const session = await bridge.authUpdateProfile(name);
        dispatch({ type: "profileSaved", session });
        showToast(texts[state().lang].toastNameSaved);
      } catch (e) {
        showError(errorText(e));
      } finally {
        dispatch({ type: "nameSaveFinished" });
      }
    },
  };
}
