import { memo } from "react";
import { AlertTriangle, Bot, Check, Quote, ShieldAlert, ShieldCheck, User, X } from "lucide-react";
import type { Lang, Texts } from "../i18n/texts";
import { roleLabel, timeOfDay } from "../i18n/format";
import { usePageActions } from "../state/PageState";
import type { ApprovalItem, ChatItem, ReviewItem, TimelineItem, WhisperItem } from "../state/types";
import { bubbleTone, inboundFindingLine, itemLayout, reviewFindingLine, type BubbleTone } from "./present";

// Everything a remote member or agent wrote is rendered as React text
// children, never as markup: names, topics, messages, approval texts.

interface RowProps {
  roomId: string;
  item: TimelineItem;
  t: Texts;
  lang: Lang;
  closed: boolean;
  grouped: boolean;
  marked: boolean;
  note: string;
  onJump: (msgId: string) => void;
}

const justify = { start: "justify-start", center: "justify-center", end: "justify-end" } as const;

export const TimelineRow = memo(function TimelineRow(props: RowProps) {
  const { item, grouped } = props;
  const layout = itemLayout(item);
  return (
    <div className={`flex w-full ${justify[layout.align]} ${grouped ? "pt-0.5" : "pt-3"}`}>
      <div className="min-w-0" style={{ maxWidth: layout.maxWidth }}>
        {item.kind === "system" && (
          <div
            data-testid="system-line"
            className="rounded-full border border-line bg-raised px-3 py-1 text-center text-xs text-fg-muted whitespace-pre-wrap break-words"
          >
            {item.content}
          </div>
        )}
        {item.kind === "chat" && <ChatBubble {...props} item={item} />}
        {item.kind === "whisper" && <WhisperCard item={item} t={props.t} />}
        {item.kind === "approval" && <ApprovalCard {...props} item={item} />}
        {item.kind === "review" && <ReviewCard {...props} item={item} />}
      </div>
    </div>
  );
});

const bubbleClass: Record<BubbleTone, string> = {
  self: "bg-blue-600 text-white border-blue-600",
  myAgent: "bg-tint-green border-line-green text-fg",
  peerAgent: "bg-bubble-agent border-line-amber text-fg",
  neutral: "bg-bubble border-line text-fg",
};
const badgeClass: Record<BubbleTone, string> = {
  self: "bg-blue-800 text-white",
  myAgent: "bg-tint-green text-accent-green",
  peerAgent: "bg-tint-amber text-accent-amber",
  neutral: "bg-neutral text-fg-secondary",
};

