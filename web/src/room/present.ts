// How timeline items and members are presented: colours, alignment, labels.

import type { ChatItem, MemberInfo, RiskFinding, TimelineItem } from "../state/types";

export type BubbleTone = "self" | "myAgent" | "peerAgent" | "neutral";

export function bubbleTone(item: Pick<ChatItem, "isFromSelf" | "trustLevel">): BubbleTone {
  if (item.isFromSelf) return "self";
  if (item.trustLevel === "my_agent") return "myAgent";
  if (item.trustLevel === "peer_agent") return "peerAgent";
  return "neutral";
}

export interface ItemLayout {
  align: "start" | "center" | "end";
  maxWidth: string;
}

export function itemLayout(item: TimelineItem): ItemLayout {
  switch (item.kind) {
    case "system":
      return { align: "center", maxWidth: "90%" };
    case "whisper":
      return { align: item.isFromSelf ? "end" : "start", maxWidth: "75%" };
    case "approval":
      return { align: "start", maxWidth: "85%" };
    case "review":
      return { align: "end", maxWidth: "82%" };
    case "chat":
      return { align: item.isFromSelf ? "end" : "start", maxWidth: "75%" };
  }
}

const GROUP_WINDOW_S = 5 * 60;

// A chat message directly after another from the same sender, within five
// minutes, joins its group and drops the repeated name and badge.
export function continuesGroup(prev: TimelineItem | undefined, item: TimelineItem): boolean {
  if (!prev || prev.kind !== "chat" || item.kind !== "chat") return false;
  return (
    prev.senderName === item.senderName &&
    prev.senderRole === item.senderRole &&
    prev.isFromSelf === item.isFromSelf &&
    prev.trustLevel === item.trustLevel &&
    item.timestamp >= prev.timestamp &&
    item.timestamp - prev.timestamp <= GROUP_WINDOW_S
  );
}

// A finding of the review card: "• [HIGH] message（preview）".
export function reviewFindingLine(f: RiskFinding): string {
  return `• [${String(f.severity).toUpperCase()}] ${f.message}（${f.preview}）`;
}

export function inboundFindingLine(f: RiskFinding): string {
  return `• ${f.message}`;
}

export type MemberTone = "self" | "myAgent" | "peerAgent" | "neutral";

export function memberTone(m: MemberInfo, localMemberId: string): MemberTone {
  if (m.member_id === localMemberId) return "self";
  if (m.role === "agent") return m.owner_id != null && m.owner_id === localMemberId ? "myAgent" : "peerAgent";
  return "neutral";
}

// An agent without a listening flag counts as listening.
export function isListening(m: MemberInfo): boolean {
  return m.listening !== false;
}

export interface RosterActions {
  rename: boolean;
  kick: boolean;
}

// Host: rename any agent, remove anyone but itself. Guest: both on its own agents only.
export function rosterActions(m: MemberInfo, localMemberId: string, isHost: boolean, closed: boolean): RosterActions {
  if (closed) return { rename: false, kick: false };
  const mine = m.role === "agent" && m.owner_id != null && m.owner_id === localMemberId;
  return {
    rename: mine || (isHost && m.role === "agent"),
    kick: mine || (isHost && m.member_id !== localMemberId),
  };
}
