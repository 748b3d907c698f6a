// Recognising a pasted invitation in the join dialog's input.

const ROOM_CODE = /(?:会议号[：:]\s*)?(qm-[a-zA-Z0-9]{4}-[a-zA-Z0-9]{4})/i;
const PASSCODE = /(?:入会密码|密码|Passcode)[：:]\s*([a-zA-Z0-9-]{4,32})/i;

export interface PasteResult {
  input: string;
  // Set only when the passcode field takes a new value.
  passcode?: string;
  autoDetected: boolean;
}

// A pasted invitation is reduced to its room code (and passcode), so the join
// goes through the room-code look-up; anything else stays as typed.
export function recognizePaste(text: string): PasteResult {
  const code = ROOM_CODE.exec(text)?.[1];
  const passcode = PASSCODE.exec(text)?.[1];
  if (code && passcode) return { input: code.toLowerCase(), passcode, autoDetected: true };
  if (code && /[\r\n]/.test(text)) return { input: code.toLowerCase(), autoDetected: true };
  return { input: text, autoDetected: false };
}
