import { describe, expect, it } from "vitest";
import { countdown, roleLabel, shortDate, timeOfDay } from "../../src/i18n/format";

describe("role label", () => {
  it.each([
    ["zh", "human", "Ann", "人"],
    ["en", "human", null, "Human"],
    ["zh", "agent", "Ann", "Ann的 Agent"],
    ["en", "agent", "Ann", "Ann's Agent"],
    ["zh", "agent", "  Ann ", "Ann的 Agent"],
    ["zh", "agent", "   ", "Agent"],
    ["en", "agent", null, "Agent"],
    ["zh", "system", "Ann", "系统"],
    ["en", "robot", undefined, "System"],
    ["en", undefined, undefined, "System"],
  ] as const)("%s %s %j → %s", (lang, role, owner, want) => {
    expect(roleLabel(lang, role, owner)).toBe(want);
  });
});

describe("countdown", () => {
  it.each([
    [3725, 0, "62:05"],
    [100, 100, "00:00"],
    [50, 100, "00:00"],
    [59, 0, "00:59"],
    [6000, 0, "100:00"],
    [1_700_000_065.7, 1_700_000_000, "01:05"],
  ])("%d − %d → %s", (expires, now, want) => {
    expect(countdown(expires, now)).toBe(want);
  });
});

describe("time and date", () => {
  const at = (...p: [number, number, number, number, number, number]) => new Date(...p).getTime() / 1000;
  it("writes the local time of day with a 24-hour clock", () => {
    expect(timeOfDay(at(2026, 0, 1, 0, 0, 5))).toBe("00:00:05");
    expect(timeOfDay(at(2026, 0, 1, 13, 7, 9))).toBe("13:07:09");
    expect(timeOfDay(at(2026, 0, 1, 23, 59, 59))).toBe("23:59:59");
  });
  it("writes the short numeric date", () => {
    expect(shortDate(at(2026, 0, 9, 12, 0, 0))).toBe("2026/1/9");
    expect(shortDate(at(2026, 11, 31, 23, 0, 0))).toBe("2026/12/31");
  });
});
