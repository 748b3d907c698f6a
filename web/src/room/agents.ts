// The sidebar's agent cards: which show, what each lists under a search.

import type { CodexSessionInfo, DiscoveredBot, DiscoveryResponse, LocalProjectInfo } from "../state/types";

export type CardKey = "orca" | "codex" | "claude" | "hermes" | "openclaw" | "cli_extra" | "desktop_ide" | "other";

export const CLI_EXTRA = ["gemini-cli", "opencode", "pi", "goose", "aider", "qwen-code", "kimi-cli", "copilot-cli"];
export const DESKTOP_IDE = ["workbuddy", "cursor", "windsurf", "trae", "antigravity", "claude-desktop", "cline", "zed"];

export interface AgentCards {
  orca: { bots: DiscoveredBot[]; open: boolean } | null;
  codex: { bot: DiscoveredBot; projects: LocalProjectInfo[]; sessions: CodexSessionInfo[]; open: boolean } | null;
  claude: { bot: DiscoveredBot; projects: LocalProjectInfo[]; open: boolean } | null;
  hermes: { bots: DiscoveredBot[]; open: boolean } | null;
  openclaw: { bots: DiscoveredBot[]; open: boolean } | null;
  cli_extra: { bots: DiscoveredBot[]; open: boolean } | null;
  desktop_ide: { bots: DiscoveredBot[]; open: boolean } | null;
  other: { open: boolean };
}

function matcher(query: string) {
  const q = query.trim().toLowerCase();
  return {
    empty: q === "",
    q,
    any: (...fields: (string | undefined | null)[]) => q === "" || fields.some((f) => (f ?? "").toLowerCase().includes(q)),
  };
}

// `flags` are the cards' own open flags; a search decides instead while it is entered.
export function agentCards(agents: DiscoveryResponse, query: string, flags: ReadonlySet<CardKey>): AgentCards {
  const m = matcher(query);
  const open = (key: CardKey, underQuery: boolean) => (m.empty ? flags.has(key) : underQuery);
  const bots = agents.bots;
  const projects = agents.recent_projects.filter((p) => m.any(p.project_name, p.path));

  const list = (pred: (b: DiscoveredBot) => boolean, fields: (b: DiscoveredBot) => (string | undefined)[]) => {
    const all = bots.filter(pred);
    return all.length === 0 ? null : all.filter((b) => m.any(...fields(b)));
  };
  const card = (key: CardKey, entries: DiscoveredBot[] | null) =>
    entries === null ? null : { bots: entries, open: open(key, entries.length > 0) };

  const orca = list((b) => b.provider.startsWith("orca"), (b) => [b.display_name, b.description]);
  const hermes = list((b) => b.provider === "hermes", (b) => [b.display_name, b.launch_target]);
  const openclaw = list((b) => b.provider === "openclaw", (b) => [b.display_name, b.launch_target]);
  const cliExtra = list((b) => CLI_EXTRA.includes(b.provider), (b) => [b.display_name, b.provider, b.description]);
  const desktopIde = list((b) => DESKTOP_IDE.includes(b.provider), (b) => [b.display_name, b.provider, b.description]);

  const codexBot = bots.find((b) => b.provider === "codex");
  const sessions = agents.recent_codex_sessions.filter((s) => m.any(s.project_name, s.cwd, s.session_id));
  const claudeBot = bots.find((b) => b.provider === "claude-code");

  return {
    orca: card("orca", orca),
    codex: codexBot
      ? { bot: codexBot, projects, sessions, open: open("codex", projects.length > 0 || sessions.length > 0) }
      : null,
    claude: claudeBot ? { bot: claudeBot, projects: projects.slice(0, 6), open: open("claude", m.q.includes("claude")) } : null,
    hermes: card("hermes", hermes),
    openclaw: card("openclaw", openclaw),
    cli_extra: card("cli_extra", cliExtra),
    desktop_ide: card("desktop_ide", desktopIde),
    other: { open: open("other", ["workbuddy", "opencode", "其他", "other"].some((w) => m.q.includes(w))) },
  };
}

// A display name without its family prefix ("Hermes · writer" → "writer").
export function withoutPrefix(name: string, prefix: string): string {
  return name.replace(prefix, "");
}

// The key of a pull in flight, for its button's busy mark.
export function pullKey(botId: string, project?: string, session?: string): string {
  if (session) return `${botId}:s:${session}`;
  if (project) return `${botId}:${project}`;
  return botId;
}
