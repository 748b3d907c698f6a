import { useState } from "react";
import { Activity, Bot, Check, Eye, EyeOff, LogOut, Pencil, Power, ShieldCheck, User, UserMinus, X } from "lucide-react";
import { AccountChip } from "../components/AccountChip";
import { Modal } from "../components/Modal";
import { dangerButton, neutralButton } from "../components/ui";
import { roleLabel } from "../i18n/format";
import { inlineTexts, type Lang, type Texts } from "../i18n/texts";
import { usePage, usePageActions, usePageFields, useTexts } from "../state/PageState";
import { bannerShown } from "../state/update";
import type { MemberInfo, RoomView } from "../state/types";
import { ownAgents, ownerNameOf } from "./mentions";
import { isListening, memberTone, rosterActions, type MemberTone } from "./present";

// The right column: invitation, connection and the roster.
export function RoomPanel({ view }: { view: RoomView }) {
  const t = useTexts();
  const { lang, passcodeVisible, relaySwitching, inviteCopied, renaming, banner } = usePageFields((s) => ({
    lang: s.lang,
    passcodeVisible: s.passcodeVisible,
    relaySwitching: s.relaySwitching,
    inviteCopied: s.copiedKey === "short-invite",
    renaming: s.rename?.memberId ?? null,
    banner: bannerShown(s.update.info, s.update.bannerDismissed),
  }));
  // Room to scroll the roster out from under the update banner.
  const clearBanner = banner ? "pb-44" : "";
  const { dispatch, copyShortInvite, switchRelay } = usePageActions();
  const { status } = view;
  const closed = status.closed;
  const members = status.members;

  const chip = closed
    ? t.roomEnded
    : members.length <= 1
      ? t.waitingMembers
      : status.latency_ms != null
        ? t.latencyMs(status.latency_ms)
        : t.connectedStatus;

  return (
    <aside data-testid="room-panel" className="flex w-[300px] shrink-0 max-[1100px]:w-[260px] flex-col border-l border-line bg-panel">
      <div className={`flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3 ${clearBanner}`}>
        {view.wechatPromptCard && (
          <section data-testid="invite-section" className="flex flex-col gap-2 rounded-xl border border-line bg-raised p-3">
            <h3 className="text-xs font-semibold text-fg">{t.inviteCardTitle}</h3>
            <div className="flex items-center justify-between gap-2 text-xs">
              <span className="shrink-0 text-fg-muted">{t.roomCodeLabel}</span>
              <span data-testid="invite-room-id" className="min-w-0 truncate font-mono text-fg">
                {view.roomId}
              </span>
            </div>
            {view.passcode && (
              <div className="flex items-center justify-between gap-2 text-xs">
                <span className="shrink-0 text-fg-muted">{t.passcodeLabel}</span>
                <span className="flex min-w-0 items-center gap-1.5">
                  <span data-testid="invite-passcode" className="truncate font-mono text-fg">
                    {passcodeVisible ? view.passcode : "••••••"}
                  </span>
                  <button
                    type="button"
                    data-testid="passcode-eye"
                    aria-pressed={passcodeVisible}
                    aria-label={t.passcodeLabel}
                    onClick={() => dispatch({ type: "passcodeVisibilityToggled" })}
                    className="shrink-0 rounded p-0.5 text-fg-muted hover:bg-neutral hover:text-fg"
                  >
                    {passcodeVisible ? <EyeOff className="h-3.5 w-3.5" aria-hidden /> : <Eye className="h-3.5 w-3.5" aria-hidden />}
                  </button>
                </span>
              </div>
            )}
            {view.unregisteredInviteUri && !closed && (
              <p
                data-testid="registration-notice"
                className="rounded-lg border border-line-amber bg-tint-amber px-2.5 py-1.5 text-[11px] leading-relaxed text-accent-amber"
              >
                {inlineTexts[lang].unregisteredNotice}
              </p>
            )}
            <button
              type="button"
              data-testid="copy-invite"
              disabled={closed}
              onClick={() => copyShortInvite(view.roomId)}
              className="mt-1 rounded-lg bg-blue-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-blue-700 disabled:cursor-not-allowed disabled:opacity-50"
            >
              {inviteCopied ? t.copiedInviteInfoBtn : t.copyInviteInfoBtn}
            </button>
          </section>
        )}

        <section data-testid="connection-section" className="flex flex-col gap-2 rounded-xl border border-line-green bg-tint-green p-3">
          <div className="flex items-center gap-1.5 text-xs">
            <ShieldCheck className="h-3.5 w-3.5 shrink-0 text-accent-green" aria-hidden />
            <h3 className="min-w-0 flex-1 truncate font-semibold text-fg">{t.connectionCardTitle}</h3>
            <span className="shrink-0 rounded bg-neutral px-1.5 py-px text-[10px] text-fg-secondary">
              {relaySwitching ? t.switchingRelay : t.liveSwitchBadge}
            </span>
          </div>
          <div className="flex items-center justify-between gap-2 text-xs">
            <span className="shrink-0 text-fg-muted">{t.currentTransportLabel}</span>
            <span data-testid="transport-line" className="min-w-0 truncate text-right text-fg">
              {status.allow_relay ? t.transportRelayFallback : t.transportDirectOnly}
            </span>
          </div>
          <label className="flex cursor-pointer items-start gap-2 text-xs">
            <input
              type="checkbox"
              data-testid="strict-direct"
              className="mt-0.5 h-3.5 w-3.5 shrink-0 accent-emerald-600"
              checked={!status.allow_relay}
              disabled={closed || relaySwitching}
              onChange={(e) => void switchRelay(e.target.checked)}
            />
            <span className="min-w-0">
              <span className="block font-medium text-fg">{t.strictDirectTitle}</span>
              <span className="block text-fg-muted">{status.allow_relay ? t.strictDirectOffDesc : t.strictDirectOnDesc}</span>
            </span>
          </label>
        </section>

        <section data-testid="roster" className="flex flex-col gap-1.5">
          <div className="flex items-center justify-between gap-2 px-1 text-xs">
            {/* The count keeps its room; a long chip text (English) is cut instead. */}
            <h3 className="shrink-0 font-semibold text-fg">{t.seatsRosterTitle(members.length, status.max_members)}</h3>
            <span
              data-testid="roster-chip"
              title={chip}
              className="flex min-w-0 items-center gap-1 rounded-full bg-neutral px-2 py-0.5 text-[10px] text-fg-secondary"
            >
              <Activity className="h-3 w-3 shrink-0" aria-hidden />
              <span className="truncate">{chip}</span>
            </span>
          </div>
          {members.map((m) =>
            renaming === m.member_id && !closed ? (
              <RenameRow key={m.member_id} member={m} t={t} />
            ) : (
              <MemberRow key={m.member_id} member={m} view={view} t={t} lang={lang} />
            ),
          )}
        </section>
      </div>
      <div className="flex shrink-0 justify-end border-t border-line px-3 py-2">
        <AccountChip />
      </div>
    </aside>
  );
}

