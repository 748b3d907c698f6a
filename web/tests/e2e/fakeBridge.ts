// A stand-in for the native side, injected into the page before its script
// runs. It records every call and answers from a small, consistent model.

// `model` leaves the call to the room model below (after earlier answers in a list).
export type Answer = ({ value: unknown } | { error: string } | { model: true }) & { delayMs?: number };

export interface FakeConfig {
  // Answers by command name; a list is used one entry per call (the last repeats).
  answers?: Record<string, Answer | Answer[]>;
  // Rooms the model knows, by id, for get_room_status and friends.
  rooms?: Record<string, Record<string, unknown>>;
  // The room directory refuses every card: created rooms' codes are unknown to it.
  directoryDown?: boolean;
}

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

declare global {
  interface Window {
    __fake: {
      calls: RecordedCall[];
      rooms: Record<string, Record<string, unknown>>;
      join(roomId: string, member: Record<string, unknown>): void;
      emit(event: string, payload: unknown): void;
      listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]>;
    };
  }
}

// Runs inside the page: must not refer to anything outside itself.
export function installFakeBridge(config: FakeConfig) {
  const calls: RecordedCall[] = [];
  const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
  const used: Record<string, number> = {};
  const rooms = config.rooms ?? {};
  const defaults: Record<string, { value: unknown }> = {
    get_auth_session: { value: null },
    auth_logout: { value: true },
    check_app_update: {
      value: {
        current_version: "0.6.1",
        latest_version: "0.6.1",
        min_supported_version: "0.5.0",
        update_available: false,
        force_update: false,
        release_notes: "",
        download_url: "",
      },
    },
    discover_bots: {
      value: {
        bots: [],
        recent_projects: [],
        recent_codex_sessions: [],
        mcp_config_json: '{\n  "mcpServers": {\n    "quillmere": {\n      "command": "/opt/quillmere/bin/quillmere",\n      "args": [\n        "mcp"\n      ]\n    }\n  }\n}',
        default_relay_url: null,
        default_signaling_url: null,
      },
    },
    open_external_url: { value: true },
  };

  // The room model: what the native side would do, as far as the page sees it.
  // Answers configured above win over it.
  let roomCount = 0;
  let msgCount = 0;
  let pullCount = 0;
  const seqs: Record<string, number> = {};
  const secret = /sk-[A-Za-z0-9]{8,}/g;
  const later = (fn: () => void) => setTimeout(fn, 0);
  const roomEvent = (room_id: string, event: Record<string, unknown>) =>
    later(() => window.__fake.emit("room-event", { room_id, event }));
  const now = () => Math.floor(Date.now() / 1000);
  const copyOf = <T,>(v: T): T => JSON.parse(JSON.stringify(v));
  const room = (id: string) => {
    const st = rooms[id];
    if (!st) throw `未找到活跃房间: ${id}`;
    return st as Record<string, unknown> & { members: Record<string, unknown>[] };
  };
  const self = (st: ReturnType<typeof room>) => st.members.find((m) => m.member_id === st.local_member_id);

  function roomCommand(command: string, sent: Record<string, unknown>): unknown {
    const a = (sent.args ?? {}) as Record<string, unknown>;
    switch (command) {
      case "create_room": {
        const id = `qm-${String(4000 + ++roomCount)}-a1b2`;
        const hostId = "m-host-a1b2c3";
        rooms[id] = {
          room_id: id,
          topic: a.topic,
          is_host: true,
          local_member_id: hostId,
          members: [{ member_id: hostId, name: a.host_name, role: "human", is_host: true, listening: true }],
          max_members: Math.max(2, Number(a.max_members)),
          room_locked: false,
          expires_at: now() + Number(a.ttl_mins) * 60,
          closed: false,
          allow_relay: !a.no_relay,
          latency_ms: null,
        };
        const passcode = a.require_passcode ? "482913" : null;
        return {
          room_id: id,
          passcode,
          invite_uri: "quillmere://join?d=e30",
          wechat_prompt_card: `会议号：${id}`,
          sandbox_dir: `/home/u/.quillmere/rooms/${id}`,
          status: copyOf(rooms[id]),
          room_code_registered: !config.directoryDown,
        };
      }
      case "join_room": {
        const code = String(a.card).trim().toLowerCase();
        const id = /^qm-[a-z0-9]{4}-[a-z0-9]{4}$/.test(code) ? code : "qm-7777-join";
        const me = "m-0000beef";
        rooms[id] = {
          room_id: id,
          topic: "Host's room",
          is_host: false,
          local_member_id: me,
          members: [
            { member_id: "m-host-ffffff", name: "Hana", role: "human", is_host: true, listening: true },
            { member_id: me, name: a.member_name, role: "human", listening: true },
          ],
          max_members: 4,
          room_locked: false,
          expires_at: now() + 3600,
          closed: false,
          allow_relay: !a.no_relay,
          latency_ms: 23,
        };
        return {
          room_id: id,
          passcode: a.passcode ?? null,
          invite_uri: "quillmere://join?d=e30",
          wechat_prompt_card: `会议号：${id}`,
          can_pull_local_bots: true,
          sandbox_dir: `/home/u/.quillmere/rooms/${id}`,
          status: copyOf(rooms[id]),
        };
      }
      case "get_room_status":
        return copyOf(room(String(sent.roomId)));
      case "send_room_message": {
        const st = room(String(a.room_id));
        const content = String(a.content);
        const hits = content.match(secret) ?? [];
        const guardrail = {
          allowed: hits.length === 0,
          findings: hits.map((h) => ({ severity: "high", message: "疑似 API 密钥", preview: h.slice(0, 5) + "****" })),
          redacted_text: content.replace(secret, "[已脱敏]"),
        };
        if (hits.length && !a.allow_redacted && !a.bypass_guardrail) {
          return { status: "blocked_by_local_guardrail", guardrail, hint: "本机离线安全护栏已拦截外发" };
        }
        const redacted = hits.length > 0 && !!a.allow_redacted && !a.bypass_guardrail;
        const me = self(st);
        const seq = (seqs[String(a.room_id)] = (seqs[String(a.room_id)] ?? 0) + 1);
        const message = {
          seq,
          msg_id: `msg-${++msgCount}`,
          sender_id: st.local_member_id,
          sender_name: me?.name ?? "",
          sender_role: "human",
          content: redacted ? guardrail.redacted_text : content,
          reply_to: a.reply_to ?? undefined,
          timestamp: now(),
        };
        roomEvent(String(a.room_id), {
          event: "message_received",
          message,
          is_from_self: true,
          trust_level: "owner",
          inbound_guardrail: null,
        });
        return { status: "sent", msg_id: message.msg_id, seq: st.is_host ? seq : null, redacted, guardrail };
      }
      case "send_private_whisper": {
        const st = room(String(a.room_id));
        const count = st.members.filter((m) => m.owner_id === st.local_member_id).length;
        roomEvent(String(a.room_id), {
          event: "private_whisper_received",
          whisper: { msg_id: `w-${++msgCount}`, sender_name: self(st)?.name, sender_role: "human", content: a.content, timestamp: now() },
          is_from_self: true,
          trust_level: "owner_whisper",
        });
        return count;
      }
      case "decide_approval": {
        room(String(a.room_id));
        const decision = {
          request_id: a.request_id,
          approved: a.approved,
          owner_note: a.owner_note,
          decided_by_id: "m-host-a1b2c3",
          decided_by_name: "me",
          timestamp: now(),
        };
        roomEvent(String(a.room_id), { event: "approval_decided", decision });
        return decision;
      }
      case "set_room_locked": {
        const st = room(String(sent.roomId));
        st.room_locked = sent.locked;
        roomEvent(String(sent.roomId), { event: "room_lock_changed", locked: sent.locked });
        return sent.locked;
      }
      case "set_room_allow_relay": {
        const st = room(String(sent.roomId));
        st.allow_relay = sent.allowRelay;
        return copyOf(st);
      }
      case "rename_room_member": {
        const st = room(String(sent.roomId));
        const m = st.members.find((x) => x.member_id === sent.memberId);
        if (!m) throw `未找到目标成员: ${sent.memberId}`;
        const old = m.name;
        m.name = String(sent.newName).trim();
        roomEvent(String(sent.roomId), { event: "member_renamed", member_id: m.member_id, old_name: old, new_name: m.name, is_self: false });
        return copyOf(st);
      }
      case "kick_room_member": {
        const st = room(String(sent.roomId));
        const m = st.members.find((x) => x.member_id === sent.memberId);
        if (m) {
          st.members = st.members.filter((x) => x !== m);
          roomEvent(String(sent.roomId), {
            event: "member_changed",
            kind: "kicked",
            member: m,
            members_count: st.members.length,
            room_locked: st.room_locked,
          });
        }
        return copyOf(st);
      }
      case "close_room": {
        const st = rooms[String(sent.roomId)];
        if (!st || st.closed) return false;
        st.closed = true;
        roomEvent(String(sent.roomId), { event: "room_closed", reason: sent.reason ?? "" });
        return true;
      }
      case "get_owner_pull_prompt":
        room(String(sent.roomId));
        return `我正式授权你作为我的专属助手加入会议（会议号 ${sent.roomId}）· 名称 ${sent.botName}${sent.projectDir ? " · 项目 " + sent.projectDir : ""}`;
      case "pull_in_local_bot": {
        room(String(a.room_id));
        const pullId = `pull-${++pullCount}`;
        return { pull_id: pullId, bot_name: String(a.bot_id), message: `正在拉入 ${a.bot_id}` };
      }
    }
    throw `Command ${command} not found`;
  }

  // A member joins a room of the model, as the host's room would report it.
  function join(roomId: string, member: Record<string, unknown>) {
    const st = room(roomId);
    st.members.push(member);
    roomEvent(roomId, { event: "member_changed", kind: "joined", member, members_count: st.members.length, room_locked: st.room_locked });
  }

  window.__fake = {
    calls,
    listeners,
    rooms,
    join,
    emit(event, payload) {
      for (const h of listeners[event] ?? []) h({ event, payload });
    },
  };
  window.__QUILLMERE_BRIDGE__ = {
    async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      // What crosses the real bridge is JSON.
      const sent = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ command, args: sent });
      const configured = config.answers?.[command];
      let answer: Answer | undefined;
      if (Array.isArray(configured)) {
        const n = used[command] ?? 0;
        used[command] = n + 1;
        answer = configured[Math.min(n, configured.length - 1)];
      } else {
        answer = configured ?? defaults[command];
      }
      if (answer?.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
      if (answer && "error" in answer) throw answer.error;
      if (answer && "value" in answer) return answer.value as T;
      return roomCommand(command, sent) as T;
    },
    async listen(event, handler) {
      (listeners[event] ??= []).push(handler as never);
      return () => {
        listeners[event] = (listeners[event] ?? []).filter((h) => h !== handler);
      };
    },
  };
}
