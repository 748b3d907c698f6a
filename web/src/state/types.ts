// The records of the native side as the page reads them. Fields the page
// never reads are left out.

import type { Timeline } from "./timeline";

export interface MemberInfo {
  member_id: string;
  name: string;
  role: string;
  owner_id?: string | null;
  owner_name?: string | null;
  listening?: boolean | null;
  is_host?: boolean;
  [key: string]: unknown;
}

export interface RoomStatus {
  room_id?: string;
  topic: string;
  is_host: boolean;
  local_member_id: string;
  members: MemberInfo[];
  max_members: number;
  room_locked: boolean;
  expires_at: number;
  closed: boolean;
  allow_relay: boolean;
  latency_ms?: number | null;
  [key: string]: unknown;
}

export interface QuotedMessage {
  seq: number;
  msg_id: string;
  sender_name: string;
  excerpt: string;
}

export interface RiskFinding {
  severity: string;
  message: string;
  preview: string;
  [key: string]: unknown;
}

export interface GuardrailReport {
  allowed: boolean;
  findings: RiskFinding[];
  redacted_text: string;
  [key: string]: unknown;
}

export interface ChatMessage {
  seq: number;
  msg_id: string;
  sender_id?: string;
  sender_name: string;
  sender_role: string;
  sender_owner_id?: string | null;
  sender_owner_name?: string | null;
  content: string;
  reply_to?: QuotedMessage | null;
  timestamp: number;
  [key: string]: unknown;
}

export interface PrivateWhisper {
  msg_id: string;
  sender_name: string;
  sender_role: string;
  content: string;
  timestamp: number;
  [key: string]: unknown;
}

export interface ApprovalRequest {
  request_id: string;
  requester_name: string;
  title: string;
  detail: string;
  proposed_action?: string | null;
  timestamp: number;
  [key: string]: unknown;
}

export interface ApprovalDecision {
  request_id: string;
  approved: boolean;
  owner_note: string;
  [key: string]: unknown;
}

export type KnownRoomEvent =
  | { event: "message_received"; message: ChatMessage; is_from_self: boolean; trust_level: string; inbound_guardrail?: GuardrailReport | null }
  | { event: "private_whisper_received"; whisper: PrivateWhisper; is_from_self: boolean; trust_level: string }
  | { event: "approval_requested"; request: ApprovalRequest }
  | { event: "approval_decided"; decision: ApprovalDecision }
  | { event: "member_changed"; kind: string; member: MemberInfo; members_count: number; room_locked: boolean }
  | { event: "member_presence_changed"; member_id: string; listening: boolean }
  | { event: "member_renamed"; member_id: string; old_name: string; new_name: string }
  | { event: "room_lock_changed"; locked: boolean }
  | { event: "room_closed"; reason: string };

export type RoomEvent = KnownRoomEvent | { event: string; [key: string]: unknown };

export interface RoomEventPayload {
  room_id: string;
  event: RoomEvent;
}

interface ItemBase {
  id: string;
  content: string;
  timestamp: number;
}

export interface ChatItem extends ItemBase {
  kind: "chat";
  senderName: string;
  senderRole: string;
  senderOwnerName: string | null;
  trustLevel: string;
  isFromSelf: boolean;
  seq: number | null;
  replyTo: QuotedMessage | null;
  inboundGuardrail: GuardrailReport | null;
}

export interface WhisperItem extends ItemBase {
  kind: "whisper";
  // The sender text, made when the whisper arrived, in the language of that moment.
  senderName: string;
  senderRole: string;
  trustLevel: string;
  isFromSelf: boolean;
}

export interface ApprovalItem extends ItemBase {
  kind: "approval";
  senderName: string;
  pendingApproval: { request: ApprovalRequest; decision?: ApprovalDecision };
}

export interface ReviewItem extends ItemBase {
  kind: "review";
  pendingReview: {
    originalContent: string;
    replyTo: QuotedMessage | null;
    guardrail: GuardrailReport;
    resolved?: "redacted" | "allowed" | "cancelled";
  };
}

export interface SystemItem extends ItemBase {
  kind: "system";
}

export type TimelineItem = ChatItem | WhisperItem | ApprovalItem | ReviewItem | SystemItem;

export interface RoomView {
  roomId: string;
  status: RoomStatus;
  passcode: string | null;
  wechatPromptCard: string | null;
  canPullLocalBots: boolean;
  // Set when the room code could not be registered with the room directory:
  // the card's URI, which the invitation then carries instead of the code.
  unregisteredInviteUri?: string;
  unreadCount: number;
  items: Timeline;
}

// Rooms in the order they were added (a Map keeps insertion order).
export type Rooms = ReadonlyMap<string, RoomView>;

export interface AuthUser {
  id?: string;
  email?: string;
  display_name?: string | null;
  [key: string]: unknown;
}

export interface AuthSession {
  token: string;
  user: AuthUser;
}

// --- discovery ------------------------------------------------------------

export interface DiscoveredBot {
  id: string;
  display_name: string;
  provider: string;
  can_one_click_pull: boolean;
  launch_target?: string;
  description?: string;
  [key: string]: unknown;
}

export interface LocalProjectInfo {
  project_name: string;
  path: string;
  last_used?: number;
}

export interface CodexSessionInfo {
  session_id: string;
  project_name: string;
  cwd: string;
  updated_at: number;
}

export interface DiscoveryResponse {
  bots: DiscoveredBot[];
  recent_projects: LocalProjectInfo[];
  recent_codex_sessions: CodexSessionInfo[];
  mcp_config_json: string;
  default_relay_url?: string | null;
  default_signaling_url?: string | null;
}

// --- command results -------------------------------------------------------

export interface CreateRoomResponse {
  room_id: string;
  passcode: string | null;
  invite_uri: string;
  wechat_prompt_card: string;
  sandbox_dir: string;
  status: RoomStatus;
}

export interface CreatedRoomResponse extends CreateRoomResponse {
  // Whether the room directory took the card, so that the room code finds it.
  room_code_registered?: boolean;
}

export interface JoinRoomResponse extends CreateRoomResponse {
  can_pull_local_bots: boolean;
}

export type SendOutcome =
  | { status: "sent"; msg_id: string; seq: number | null; redacted: boolean; guardrail: GuardrailReport }
  | { status: "blocked_by_local_guardrail"; guardrail: GuardrailReport; hint: string };

export interface PullBotStartResponse {
  pull_id: string;
  bot_name: string;
  message: string;
}

export interface BotPullEventPayload {
  room_id: string;
  pull_id: string;
  bot_name: string;
  stage: string;
  line: string;
  exit_code?: number;
  timestamp: number;
}

export type PullStatus = "running" | "connected" | "failed" | "exited";

export interface PullTask {
  pullId: string;
  botName: string;
  status: PullStatus;
  lines: string[];
}

export interface AppUpdateInfo {
  current_version: string;
  latest_version: string;
  min_supported_version: string;
  update_available: boolean;
  force_update: boolean;
  release_notes: string;
  download_url: string;
}
