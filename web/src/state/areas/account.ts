// Who the user is: the identity, saving the display name, the sign-in dialog.

import { identityReducer, type IdentityEvent } from "../identity";
import type { Handlers, PageState } from "../store";
import type { AuthSession } from "../types";

export type AccountAction =
  | IdentityEvent
  | { type: "nameSaveStarted" }
  | { type: "nameSaveFinished" }
  | { type: "authOpened" }
  | { type: "authClosed" }
  | { type: "authModeToggled" }
  | { type: "authSubmitStarted" }
  | { type: "authFailed"; error: string }
  | { type: "authSucceeded"; session: AuthSession };

const identity = (state: PageState, action: IdentityEvent): PageState => ({
  ...state,
  identity: identityReducer(state.identity, action),
});

export const accountHandlers: Handlers<AccountAction> = {
  sessionLoaded: identity,
  signedIn: identity,
  profileSaved: identity,
  anonNameSaved: identity,
  signedOut: identity,
  settingsNameChanged: identity,
  hostNameChanged: identity,
  memberNameChanged: identity,

  nameSaveStarted: (s) => ({ ...s, savingName: true }),
  nameSaveFinished: (s) => ({ ...s, savingName: false }),

  authOpened: (s) => ({ ...s, auth: { ...s.auth, open: true, mode: "login", error: null } }),
  authClosed: (s) => ({ ...s, auth: { ...s.auth, open: false } }),
  authModeToggled: (s) => ({
    ...s,
    auth: { ...s.auth, mode: s.auth.mode === "login" ? "register" : "login", error: null },
  }),
  authSubmitStarted: (s) => ({ ...s, auth: { ...s.auth, submitting: true, error: null } }),
  authFailed: (s, a) => ({ ...s, auth: { ...s.auth, submitting: false, error: a.error } }),
  authSucceeded: (s, a) => ({
    ...s,
    identity: identityReducer(s.identity, { type: "signedIn", session: a.session }),
    auth: { ...s.auth, open: false, submitting: false },
  }),
};
