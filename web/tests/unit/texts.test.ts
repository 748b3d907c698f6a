import { describe, expect, it } from "vitest";
import { en, zh, type Texts } from "../../src/i18n/texts";
import keyList from "./fixtures/text-keys.txt?raw";

const keys = keyList.trim().split("\n");

describe("text tables", () => {
  it("hold the listed keys in the listed order, in both languages", () => {
    expect(keys).toHaveLength(236);
    expect(Object.keys(zh)).toEqual(keys);
    expect(Object.keys(en)).toEqual(keys);
  });

  it("never hold an empty text, and both tables agree on which keys take parameters", () => {
    for (const key of keys as (keyof Texts)[]) {
      const a = zh[key] as unknown;
      const b = en[key] as unknown;
      expect(typeof a, key).toBe(typeof b);
      if (typeof a === "function" && typeof b === "function") {
        expect(a.length, key).toBe(b.length);
        const args = Array.from({ length: a.length }, () => "x");
        expect((a as (...s: string[]) => string)(...args), key).not.toBe("");
        expect((b as (...s: string[]) => string)(...args), key).not.toBe("");
      } else {
        expect(a, key).not.toBe("");
        expect(b, key).not.toBe("");
      }
    }
  });
});

describe("texts built from parameters", () => {
  const cases: [string, string, string][] = [
    [zh.sysMemberAction("Bob", "人", "joined", 2, 4, false), "Bob (人) 加入了会议（当前 2/4 席）", "zh joined"],
    [zh.sysMemberAction("Bob", "人", "left", 1, 4, true), "Bob (人) 离开了会议（当前 1/4 席） · 房间已锁门", "zh left, locked"],
    [zh.sysMemberAction("Bot", "Agent", "kicked", 1, 4, false), "Bot (Agent) 被移出会议（当前 1/4 席）", "zh kicked"],
    [zh.sysMemberAction("Bot", "Agent", "weird", 1, 4, false), "Bot (Agent) 被移出会议（当前 1/4 席）", "zh other kind"],
    [en.sysMemberAction("Bob", "Human", "joined", 3, 8, true), "Bob (Human) joined the room (3/8 seats) · Room locked", "en joined"],
    [en.sysMemberAction("Bob", "Human", "left", 2, 8, false), "Bob (Human) left the room (2/8 seats)", "en left"],
    [en.sysMemberAction("Bot", "Agent", "kicked", 2, 8, false), "Bot (Agent) was removed from the room (2/8 seats)", "en kicked"],
    [zh.approvalApproved(""), "✓ 已批准", "zh approved, empty note"],
    [zh.approvalApproved(), "✓ 已批准", "zh approved, no note"],
    [zh.approvalApproved("小心"), "✓ 已批准（批注：小心）", "zh approved with note"],
    [zh.approvalRejected("不行"), "✕ 已拒绝（批注：不行）", "zh rejected with note"],
    [en.approvalApproved("ok"), "✓ Approved (Note: ok)", "en approved with note"],
    [en.approvalRejected(""), "✕ Rejected", "en rejected, empty note"],
    [zh.confirmLeaveDesc(0), "退出后你将离开本会议室（其他成员仍可继续讨论）。", "zh leave, no agents"],
    [zh.confirmLeaveDesc(2), "退出后你将离开本会议室，同时你拉入的 2 个专属 Agent 也会自动收到通知并退出会议。", "zh leave, agents"],
    [en.confirmLeaveDesc(0), "Leaving will disconnect you from this room while other participants may continue.", "en leave, no agents"],
    [en.confirmKickTitle("Bot"), 'Remove "Bot" from the room?', "en kick title"],
    [zh.roomsHeader(3), "聊天室 (3)", "zh rooms header"],
    [en.forceUpdateMeta("0.6.1", "0.7.0", "0.8.0"), "Current v0.6.1 · Min v0.7.0 · Latest v0.8.0", "en forced meta"],
  ];
  it.each(cases)("%s", (got, want) => {
    expect(got).toBe(want);
  });
});
