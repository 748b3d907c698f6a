// The short invitation copied from the room panel. Both languages' forms are
// read back by the join dialog's paste recognition.

import { inlineTexts, type Lang } from "../i18n/texts";

// `cardUri` is given when the room directory does not know the room code: the
// invitation then carries the card itself and no room code, so that pasting it
// joins through the card rather than a look-up that cannot succeed.
export function shortInvitation(
  lang: Lang,
  topic: string,
  roomId: string,
  passcode: string | null,
  cardUri?: string,
): string {
  const t = inlineTexts[lang];
  const lines = [t.invitationHeading, t.invitationTopic(topic), cardUri ? t.invitationCard(cardUri) : t.invitationCode(roomId)];
  if (passcode) lines.push(t.invitationPasscode(passcode));
  lines.push(t.invitationHow);
  return lines.join("\n");
}