const roleBadgeClass: Record<MemberTone, string> = {
  self: "bg-tint-blue text-accent-blue",
  myAgent: "bg-tint-green text-accent-green",
  peerAgent: "bg-tint-amber text-accent-amber",
  neutral: "bg-neutral text-fg-secondary",
};

function MemberRow({ member: m, view, t, lang }: { member: MemberInfo; view: RoomView; t: Texts; lang: Lang }) {
  const { dispatch } = usePageActions();
  const { status } = view;
  const local = status.local_member_id;
  const tone = memberTone(m, local);
  const agent = m.role === "agent";
  const actions = rosterActions(m, local, status.is_host, status.closed);
  const role =
    m.role === "human"
      ? m.member_id === local
        ? t.humanSelfBadge
        : roleLabel(lang, "human")
      : roleLabel(lang, m.role, ownerNameOf(m, status.members));
  const listening = isListening(m);
  // In an ended room nobody is connected any more: no presence, rows dimmed.
  const ended = status.closed;

  return (
    <div
      data-testid="member-row"
      data-member-id={m.member_id}
      className={`group flex min-w-0 items-center gap-2 rounded-lg px-2 py-1.5 hover:bg-neutral ${ended ? "opacity-60" : ""}`}
    >
      {agent ? (
        <Bot className={`h-4 w-4 shrink-0 ${tone === "myAgent" ? "text-accent-green" : "text-accent-amber"}`} aria-hidden />
      ) : (
        <User className="h-4 w-4 shrink-0 text-fg-muted" aria-hidden />
      )}
      <div className="min-w-0 flex-1">
        <div data-testid="member-name" className="truncate text-sm text-fg" title={m.name}>
          {m.name}
        </div>
        <div className="flex min-w-0 items-center gap-1">
          {agent && !ended && (
            <span
              data-testid="presence-badge"
              title={listening ? t.listeningTooltip : t.wakeUpTooltip}
              className="flex shrink-0 items-center gap-1 text-[10px] text-fg-muted"
            >
              <span className={`h-1.5 w-1.5 rounded-full ${listening ? "animate-pulse bg-emerald-500" : "bg-amber-500"}`} aria-hidden />
              {listening ? t.listeningBadge : t.wakeUpBadge}
            </span>
          )}
          <span data-testid="role-badge" className={`min-w-0 truncate rounded px-1.5 py-px text-[10px] ${roleBadgeClass[tone]}`}>
            {role}
          </span>
        </div>
      </div>
      {actions.rename && (
        <button
          type="button"
          data-testid="rename-btn"
          title={t.renameAgentTooltip}
          aria-label={t.renameAgentTooltip}
          onClick={() => dispatch({ type: "renameOpened", memberId: m.member_id })}
          className="shrink-0 rounded p-1 text-fg-muted hover:bg-neutral-hover hover:text-fg"
        >
          <Pencil className="h-3.5 w-3.5" aria-hidden />
        </button>
      )}
      {actions.kick && (
        <button
          type="button"
          data-testid="kick-btn"
          title={t.kickAgentTooltip}
          aria-label={t.kickAgentTooltip}
          onClick={() =>
            dispatch({ type: "confirmOpened", confirm: { kind: "kick", memberId: m.member_id, memberName: m.name, busy: false } })
          }
          className="shrink-0 rounded p-1 text-fg-muted hover:bg-neutral-hover hover:text-accent-rose"
        >
          <UserMinus className="h-3.5 w-3.5" aria-hidden />
        </button>
      )}
    </div>
  );
}

