// A stand-in for the native side, injected into the page before its script
// runs. It records every call and answers from a small, consistent model.

export type Answer = ({ value: unknown } | { error: string }) & { delayMs?: number };

export interface FakeConfig {
  // Answers by command name; a list is used one entry per call (the last repeats).
  answers?: Record<string, Answer | Answer[]>;
  // Rooms the model knows, by id, for get_room_status and friends.
  rooms?: Record<string, Record<string, unknown>>;
}

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

declare global {
  interface Window {
    __fake: {
      calls: RecordedCall[];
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

  function roomCommand(command: string, args: Record<string, unknown>): unknown {
    const id = String(args.roomId ?? "");
    const status = rooms[id];
    if (!status) throw `未找到活跃房间: ${id}`;
    if (command === "get_room_status") return status;
    throw `fake bridge: ${command} not modelled`;
  }

  window.__fake = {
    calls,
    listeners,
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
      if (answer) return answer.value as T;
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
