import { inlineTexts, type Lang } from "./texts";

// Role label of a member or a message sender.
export function roleLabel(lang: Lang, role: string | null | undefined, ownerName?: string | null): string {
  const labels = inlineTexts[lang];
  if (role === "human") return labels.roleHuman;
  if (role === "agent") {
    const owner = (ownerName ?? "").trim();
    return owner ? labels.roleOwnedAgent(owner) : labels.roleAgent;
  }
  return labels.roleSystem;
}

// Times are always written in the Chinese locale's form, whatever the page language.
const timeFormat = new Intl.DateTimeFormat("zh-CN", {
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
});
const dateFormat = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "numeric", day: "numeric" });

export function timeOfDay(unixSeconds: number): string {
  return timeFormat.format(new Date(unixSeconds * 1000));
}

export function shortDate(unixSeconds: number): string {
  return dateFormat.format(new Date(unixSeconds * 1000));
}

// Remaining time as minutes:seconds; minutes may exceed 59.
export function countdown(expiresAt: number, now: number): string {
  const left = Math.max(0, Math.floor(expiresAt - now));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(left / 60))}:${pad(left % 60)}`;
}
