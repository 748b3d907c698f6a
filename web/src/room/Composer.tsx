import { useEffect, useMemo, useRef, useState } from "react";
import { Bot, Quote, Send, User, X } from "lucide-react";
import { fixedTexts, type Lang, type Texts } from "../i18n/texts";
import { roleLabel } from "../i18n/format";
import { usePageActions, usePageFields } from "../state/PageState";
import type { RoomView } from "../state/types";
import { composerKeyAction, wrapIndex } from "./composer";
import { applyMention, mentionCandidates, mentionQuery, ownAgents, ownerNameOf } from "./mentions";

export function Composer({ view, t, lang }: { view: RoomView; t: Texts; lang: Lang }) {
  const { whisperMode, pendingQuote } = usePageFields((s) => ({ whisperMode: s.whisperMode, pendingQuote: s.pendingQuote }));
  const { dispatch, send } = usePageActions();
  const [draft, setDraft] = useState("");
  const [suppressed, setSuppressed] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const area = useRef<HTMLTextAreaElement>(null);

  const { status } = view;
  const closed = status.closed;
  const members = status.members;
  const mine = useMemo(() => ownAgents(members, status.local_member_id), [members, status.local_member_id]);

  const query = suppressed ? null : mentionQuery(draft);
  const candidates = useMemo(() => (query ? mentionCandidates(members, query.query) : []), [members, query?.query]); // eslint-disable-line react-hooks/exhaustive-deps
  const picker = query && candidates.length > 0 ? { ...query, candidates } : null;

  // The highlight starts over whenever the query or the candidates change.
  useEffect(() => setHighlight(0), [query?.query, candidates.length]);

  // Starting a quote puts the focus into the text area.
  useEffect(() => {
    if (pendingQuote) area.current?.focus();
  }, [pendingQuote]);

  const edit = (text: string) => {
    setDraft(text);
    setSuppressed(false);
  };

  const pick = (index: number) => {
    if (!picker) return;
    const m = picker.candidates[index] ?? picker.candidates[0];
    edit(applyMention(draft, picker.start, m.name));
    area.current?.focus();
  };

  const submit = () => {
    const text = draft.trim();
    if (!text || closed) return;
    setDraft("");
    void send(view.roomId, text);
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    const action = composerKeyAction(
      { key: e.key, shiftKey: e.shiftKey, ctrlKey: e.ctrlKey, metaKey: e.metaKey, isComposing: e.nativeEvent.isComposing },
      picker !== null,
    );
    if (action === "none") return;
    e.preventDefault();
    switch (action) {
      case "next":
      case "previous":
        setHighlight((i) => wrapIndex(i, action === "next" ? 1 : -1, picker!.candidates.length));
        break;
      case "pick":
        pick(highlight);
        break;
      case "closePicker":
        setSuppressed(true);
        break;
      case "newline": {
        const el = e.currentTarget;
        const { selectionStart: a, selectionEnd: b } = el;
        edit(draft.slice(0, a) + "\n" + draft.slice(b));
        requestAnimationFrame(() => el.setSelectionRange(a + 1, a + 1));
        break;
      }
      case "send":
        submit();
        break;
    }
  };

  const quote = whisperMode ? null : pendingQuote;
  const canSend = draft.trim() !== "" && !closed;
  const accent = whisperMode ? "purple" : "blue";

  return (
    <div data-testid="composer" className="relative shrink-0 border-t border-line bg-panel px-4 pb-3 pt-2">
      {picker && (
        <div
          data-testid="mention-picker"
          className="absolute bottom-full left-4 right-4 mb-1 max-h-56 overflow-y-auto rounded-xl border border-line bg-card p-1 shadow-2xl"
        >
          <div className="px-2 py-1 text-[11px] text-fg-muted">{fixedTexts.mentionPickerHeader}</div>
          {picker.candidates.map((m, i) => {
            const agent = m.role === "agent";
            const myAgent = agent && m.owner_id === status.local_member_id;
            return (
              <button
                key={m.member_id}
                type="button"
                data-testid="mention-option"
                aria-selected={i === highlight}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => pick(i)}
                className={`flex w-full min-w-0 items-center gap-2 rounded-lg px-2 py-1.5 text-left text-sm ${i === highlight ? "bg-tint-blue" : "hover:bg-neutral"}`}
              >
                {agent ? (
                  <Bot className={`h-4 w-4 shrink-0 ${myAgent ? "text-accent-green" : "text-accent-amber"}`} aria-hidden />
                ) : (
                  <User className="h-4 w-4 shrink-0 text-accent-blue" aria-hidden />
                )}
                <span className="min-w-0 truncate text-fg">@{m.name}</span>
                <span className="ml-auto shrink-0 rounded bg-neutral px-1.5 py-px text-[10px] text-fg-secondary">
                  {roleLabel(lang, m.role, ownerNameOf(m, members))}
                </span>
              </button>
            );
          })}
        </div>
      )}

      <div className="flex min-w-0 flex-wrap items-center gap-2 pb-2">
        <button
          type="button"
          data-testid="mode-public"
          aria-pressed={!whisperMode}
          onClick={() => dispatch({ type: "whisperModeSet", on: false })}
          className={`shrink-0 rounded-full px-2.5 py-1 text-xs ${!whisperMode ? "bg-blue-600 text-white" : "bg-neutral text-fg-secondary hover:bg-neutral-hover"}`}
        >
          {t.publicModeBtn}
        </button>
        <button
          type="button"
          data-testid="mode-whisper"
          aria-pressed={whisperMode}
          onClick={() => dispatch({ type: "whisperModeSet", on: true })}
          className={`shrink-0 rounded-full px-2.5 py-1 text-xs ${whisperMode ? "bg-purple-600 text-white" : "bg-neutral text-fg-secondary hover:bg-neutral-hover"}`}
        >
          {t.whisperModeBtn(mine.length)}
        </button>
        {/* Right of the mode buttons while there is room, else on a line of
            their own. The chips wrap; past two lines the row scrolls with the
            wheel, and its scroll bar shows that it holds more. */}
        <div
          data-testid="mention-chips"
          className="flex max-h-11 min-w-[min(100%,22rem)] flex-1 flex-wrap justify-end gap-1 overflow-y-auto"
        >
          {members.map((m) => (
            <button
              key={m.member_id}
              type="button"
              data-testid="mention-chip"
              title={"@" + m.name}
              disabled={closed}
              onClick={() => {
                edit(draft + "@" + m.name + " ");
                area.current?.focus();
              }}
              className="h-5 max-w-[9rem] shrink-0 truncate rounded-full border border-line px-2 text-[11px] leading-[18px] text-fg-secondary hover:bg-neutral disabled:cursor-not-allowed disabled:opacity-50"
            >
              @{m.name}
            </button>
          ))}
        </div>
      </div>

      {quote && (
        <div data-testid="quote-bar" className="mb-2 flex min-w-0 items-start gap-2 rounded-lg border border-line-blue bg-tint-blue px-2.5 py-1.5 text-xs">
          <Quote className="mt-0.5 h-3.5 w-3.5 shrink-0 text-accent-blue" aria-hidden />
          <div className="min-w-0 flex-1">
            <div className="font-medium text-accent-blue">{t.quotingHeader(quote.sender_name, quote.seq)}</div>
            <div className="truncate text-fg-secondary">{quote.excerpt}</div>
          </div>
          <button
            type="button"
            data-testid="quote-cancel"
            title={t.cancelQuoteTooltip}
            aria-label={t.cancelQuoteTooltip}
            onClick={() => dispatch({ type: "quoteCancelled" })}
            className="shrink-0 rounded p-0.5 text-fg-muted hover:bg-neutral hover:text-fg"
          >
            <X className="h-3.5 w-3.5" aria-hidden />
          </button>
        </div>
      )}

      <textarea
        ref={area}
        data-testid="composer-input"
        rows={3}
        value={draft}
        disabled={closed}
        placeholder={whisperMode ? t.whisperPlaceholder : t.publicPlaceholder}
        onChange={(e) => edit(e.target.value)}
        onKeyDown={onKeyDown}
        className={`w-full resize-none rounded-xl border bg-deep px-3 py-2 text-sm text-fg outline-none placeholder:text-fg-muted disabled:opacity-50 ${accent === "purple" ? "border-purple-500 focus:border-purple-400" : "border-line focus:border-blue-500"}`}
      />
      <div className="mt-1.5 flex items-center justify-between gap-3">
        <span className="min-w-0 truncate text-[11px] text-fg-muted">{t.composerShortcutHint}</span>
        <button
          type="button"
          data-testid="send-btn"
          disabled={!canSend}
          onClick={submit}
          className={`flex shrink-0 items-center gap-1.5 rounded-lg px-4 py-1.5 text-sm font-medium text-white disabled:cursor-not-allowed disabled:opacity-50 ${whisperMode ? "bg-purple-600 hover:bg-purple-700" : "bg-blue-600 hover:bg-blue-700"}`}
        >
          <Send className="h-4 w-4" aria-hidden />
          {t.sendBtn}
        </button>
      </div>
    </div>
  );
}
