// The page's only way to the native side: one function per command, with the
// exact keys each command takes, and the two event subscriptions.
//
// Keys the page leaves unset are left out of the call altogether (the native
// side treats a missing key as "none"). Outside the application (a plain
// browser during development) the bridge global is absent; the functions that
// have a sensible fallback use it, the others fail like any command error.

import type {
  ApprovalDecision,
  AppUpdateInfo,
  AuthSession,
  BotPullEventPayload,
  CreatedRoomResponse,
  DiscoveryResponse,
  JoinRoomResponse,
  PullBotStartResponse,
  QuotedMessage,
  RoomEventPayload,
  RoomStatus,
  SendOutcome,
} from "../state/types";

export type { DiscoveryResponse } from "../state/types";

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export interface NativeBridge {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (e: NativeEvent<T>) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __QUILLMERE_BRIDGE__?: NativeBridge;
  }
}

export type Unlisten = () => void;


export interface CreateRoomInput {
  topic: string;
  host_name: string;
  ttl_mins: number;
  max_members: number;
  max_turns: number;
  require_passcode: boolean;
  no_relay: boolean;
}
export interface JoinRoomInput {
  card: string;
  member_name: string;
  passcode?: string;
  no_relay: boolean;
}
export interface SendMessageInput {
  room_id: string;
  content: string;
  reply_to?: QuotedMessage;
  allow_redacted?: boolean;
  bypass_guardrail?: boolean;
}
export interface DecideApprovalInput {
  room_id: string;
  request_id: string;
  approved: boolean;
  owner_note: string;
}
export interface PullInBotInput {
  room_id: string;
  bot_id: string;
  project_dir?: string;
  session_id?: string;
}

export const FALLBACK_MCP_CONFIG_JSON = JSON.stringify(
  { mcpServers: { quillmere: { command: "quillmere", args: ["mcp"] } } },
  null,
  2,
);

export function hasBridge(): boolean {
  return typeof window !== "undefined" && window.__QUILLMERE_BRIDGE__ !== undefined;
}

// Drops keys whose value is undefined, so they are not sent at all.
function defined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) {
    if (v !== undefined) out[k] = v;
  }
  return out;
}

function nonEmpty(s: string | undefined | null): string | undefined {
  return s ? s : undefined;
}

// Without the bridge the call is still made and fails as a rejection.
async function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return window.__QUILLMERE_BRIDGE__!.invoke<T>(command, defined(args));
}

export async function getAuthSession(): Promise<AuthSession | null> {
  if (!hasBridge()) return null;
  return call<AuthSession | null>("get_auth_session", { signalingUrl: undefined });
}

export function authRegister(email: string, password: string, nickname: string): Promise<AuthSession> {
  return call("auth_register", {
    args: defined({ email, password, display_name: nonEmpty(nickname) }),
  });
}

export function authLogin(email: string, password: string): Promise<AuthSession> {
  return call("auth_login", { args: { email, password } });
}

export async function authLogout(): Promise<boolean> {
  if (!hasBridge()) return true;
  return call<boolean>("auth_logout");
}

export function authUpdateProfile(displayName: string): Promise<AuthSession> {
  return call("auth_update_profile", { displayName });
}

export async function checkAppUpdate(): Promise<AppUpdateInfo | null> {
  if (!hasBridge()) return null;
  return call<AppUpdateInfo>("check_app_update");
}

export function downloadAndOpenUpdate(downloadUrl: string, version: string): Promise<string> {
  return call("download_and_open_update", { downloadUrl, version });
}

export async function openExternalUrl(url: string): Promise<boolean> {
  if (!hasBridge()) {
    window.open(url, "_blank", "noopener,noreferrer");
    return true;
  }
  return call<boolean>("open_external_url", { url });
}

export async function discoverBots(): Promise<DiscoveryResponse> {
  if (!hasBridge()) {
    return { bots: [], recent_projects: [], recent_codex_sessions: [], mcp_config_json: FALLBACK_MCP_CONFIG_JSON };
  }
  return call<DiscoveryResponse>("discover_bots");
}

export function createRoom(input: CreateRoomInput): Promise<CreatedRoomResponse> {
  const { topic, host_name, ttl_mins, max_members, max_turns, require_passcode, no_relay } = input;
  return call("create_room", {
    args: { topic, host_name, ttl_mins, max_members, max_turns, require_passcode, no_relay },
  });
}

export function joinRoom(input: JoinRoomInput): Promise<JoinRoomResponse> {
  return call("join_room", {
    args: defined({
      card: input.card,
      member_name: input.member_name,
      passcode: nonEmpty(input.passcode),
      no_relay: input.no_relay,
    }),
  });
}

export function sendRoomMessage(input: SendMessageInput): Promise<SendOutcome> {
  return call("send_room_message", {
    args: defined({
      room_id: input.room_id,
      content: input.content,
      role: "human",
      reply_to: input.reply_to,
      allow_redacted: input.allow_redacted,
      bypass_guardrail: input.bypass_guardrail,
    }),
  });
}

export function sendPrivateWhisper(room_id: string, content: string): Promise<number> {
  return call("send_private_whisper", { args: { room_id, content } });
}

export function decideApproval(input: DecideApprovalInput): Promise<ApprovalDecision> {
  const { room_id, request_id, approved, owner_note } = input;
  return call("decide_approval", { args: { room_id, request_id, approved, owner_note } });
}

export function setRoomLocked(roomId: string, locked: boolean): Promise<boolean> {
  return call("set_room_locked", { roomId, locked });
}

export function setRoomAllowRelay(roomId: string, allowRelay: boolean): Promise<RoomStatus> {
  return call("set_room_allow_relay", { roomId, allowRelay });
}

export function getOwnerPullPrompt(roomId: string, botName: string, projectDir?: string): Promise<string> {
  return call("get_owner_pull_prompt", { roomId, botName, projectDir: nonEmpty(projectDir) });
}

export function pullInLocalBot(input: PullInBotInput): Promise<PullBotStartResponse> {
  return call("pull_in_local_bot", {
    args: defined({
      room_id: input.room_id,
      bot_id: input.bot_id,
      project_dir: nonEmpty(input.project_dir),
      session_id: nonEmpty(input.session_id),
    }),
  });
}

export function renameRoomMember(roomId: string, memberId: string, newName: string): Promise<RoomStatus> {
  return call("rename_room_member", { roomId, memberId, newName });
}

export function kickRoomMember(roomId: string, memberId: string): Promise<RoomStatus> {
  return call("kick_room_member", { roomId, memberId });
}

export function getRoomStatus(roomId: string): Promise<RoomStatus> {
  return call("get_room_status", { roomId });
}

export function closeRoom(roomId: string, reason: string): Promise<boolean> {
  return call("close_room", { roomId, reason });
}

async function subscribe<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (!hasBridge()) return () => {};
  return window.__QUILLMERE_BRIDGE__!.listen<T>(event, (e) => handler(e.payload));
}

export function listenRoomEvent(handler: (payload: RoomEventPayload) => void): Promise<Unlisten> {
  return subscribe("room-event", handler);
}

export function listenBotPullEvent(handler: (payload: BotPullEventPayload) => void): Promise<Unlisten> {
  return subscribe("bot-pull-event", handler);
}