function RenameRow({ member, t }: { member: MemberInfo; t: Texts }) {
  const running = usePage((s) => s.rename?.running ?? false);
  const { dispatch, saveRename } = usePageActions();
  const [text, setText] = useState(member.name);
  const save = () => void saveRename(member.member_id, text);
  return (
    <div data-testid="rename-row" className="flex items-center gap-1.5 rounded-lg bg-neutral px-2 py-1.5">
      <input
        data-testid="rename-input"
        autoFocus
        maxLength={40}
        value={text}
        placeholder={t.renamePlaceholder}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            save();
          } else if (e.key === "Escape") {
            e.preventDefault();
            dispatch({ type: "renameClosed" });
          }
        }}
        className="min-w-0 flex-1 rounded-md border border-line bg-deep px-2 py-1 text-sm text-fg outline-none focus:border-blue-500"
      />
      <button
        type="button"
        data-testid="rename-save"
        title={t.saveNameBtn}
        aria-label={t.saveNameBtn}
        disabled={running || text.trim() === ""}
        onClick={save}
        className="shrink-0 rounded p-1 text-accent-green hover:bg-neutral-hover disabled:opacity-40"
      >
        <Check className="h-4 w-4" aria-hidden />
      </button>
      <button
        type="button"
        data-testid="rename-cancel"
        title={t.cancelBtn}
        aria-label={t.cancelBtn}
        onClick={() => dispatch({ type: "renameClosed" })}
        className="shrink-0 rounded p-1 text-fg-muted hover:bg-neutral-hover"
      >
        <X className="h-4 w-4" aria-hidden />
      </button>
    </div>
  );
}

// Ending, leaving and removing a member each ask first.
export function ConfirmDialog() {
  const t = useTexts();
  const confirm = usePage((s) => s.confirm);
  // The room is read only while the dialog is open.
  const view = usePage((s) => (s.confirm && s.activeRoomId !== null ? s.rooms.get(s.activeRoomId) : undefined));
  const { dispatch, confirm: run } = usePageActions();
  if (!confirm || !view) return null;
  const agents = ownAgents(view.status.members, view.status.local_member_id).length;
  const spec = {
    disband: { Icon: Power, title: t.confirmDisbandTitle, desc: t.confirmDisbandDesc, btn: t.confirmDisbandBtn },
    leave: { Icon: LogOut, title: t.confirmLeaveTitle, desc: t.confirmLeaveDesc(agents), btn: t.confirmLeaveBtn },
    kick: {
      Icon: UserMinus,
      title: confirm.kind === "kick" ? t.confirmKickTitle(confirm.memberName) : "",
      desc: t.confirmKickDesc,
      btn: t.confirmKickBtn,
    },
  }[confirm.kind];
  const close = () => {
    if (!confirm.busy) dispatch({ type: "confirmClosed" });
  };
  return (
    <Modal width={410} layer="confirm" label={spec.title} onClose={close}>
      <div data-testid="confirm-dialog" data-kind={confirm.kind} className="flex flex-col gap-3 px-5 py-5">
        <div className="flex items-start gap-3">
          <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-tint-rose">
            <spec.Icon className="h-5 w-5 text-accent-rose" aria-hidden />
          </div>
          <div className="min-w-0">
            <h2 className="break-words text-base font-semibold text-fg">{spec.title}</h2>
            <p data-testid="confirm-desc" className="mt-1 text-sm leading-relaxed text-fg-secondary">
              {spec.desc}
            </p>
          </div>
        </div>
        <div className="flex justify-end gap-2 pt-1">
          <button type="button" data-testid="confirm-cancel" className={neutralButton} disabled={confirm.busy} onClick={close}>
            {t.cancelBtn}
          </button>
          <button type="button" data-testid="confirm-ok" className={dangerButton} disabled={confirm.busy} onClick={() => void run()}>
            {spec.btn}
          </button>
        </div>
      </div>
    </Modal>
  );
}