function ChatBubble({ item, t, lang, closed, grouped, marked, onJump }: RowProps & { item: ChatItem }) {
  const { startQuote } = usePageActions();
  const tone = bubbleTone(item);
  const self = tone === "self";
  const findings = item.inboundGuardrail?.findings ?? [];
  const meta = self ? "text-white" : "text-fg-muted";
  return (
    <div
      data-msg-id={item.id}
      data-testid="chat-bubble"
      className={`group relative rounded-2xl border px-3.5 py-2 text-sm shadow-sm transition-shadow ${bubbleClass[tone]} ${marked ? "jump-ring" : ""}`}
    >
      <div className={`flex min-w-0 items-center gap-1.5 text-xs ${meta}`}>
        {!grouped && (
          <>
            {item.senderRole === "agent" ? (
              <Bot className="h-3.5 w-3.5 shrink-0" aria-hidden />
            ) : (
              <User className="h-3.5 w-3.5 shrink-0" aria-hidden />
            )}
            <span data-testid="sender-name" className={`min-w-0 truncate font-semibold ${self ? "text-white" : "text-fg"}`}>
              {item.senderName}
            </span>
            <span className={`shrink-0 rounded px-1.5 py-px text-[10px] ${badgeClass[tone]}`}>
              {roleLabel(lang, item.senderRole, item.senderOwnerName)}
            </span>
          </>
        )}
        {item.seq !== null && <span className="shrink-0 font-mono">#{item.seq}</span>}
        <span className="shrink-0">{timeOfDay(item.timestamp)}</span>
        {/* Floats over the bubble's edge, so that while hidden it takes no room from the name. */}
        {!closed && item.seq !== null && (
          <button
            type="button"
            data-testid="quote-btn"
            title={t.quoteReplyTooltip}
            onClick={() => startQuote(item)}
            className="absolute -top-3 right-3 z-10 flex items-center gap-1 rounded-md border border-line bg-card px-1.5 py-0.5 text-fg-secondary opacity-0 shadow-sm hover:bg-neutral hover:text-fg focus:opacity-100 group-hover:opacity-100"
          >
            <Quote className="h-3 w-3" aria-hidden />
            {t.quoteReplyBtn}
          </button>
        )}
      </div>
      {item.replyTo && (
        <button
          type="button"
          data-testid="quoted-block"
          onClick={() => onJump(item.replyTo!.msg_id)}
          className={`mt-1.5 block w-full border-l-2 pl-2 text-left text-xs ${self ? "border-white/70 text-white" : "border-line-blue text-fg-secondary"}`}
        >
          <span className="font-medium">{t.quotedLabel(item.replyTo.sender_name, item.replyTo.seq)}</span>
          <span className="line-clamp-2 whitespace-pre-wrap break-words">{item.replyTo.excerpt}</span>
        </button>
      )}
      <div data-testid="message-content" className="mt-1 whitespace-pre-wrap break-words [overflow-wrap:anywhere]">
        {item.content}
      </div>
      {findings.length > 0 && (
        <div data-testid="inbound-warning" className="mt-2 rounded-lg border border-line-rose bg-tint-rose px-2.5 py-1.5 text-xs text-accent-rose">
          <div className="flex items-center gap-1.5 font-medium">
            <AlertTriangle className="h-3.5 w-3.5 shrink-0" aria-hidden />
            {t.inboundWarnBanner(findings.length)}
          </div>
          {findings.map((f, i) => (
            <div key={i} className="break-words">
              {inboundFindingLine(f)}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function WhisperCard({ item, t }: { item: WhisperItem; t: Texts }) {
  return (
    <div data-testid="whisper" className="rounded-2xl border border-dashed border-line-purple bg-tint-purple px-3.5 py-2 text-sm text-fg">
      <div className="flex items-center gap-2 text-xs text-accent-purple">
        <span data-testid="whisper-banner" className="min-w-0 break-words">{t.whisperBanner(item.senderName)}</span>
        <span className="ml-auto shrink-0 text-fg-muted">{timeOfDay(item.timestamp)}</span>
      </div>
      <div className="mt-1 whitespace-pre-wrap break-words [overflow-wrap:anywhere]">{item.content}</div>
    </div>
  );
}

function ApprovalCard({ roomId, item, t, note }: RowProps & { item: ApprovalItem }) {
  const { dispatch, decideApproval } = usePageActions();
  const { request, decision } = item.pendingApproval;
  return (
    <div data-testid="approval-card" className="rounded-2xl border border-line-amber bg-tint-amber px-3.5 py-3 text-sm text-fg">
      <div className="flex items-center gap-2 text-xs">
        <ShieldAlert className="h-4 w-4 shrink-0 text-accent-amber" aria-hidden />
        <span className="min-w-0 break-words font-medium text-accent-amber">{t.approvalCardTitle(request.requester_name)}</span>
        <span className="ml-auto shrink-0 text-fg-muted">{timeOfDay(request.timestamp)}</span>
      </div>
      <div className="mt-2 break-words font-semibold">{request.title}</div>
      <div className="mt-1 whitespace-pre-wrap break-words text-fg-secondary">{request.detail}</div>
      {request.proposed_action && (
        <div className="mt-2 whitespace-pre-wrap break-words rounded-lg border border-line bg-deep px-2.5 py-1.5 font-mono text-xs">
          {t.approvalProposed(request.proposed_action)}
        </div>
      )}
      {decision ? (
        <div
          data-testid="approval-result"
          className={`mt-2 flex items-center gap-1.5 text-sm font-medium ${decision.approved ? "text-accent-green" : "text-accent-rose"}`}
        >
          {decision.approved ? <Check className="h-4 w-4" aria-hidden /> : <X className="h-4 w-4" aria-hidden />}
          <span className="break-words">
            {decision.approved ? t.approvalApproved(decision.owner_note) : t.approvalRejected(decision.owner_note)}
          </span>
        </div>
      ) : (
        <div className="mt-2.5 flex flex-wrap items-center gap-2">
          <input
            data-testid="approval-note"
            value={note}
            placeholder={t.approvalNotePlaceholder}
            onChange={(e) => dispatch({ type: "approvalNoteChanged", requestId: request.request_id, text: e.target.value })}
            className="min-w-0 flex-1 rounded-lg border border-line bg-deep px-2.5 py-1.5 text-xs text-fg outline-none placeholder:text-fg-muted focus:border-blue-500"
          />
          <button
            type="button"
            data-testid="approve-btn"
            onClick={() => void decideApproval(roomId, request.request_id, true)}
            className="rounded-lg bg-emerald-700 px-3 py-1.5 text-xs font-medium text-white hover:bg-emerald-800"
          >
            {t.approveBtn}
          </button>
          <button
            type="button"
            data-testid="reject-btn"
            onClick={() => void decideApproval(roomId, request.request_id, false)}
            className="rounded-lg bg-rose-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-rose-700"
          >
            {t.rejectBtn}
          </button>
        </div>
      )}
    </div>
  );
}

function ReviewCard({ roomId, item, t }: RowProps & { item: ReviewItem }) {
  const { resolveReview } = usePageActions();
  const { guardrail, resolved } = item.pendingReview;
  const resolvedText = {
    redacted: t.resolvedRedacted,
    allowed: t.resolvedAllowed,
    cancelled: t.resolvedCancelled,
  };
  return (
    <div data-testid="review-card" className="rounded-2xl border border-line-rose bg-tint-rose px-3.5 py-3 text-sm text-fg">
      <div className="flex items-center gap-2 text-xs font-medium text-accent-rose">
        <ShieldCheck className="h-4 w-4 shrink-0" aria-hidden />
        <span className="break-words">{t.guardrailBlockedTitle}</span>
      </div>
      <div className="mt-2 flex flex-col gap-0.5 text-xs text-fg-secondary">
        {guardrail.findings.map((f, i) => (
          <div key={i} data-testid="review-finding" className="break-words">
            {reviewFindingLine(f)}
          </div>
        ))}
      </div>
      <div className="mt-2 whitespace-pre-wrap break-words rounded-lg border border-line bg-deep px-2.5 py-1.5 font-mono text-xs [overflow-wrap:anywhere]">
        {t.redactedPreview} {guardrail.redacted_text}
      </div>
      {resolved ? (
        <div data-testid="review-resolved" className="mt-2 text-xs font-medium text-fg-secondary">
          {resolvedText[resolved]}
        </div>
      ) : (
        <div className="mt-2.5 flex flex-wrap gap-2">
          <button
            type="button"
            data-testid="review-redact"
            onClick={() => void resolveReview(roomId, item.id, "redacted")}
            className="rounded-lg bg-blue-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-blue-700"
          >
            {t.redactAndSend}
          </button>
          <button
            type="button"
            data-testid="review-allow"
            onClick={() => void resolveReview(roomId, item.id, "allowed")}
            className="rounded-lg bg-neutral px-3 py-1.5 text-xs text-fg hover:bg-neutral-hover"
          >
            {t.forceSend}
          </button>
          <button
            type="button"
            data-testid="review-cancel"
            onClick={() => void resolveReview(roomId, item.id, "cancelled")}
            className="rounded-lg px-3 py-1.5 text-xs text-fg-muted hover:bg-neutral"
          >
            {t.cancelSend}
          </button>
        </div>
      )}
    </div>
  );
}
