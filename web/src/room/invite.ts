// The short invitation copied from the room panel. Both languages' forms are
// read back by the join dialog's paste recognition.

import { inlineTexts, type Lang } from "../i18n/texts";

export function shortInvitation(lang: Lang, topic: string, roomId: string, passcode: string | null): string {
  const t = inlineTexts[lang];
  const lines = [t.invitationHeading, t.invitationTopic(topic), t.invitationCode(roomId)];
  if (passcode) lines.push(t.invitationPasscode(passcode));
  lines.push(t.invitationHow);
  return lines.join("\n");
}
