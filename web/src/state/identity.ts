// Who the user is in rooms: an account's display name or an anonymous name,
// and which name fields follow which change.

import { fixedTexts } from "../i18n/texts";
import type { AuthSession } from "./types";

const ANON_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

export function makeAnonymousName(random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 4; i++) suffix += ANON_ALPHABET[Math.floor(random() * ANON_ALPHABET.length)];
  return fixedTexts.anonPrefix + suffix;
}

export interface Identity {
  session: AuthSession | null;
  anonName: string;
  hostName: string;
  memberName: string;
  settingsName: string;
}

export type IdentityEvent =
  | { type: "sessionLoaded"; session: AuthSession | null }
  | { type: "signedIn"; session: AuthSession }
  | { type: "profileSaved"; session: AuthSession }
  | { type: "anonNameSaved"; name: string }
  | { type: "signedOut"; anonName: string }
  | { type: "settingsNameChanged"; name: string }
  | { type: "hostNameChanged"; name: string }
  | { type: "memberNameChanged"; name: string };

export function initialIdentity(anonName: string): Identity {
  return { session: null, anonName, hostName: anonName, memberName: anonName, settingsName: "" };
}

function displayName(session: AuthSession): string {
  return session.user.display_name ?? "";
}

export function identityReducer(state: Identity, ev: IdentityEvent): Identity {
  switch (ev.type) {
    case "sessionLoaded":
      if (!ev.session) return { ...state, session: null, settingsName: state.anonName };
      return signedIn(state, ev.session);
    case "signedIn":
      return signedIn(state, ev.session);
    case "profileSaved": {
      const name = displayName(ev.session);
      return { ...state, session: ev.session, hostName: name, memberName: name };
    }
    case "anonNameSaved":
      return { ...state, anonName: ev.name, hostName: ev.name, memberName: ev.name };
    case "settingsNameChanged":
      return { ...state, settingsName: ev.name };
    case "hostNameChanged":
      return { ...state, hostName: ev.name };
    case "memberNameChanged":
      return { ...state, memberName: ev.name };
    case "signedOut":
      return {
        session: null,
        anonName: ev.anonName,
        hostName: ev.anonName,
        memberName: ev.anonName,
        settingsName: ev.anonName,
      };
  }
}

function signedIn(state: Identity, session: AuthSession): Identity {
  const name = displayName(session);
  return { ...state, session, hostName: name, memberName: name, settingsName: name };
}

// The name the user currently appears under.
export function currentName(id: Identity): string {
  return id.session ? displayName(id.session) : id.anonName;
}
