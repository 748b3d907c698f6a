// The composer's pure rules: quoting, keys, and the guardrail hold.

import type { GuardrailReport, QuotedMessage, ReviewItem } from "../state/types";

const EXCERPT_MAX = 120;

// Whitespace runs become one space; long texts are cut by characters, not
// by UTF-16 units, so no emoji is split.
export function quoteExcerpt(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  const chars = Array.from(flat);
  return chars.length > EXCERPT_MAX ? chars.slice(0, EXCERPT_MAX).join("") + "…" : flat;
}

export type KeyAction = "next" | "previous" | "pick" | "closePicker" | "newline" | "send" | "none";

export interface KeyInput {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  // An input method is composing (Chinese, Japanese, ...): its Enter is its own.
  isComposing: boolean;
}

export function composerKeyAction(e: KeyInput, pickerOpen: boolean): KeyAction {
  if (e.isComposing) return "none";
  if (pickerOpen) {
    if (e.key === "ArrowDown") return "next";
    if (e.key === "ArrowUp") return "previous";
    if (e.key === "Enter" || e.key === "Tab") return "pick";
    if (e.key === "Escape") return "closePicker";
  }
  if (e.key !== "Enter") return "none";
  if (e.ctrlKey || e.metaKey) return "newline";
  if (e.shiftKey) return "none"; // the text area's own line break
  return "send";
}

export function wrapIndex(index: number, delta: number, count: number): number {
  return (((index + delta) % count) + count) % count;
}

// The review item for a message the outbound guardrail held back.
export function reviewItem(
  id: string,
  text: string,
  quote: QuotedMessage | null,
  guardrail: GuardrailReport,
  nowSeconds: number,
): ReviewItem {
  return {
    id,
    kind: "review",
    content: text,
    timestamp: nowSeconds,
    pendingReview: { originalContent: text, replyTo: quote, guardrail },
  };
}

export type ReviewChoice = "redacted" | "allowed" | "cancelled";

// What a resend after review asks of the native side; cancelling sends nothing.
export function resendFlags(choice: ReviewChoice): { allow_redacted: boolean; bypass_guardrail: boolean } | null {
  if (choice === "cancelled") return null;
  return { allow_redacted: choice === "redacted", bypass_guardrail: choice === "allowed" };
}
