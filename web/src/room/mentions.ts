// The composer's mention picker.

import type { MemberInfo } from "../state/types";

const MENTION_AT_END = /(?:^|\s)@([^\s@]*)$/;

export interface MentionQuery {
  query: string; // lower case
  start: number; // offset of the at sign
}

// An at sign at the start of the draft or after white space, followed by a
// run without white space or at signs, up to the end of the draft.
export function mentionQuery(draft: string): MentionQuery | null {
  const m = MENTION_AT_END.exec(draft);
  if (!m) return null;
  const run = m[1];
  return { query: run.toLowerCase(), start: draft.length - run.length - 1 };
}

// Members whose name contains the query, plus every agent while the query
// is part of the word "agent"; in status order.
export function mentionCandidates(members: readonly MemberInfo[], query: string): MemberInfo[] {
  const agentWord = "agent".includes(query);
  return members.filter((m) => m.name.toLowerCase().includes(query) || (agentWord && m.role === "agent"));
}

export function applyMention(draft: string, start: number, name: string): string {
  return draft.slice(0, start) + "@" + name + " ";
}

// The owner name shown for a member: its own, else its owner's current name.
export function ownerNameOf(member: MemberInfo, members: readonly MemberInfo[]): string | null {
  if (member.owner_name) return member.owner_name;
  if (!member.owner_id) return null;
  return members.find((m) => m.member_id === member.owner_id)?.name ?? null;
}

export function ownAgents(members: readonly MemberInfo[], localMemberId: string): MemberInfo[] {
  return members.filter((m) => m.owner_id != null && m.owner_id === localMemberId);
}
