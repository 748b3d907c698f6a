import { describe, expect, it } from "vitest";
import { identityReducer, initialIdentity, makeAnonymousName, type IdentityEvent } from "../../src/state/identity";
import { aboutMessageTone, updateNotices } from "../../src/state/update";
import type { AppUpdateInfo, AuthSession } from "../../src/state/types";

describe("anonymous names", () => {
  it("take four characters of the alphabet without I, O, 0 and 1", () => {
    for (let i = 0; i < 200; i++) expect(makeAnonymousName()).toMatch(/^匿名用户-[A-HJ-NP-Z2-9]{4}$/);
  });
  it("cover both ends of the alphabet", () => {
    expect(makeAnonymousName(() => 0)).toBe("匿名用户-AAAA");
    expect(makeAnonymousName(() => 0.99999)).toBe("匿名用户-9999");
  });
});

const session = (name: string): AuthSession => ({ token: "tok", user: { id: "u1", email: "a@b.c", display_name: name } });

describe("identity rules", () => {
  type Row = [string, IdentityEvent, { session: string | null; host: string; member: string; settings: string }];
  // Each row applies to the state left by the rows before it.
  const rows: Row[] = [
    ["no saved session", { type: "sessionLoaded", session: null }, { session: null, host: "匿名用户-AAAA", member: "匿名用户-AAAA", settings: "匿名用户-AAAA" }],
    ["anonymous name saved", { type: "anonNameSaved", name: "Zed" }, { session: null, host: "Zed", member: "Zed", settings: "匿名用户-AAAA" }],
    ["signed in", { type: "signedIn", session: session("Ann") }, { session: "Ann", host: "Ann", member: "Ann", settings: "Ann" }],
    ["settings field edited", { type: "settingsNameChanged", name: "Annie" }, { session: "Ann", host: "Ann", member: "Ann", settings: "Annie" }],
    ["profile saved", { type: "profileSaved", session: session("Annie") }, { session: "Annie", host: "Annie", member: "Annie", settings: "Annie" }],
    ["signed out", { type: "signedOut", anonName: "匿名用户-BBBB" }, { session: null, host: "匿名用户-BBBB", member: "匿名用户-BBBB", settings: "匿名用户-BBBB" }],
    ["saved session found", { type: "sessionLoaded", session: session("Cat") }, { session: "Cat", host: "Cat", member: "Cat", settings: "Cat" }],
  ];

  it("start anonymous with an empty settings name", () => {
    expect(initialIdentity("匿名用户-AAAA")).toEqual({
      session: null,
      anonName: "匿名用户-AAAA",
      hostName: "匿名用户-AAAA",
      memberName: "匿名用户-AAAA",
      settingsName: "",
    });
  });

  it("follow each event in turn", () => {
    let state = initialIdentity("匿名用户-AAAA");
    for (const [name, ev, want] of rows) {
      state = identityReducer(state, ev);
      expect(
        { session: state.session?.user.display_name ?? null, host: state.hostName, member: state.memberName, settings: state.settingsName },
        name,
      ).toEqual(want);
    }
    expect(state.anonName).toBe("匿名用户-BBBB");
  });
});

describe("update notices", () => {
  const info = (available: boolean, forced: boolean): AppUpdateInfo => ({
    current_version: "0.6.1",
    latest_version: "0.7.0",
    min_supported_version: "0.5.0",
    update_available: available,
    force_update: forced,
    release_notes: "",
    download_url: "https://dl.example/q.dmg",
  });
  it.each([
    [null, { available: false, forced: false, softNotice: false }],
    [info(false, false), { available: false, forced: false, softNotice: false }],
    [info(true, false), { available: true, forced: false, softNotice: true }],
    [info(true, true), { available: true, forced: true, softNotice: false }],
    [info(false, true), { available: false, forced: true, softNotice: false }],
  ])("%j", (i, want) => {
    expect(updateNotices(i)).toEqual(want);
  });

  it.each([
    ["latest", "success"],
    ["found", "info"],
    ["failed", "neutral"],
    ["checking", "neutral"],
  ] as const)("about message of kind %s is %s", (kind, tone) => {
    expect(aboutMessageTone(kind)).toBe(tone);
  });
});
