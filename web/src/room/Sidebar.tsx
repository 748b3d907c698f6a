import { memo, useMemo, type ReactNode } from "react";
import { Bot, Check, ChevronDown, ChevronRight, Copy, House, LogIn, Plus, RefreshCw, Search, Trash2 } from "lucide-react";
import { shortDate } from "../i18n/format";
import { fixedTexts, inlineTexts, type Texts } from "../i18n/texts";
import { shallowEqual, usePage, usePageActions, usePageFields, useTexts } from "../state/PageState";
import { roomList, type RoomListEntry } from "../state/roomEvents";
import type { DiscoveredBot } from "../state/types";
import { agentCards, pullKey, withoutPrefix, type CardKey } from "./agents";
import { DrawerButton } from "./PullDrawer";

const sameList = (a: RoomListEntry[], b: RoomListEntry[]) =>
  a.length === b.length && a.every((entry, i) => shallowEqual(entry, b[i]));

// The left column: the page's rooms and the local agents that can be pulled in.
// It re-renders for its own entries only, not for every message of a room.
export const Sidebar = memo(function Sidebar() {
  const t = useTexts();
  const list = usePage((s) => roomList(s.rooms), sameList);
  const { activeRoomId, roomsOpen, agentsOpen, scanning } = usePageFields((s) => ({
    activeRoomId: s.activeRoomId,
    roomsOpen: s.sidebar.roomsOpen,
    agentsOpen: s.sidebar.agentsOpen,
    scanning: s.scanning,
  }));
  const { dispatch, setActiveRoom, deleteRoom, scanBots } = usePageActions();

  return (
    <aside data-testid="sidebar" className="flex w-[290px] shrink-0 max-[1100px]:w-[248px] flex-col border-r border-line bg-panel">
      <div className="flex shrink-0 items-center gap-1.5 border-b border-line px-3 py-2">
        <button
          type="button"
          data-testid="sidebar-home"
          onClick={() => setActiveRoom(null)}
          className="flex min-w-0 items-center gap-1.5 rounded-md px-2 py-1 text-xs text-fg-secondary hover:bg-neutral hover:text-fg"
        >
          <House className="h-3.5 w-3.5 shrink-0" aria-hidden />
          <span className="truncate">{t.backHome}</span>
        </button>
        <div className="ml-auto flex shrink-0 gap-1">
          <button
            type="button"
            data-testid="sidebar-new"
            title={t.newRoomTooltip}
            onClick={() => dispatch({ type: "createOpened" })}
            className="flex items-center gap-1 rounded-md bg-blue-600 px-2 py-1 text-xs font-medium text-white hover:bg-blue-700"
          >
            <Plus className="h-3.5 w-3.5" aria-hidden />
            {t.newRoomShort}
          </button>
          <button
            type="button"
            data-testid="sidebar-join"
            title={t.joinRoomTooltip}
            onClick={() => dispatch({ type: "joinOpened" })}
            className="flex items-center gap-1 rounded-md border border-line px-2 py-1 text-xs text-fg-secondary hover:bg-neutral hover:text-fg"
          >
            <LogIn className="h-3.5 w-3.5" aria-hidden />
            {t.joinRoomShort}
          </button>
        </div>
      </div>

      <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">
        <SectionHeader
          open={roomsOpen}
          onToggle={() => dispatch({ type: "sidebarChanged", patch: { roomsOpen: !roomsOpen } })}
          testId="rooms-header"
        >
          <span className="shrink-0 font-semibold text-fg">{t.roomsHeader(list.length)}</span>
          <span className="min-w-0 truncate text-[11px] font-normal text-fg-muted">{t.multiRoomHint}</span>
        </SectionHeader>
        {roomsOpen && (
          <ul data-testid="room-list" className="max-h-40 shrink-0 overflow-y-auto px-2 pb-2">
            {list.map((r) => {
              const active = r.roomId === activeRoomId;
              const dot = r.closed ? "bg-slate-400" : active ? "bg-emerald-500" : "bg-blue-500";
              return (
                <li key={r.roomId} className="relative">
                  <button
                    type="button"
                    data-testid="room-entry"
                    data-room-id={r.roomId}
                    aria-current={active ? "true" : undefined}
                    onClick={() => setActiveRoom(r.roomId)}
                    className={`flex w-full flex-col gap-0.5 rounded-lg px-2.5 py-1.5 text-left outline-none focus-visible:ring-2 focus-visible:ring-blue-500 ${r.closed ? "pr-8" : ""} ${active ? "bg-tint-blue" : "hover:bg-neutral"}`}
                  >
                    <span className="flex w-full min-w-0 items-center gap-2 text-sm">
                      <span className={`h-2 w-2 shrink-0 rounded-full ${dot}`} aria-hidden />
                      <span className="min-w-0 flex-1 truncate text-fg">{r.topic}</span>
                      {r.unreadCount > 0 && !active && (
                        <span data-testid="unread-badge" className="shrink-0 rounded-full bg-rose-600 px-1.5 text-[10px] font-semibold text-white">
                          {r.unreadCount}
                        </span>
                      )}
                    </span>
                    <span className="flex w-full min-w-0 items-center gap-2 pl-4 text-[11px] text-fg-muted">
                      <span className="min-w-0 flex-1 truncate font-mono">
                        {r.roomId} · {t.seatsShort(r.membersCount, r.maxMembers)}
                      </span>
                      <span className="shrink-0">{r.closed ? t.roomEnded : t.roomActive}</span>
                    </span>
                  </button>
                  {/* Beside the entry, not inside it: one control per press. */}
                  {r.closed && (
                    <button
                      type="button"
                      data-testid="room-delete"
                      title={t.deleteRoomTooltip}
                      aria-label={t.deleteRoomTooltip}
                      onClick={() => deleteRoom(r.roomId)}
                      className="absolute right-2 top-1.5 rounded p-0.5 text-fg-muted hover:bg-neutral-hover hover:text-accent-rose"
                    >
                      <Trash2 className="h-3.5 w-3.5" aria-hidden />
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        )}

        <SectionHeader
          open={agentsOpen}
          onToggle={() => dispatch({ type: "sidebarChanged", patch: { agentsOpen: !agentsOpen } })}
          testId="agents-header"
        >
          <span className="font-semibold text-fg">{t.pullLocalAgentsHeader}</span>
        </SectionHeader>
        {agentsOpen && <AgentCards t={t} />}
      </div>

      <div className="flex shrink-0 items-center gap-2 border-t border-line px-3 py-2">
        <button
          type="button"
          data-testid="rescan-btn"
          title={t.refreshBotsTooltip}
          disabled={scanning}
          onClick={() => void scanBots(true)}
          className="flex min-w-0 flex-1 items-center justify-center gap-1.5 rounded-lg border border-line px-2 py-1.5 text-xs text-fg-secondary hover:bg-neutral hover:text-fg disabled:opacity-50"
        >
          <RefreshCw className={`h-3.5 w-3.5 shrink-0 ${scanning ? "animate-spin" : ""}`} aria-hidden />
          <span className="truncate">{scanning ? t.scanningBotsBtn : t.refreshBotsBtn}</span>
        </button>
        <DrawerButton />
      </div>
    </aside>
  );
});

function SectionHeader({
  open,
  onToggle,
  testId,
  children,
}: {
  open: boolean;
  onToggle: () => void;
  testId: string;
  children: ReactNode;
}) {
  const Icon = open ? ChevronDown : ChevronRight;
  return (
    <button
      type="button"
      data-testid={testId}
      aria-expanded={open}
      onClick={onToggle}
      className="flex w-full shrink-0 items-center gap-1.5 px-3 py-2 text-left text-xs hover:bg-neutral"
    >
      <Icon className="h-3.5 w-3.5 shrink-0 text-fg-muted" aria-hidden />
      {children}
    </button>
  );
}

// Buttons give way before an entry's name does.
const smallButton =
  "min-w-0 truncate rounded-md bg-blue-600 px-2 py-0.5 text-[11px] font-medium text-white hover:bg-blue-700 disabled:cursor-not-allowed disabled:opacity-50";
const copyButton =
  "min-w-0 truncate rounded-md border border-line px-1.5 py-0.5 text-[11px] text-fg-secondary hover:bg-neutral disabled:cursor-not-allowed disabled:opacity-50";
const fieldClass =
  "min-w-0 flex-1 rounded-md border border-line bg-deep px-2 py-1 text-xs text-fg outline-none placeholder:text-fg-muted focus:border-blue-500";

function AgentCards({ t }: { t: Texts }) {
  const { localAgents, sidebar, pullingKey, copiedKey, scanning, lang } = usePageFields((s) => ({
    localAgents: s.localAgents,
    sidebar: s.sidebar,
    pullingKey: s.pullingKey,
    copiedKey: s.copiedKey,
    scanning: s.scanning,
    lang: s.lang,
  }));
  // Pulling needs an open room that gave this member an owner token.
  const disabled = usePage((s) => {
    const view = s.activeRoomId === null ? undefined : s.rooms.get(s.activeRoomId);
    return !view || !view.canPullLocalBots || view.status.closed;
  });
  const { dispatch, pullAgent, copyOwnerPrompt, copyGenericPrompt } = usePageActions();
  const cards = useMemo(
    () => agentCards(localAgents, sidebar.search, sidebar.openCards),
    [localAgents, sidebar.search, sidebar.openCards],
  );

  const toggle = (key: CardKey) => {
    const next = new Set(sidebar.openCards);
    if (!next.delete(key)) next.add(key);
    dispatch({ type: "sidebarChanged", patch: { openCards: next } });
  };
  const busy = (bot: DiscoveredBot, project?: string, session?: string) => pullingKey === pullKey(bot.id, project, session);

  const pullBtn = (bot: DiscoveredBot, label?: string, project?: string, session?: string, extraDisabled = false) => {
    const starting = busy(bot, project, session);
    return (
      <button
        type="button"
        data-testid="pull-btn"
        data-bot-id={bot.id}
        disabled={disabled || starting || extraDisabled}
        onClick={() => void pullAgent(bot, project, session)}
        className={smallButton}
      >
        {starting ? (label === undefined ? t.pullingBtn : fixedTexts.pullStartingMark) : (label ?? t.pullBtn)}
      </button>
    );
  };
  const promptCopied = (bot: DiscoveredBot) => copiedKey === "copy-" + bot.id;
  const iconCopyBtn = (bot: DiscoveredBot) => (
    <button
      type="button"
      data-testid="owner-prompt-btn"
      title={t.copyOwnerPromptTooltip}
      aria-label={t.copyOwnerPromptTooltip}
      disabled={disabled}
      onClick={() => void copyOwnerPrompt(bot)}
      className={copyButton}
    >
      {promptCopied(bot) ? <Check className="h-3 w-3" aria-hidden /> : <Copy className="h-3 w-3" aria-hidden />}
    </button>
  );
  const textCopyBtn = (bot: DiscoveredBot, label: string) => (
    <button
      type="button"
      data-testid="owner-prompt-btn"
      disabled={disabled}
      onClick={() => void copyOwnerPrompt(bot)}
      className={copyButton}
    >
      {promptCopied(bot) ? t.copiedBtn : label}
    </button>
  );

  return (
    <div data-testid="agent-cards" className="flex flex-col gap-1.5 px-2 pb-3">
      <div className="relative mx-1 mb-1">
        <Search className="pointer-events-none absolute left-2 top-1/2 h-3.5 w-3.5 -translate-y-1/2 text-fg-muted" aria-hidden />
        <input
          data-testid="agent-search"
          value={sidebar.search}
          placeholder={t.searchBotsPlaceholder}
          onChange={(e) => dispatch({ type: "sidebarChanged", patch: { search: e.target.value } })}
          className="w-full rounded-lg border border-line bg-deep py-1.5 pl-7 pr-2 text-xs text-fg outline-none placeholder:text-fg-muted focus:border-blue-500"
        />
      </div>

      {!scanning && localAgents.bots.length === 0 && (
        <p data-testid="no-local-agents" className="px-1.5 text-[11px] leading-relaxed text-fg-muted">
          {inlineTexts[lang].noLocalAgents(t.otherToolsTitle, t.refreshBotsBtn)}
        </p>
      )}

      {cards.orca && (
        <Card id="orca" title="Orca" badge={t.orcaCount(cards.orca.bots.length)} open={cards.orca.open} onToggle={toggle}>
          {cards.orca.bots.map((b) => (
            <Entry key={b.id} name={b.launch_target || b.display_name} sub={b.description}>
              {pullBtn(b)}
              {iconCopyBtn(b)}
            </Entry>
          ))}
        </Card>
      )}

      {cards.codex && (
        <Card
          id="codex"
          title="Codex"
          badge={t.codexSummary(cards.codex.projects.length, cards.codex.sessions.length)}
          open={cards.codex.open}
          onToggle={toggle}
        >
          <div className="flex gap-1 pb-1">
            {(["project", "session"] as const).map((tab) => (
              <button
                key={tab}
                type="button"
                data-testid={`codex-tab-${tab}`}
                aria-pressed={sidebar.codexTab === tab}
                onClick={() => dispatch({ type: "sidebarChanged", patch: { codexTab: tab } })}
                className={`flex-1 rounded-md px-2 py-0.5 text-[11px] ${sidebar.codexTab === tab ? "bg-tint-blue text-accent-blue" : "text-fg-muted hover:bg-neutral"}`}
              >
                {tab === "project" ? t.byProjectTab : t.existingSessionTab}
              </button>
            ))}
          </div>
          {sidebar.codexTab === "project" ? (
            <>
              <div className="flex gap-1.5">
                <input
                  data-testid="codex-path"
                  value={sidebar.codexPath}
                  placeholder={t.customProjectPlaceholder}
                  onChange={(e) => dispatch({ type: "sidebarChanged", patch: { codexPath: e.target.value } })}
                  className={fieldClass}
                />
                {pullBtn(cards.codex.bot, t.pullBtn, sidebar.codexPath.trim() || undefined, undefined, sidebar.codexPath.trim() === "")}
              </div>
              {cards.codex.projects.map((p) => (
                <Entry key={p.path} name={p.project_name} sub={p.path}>
                  {pullBtn(cards.codex!.bot, t.pullBtn, p.path)}
                </Entry>
              ))}
            </>
          ) : cards.codex.sessions.length === 0 ? (
            <p className="px-1 py-1 text-[11px] text-fg-muted">{t.noMatchingCodexSession}</p>
          ) : (
            cards.codex.sessions.map((s) => (
              <Entry
                key={s.session_id}
                name={`${s.project_name} · ${s.session_id.slice(0, 6)}`}
                sub={`${shortDate(s.updated_at)} · ${s.cwd}`}
              >
                {pullBtn(cards.codex!.bot, t.resumeBtn, s.cwd, s.session_id)}
              </Entry>
            ))
          )}
          <button
            type="button"
            data-testid="owner-prompt-btn"
            disabled={disabled}
            onClick={() => void copyOwnerPrompt(cards.codex!.bot)}
            className={copyButton + " mt-1 w-full"}
          >
            {promptCopied(cards.codex.bot) ? t.copiedCodexPrompt : t.copyCodexPrompt}
          </button>
        </Card>
      )}

      {cards.claude && (
        <Card id="claude" title="Claude Code" badge={t.zeroMcpConfig} open={cards.claude.open} onToggle={toggle}>
          <div className="flex gap-1.5">
            <input
              data-testid="claude-path"
              value={sidebar.claudePath}
              placeholder={t.claudePathPlaceholder}
              onChange={(e) => dispatch({ type: "sidebarChanged", patch: { claudePath: e.target.value } })}
              className={fieldClass}
            />
            {pullBtn(cards.claude.bot, t.pullBtn, sidebar.claudePath.trim() || undefined)}
          </div>
          {cards.claude.projects.map((p) => (
            <Entry key={p.path} name={p.project_name} sub={p.path}>
              {pullBtn(cards.claude!.bot, t.pullBtn, p.path)}
            </Entry>
          ))}
        </Card>
      )}

      {cards.hermes && (
        <Card id="hermes" title="Hermes" badge={t.roleCount(cards.hermes.bots.length)} open={cards.hermes.open} onToggle={toggle}>
          {cards.hermes.bots.map((b) => (
            <Entry key={b.id} name={withoutPrefix(b.display_name, "Hermes · ")}>
              {pullBtn(b, t.pullBtn)}
            </Entry>
          ))}
        </Card>
      )}

      {cards.openclaw && (
        <Card id="openclaw" title="OpenClaw" badge={t.roleCount(cards.openclaw.bots.length)} open={cards.openclaw.open} onToggle={toggle}>
          {cards.openclaw.bots.map((b) => (
            <Entry key={b.id} name={withoutPrefix(b.display_name, "OpenClaw · ")}>
              {b.can_one_click_pull && pullBtn(b, t.pullBtn)}
              {iconCopyBtn(b)}
            </Entry>
          ))}
        </Card>
      )}

      {cards.cli_extra && (
        <Card id="cli_extra" title={t.moreCliAgents} badge={t.itemCount(cards.cli_extra.bots.length)} open={cards.cli_extra.open} onToggle={toggle}>
          {cards.cli_extra.bots.map((b) => (
            <Entry key={b.id} name={b.display_name}>
              {b.can_one_click_pull && pullBtn(b)}
              {textCopyBtn(b, t.copyBtn)}
            </Entry>
          ))}
        </Card>
      )}

      {cards.desktop_ide && (
        <Card
          id="desktop_ide"
          title={t.desktopIdeAgents}
          badge={t.itemCount(cards.desktop_ide.bots.length)}
          open={cards.desktop_ide.open}
          onToggle={toggle}
        >
          {cards.desktop_ide.bots.map((b) => (
            <Entry key={b.id} name={b.display_name}>
              {textCopyBtn(b, t.copyPromptBtn)}
            </Entry>
          ))}
        </Card>
      )}

      <Card id="other" title={t.otherToolsTitle} badge={t.copyToJoinBadge} open={cards.other.open} onToggle={toggle}>
        <p className="px-1 text-[11px] leading-relaxed text-fg-muted">{t.otherToolsDesc}</p>
        <div className="flex gap-1.5 pt-1">
          <button
            type="button"
            data-testid="generic-prompt-btn"
            disabled={disabled}
            onClick={() => void copyGenericPrompt()}
            className={smallButton + " flex-1 py-1"}
          >
            {copiedKey === "generic-agent-prompt" ? t.copiedInvitePromptBtn : t.copyInvitePromptBtn}
          </button>
          <button
            type="button"
            data-testid="tutorial-btn"
            onClick={() => dispatch({ type: "tutorialOpened" })}
            className={copyButton + " py-1"}
          >
            {t.viewTutorialBtn}
          </button>
        </div>
      </Card>
    </div>
  );
}

function Card({
  id,
  title,
  badge,
  open,
  onToggle,
  children,
}: {
  id: CardKey;
  title: string;
  badge: string;
  open: boolean;
  onToggle: (id: CardKey) => void;
  children: ReactNode;
}) {
  const Icon = open ? ChevronDown : ChevronRight;
  return (
    <section data-testid={`card-${id}`} data-open={open} className="rounded-xl border border-line bg-raised">
      <button
        type="button"
        data-testid={`card-${id}-header`}
        aria-expanded={open}
        onClick={() => onToggle(id)}
        className="flex w-full min-w-0 items-center gap-2 px-2.5 py-2 text-left text-xs"
      >
        <Bot className="h-3.5 w-3.5 shrink-0 text-accent-green" aria-hidden />
        {/* The name keeps its room; a long badge is cut instead. */}
        <span className="max-w-[60%] shrink-0 truncate font-medium text-fg">{title}</span>
        <span className="ml-auto min-w-0 truncate rounded bg-neutral px-1.5 py-px text-[10px] text-fg-secondary" title={badge}>
          {badge}
        </span>
        <Icon className="h-3.5 w-3.5 shrink-0 text-fg-muted" aria-hidden />
      </button>
      {open && <div className="flex flex-col gap-1 border-t border-line px-2 py-2">{children}</div>}
    </section>
  );
}

function Entry({ name, sub, children }: { name: string; sub?: string | null; children: ReactNode }) {
  return (
    <div data-testid="agent-entry" className="flex min-w-0 items-center gap-1.5 rounded-md px-1 py-1 hover:bg-neutral">
      <div className="min-w-[5rem] flex-1">
        <div className="truncate text-xs text-fg" title={name}>
          {name}
        </div>
        {sub && <div className="truncate text-[10px] text-fg-muted">{sub}</div>}
      </div>
      {children}
    </div>
  );
}
