import { useState } from "react";
import { Bot, Check, Copy, Terminal } from "lucide-react";
import { Modal } from "../components/Modal";
import { CheckRow, neutralButton, primaryButton } from "../components/ui";
import { fixedTexts } from "../i18n/texts";
import { usePage, usePageActions, useTexts } from "../state/PageState";

// Opens by itself at the first room entry of a page life.
export function GuideDialog() {
  const t = useTexts();
  const open = usePage((s) => s.guide.open);
  if (!open) return null;
  return <GuideBody title={t.guideTitle} />;
}

// Mounted on each opening, so the box starts unticked.
function GuideBody({ title }: { title: string }) {
  const t = useTexts();
  const { closeGuide } = usePageActions();
  const [dontShow, setDontShow] = useState(false);
  const close = () => closeGuide(dontShow);
  return (
    <Modal
      width={440}
      label={title}
      onClose={close}
      closeLabel={t.closeBtn}
      title={
        <span className="flex items-center gap-2">
          <Bot className="h-5 w-5 text-accent-green" aria-hidden />
          {title}
        </span>
      }
    >
      <div data-testid="guide-dialog" className="flex flex-col gap-3 px-5 py-4 text-sm leading-relaxed text-fg-secondary">
        <p>{t.guideP1}</p>
        <p>{t.guideP2}</p>
        <CheckRow testId="guide-dont-show" checked={dontShow} onChange={setDontShow}>
          {t.guideDontShowAgain}
        </CheckRow>
      </div>
      <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
        <button type="button" data-testid="guide-cancel" className={neutralButton} onClick={close}>
          {t.guideCancelBtn}
        </button>
        <button type="button" data-testid="guide-confirm" className={primaryButton} onClick={close}>
          {t.guideConfirmBtn}
        </button>
      </div>
    </Modal>
  );
}

// How any other agent client joins: paste the join prompt. The mock-ups are
// fixed Chinese in both languages.
export function TutorialDialog() {
  const t = useTexts();
  const tutorial = usePage((s) => s.tutorial);
  const { dispatch, copyGenericPrompt } = usePageActions();
  if (!tutorial.open) return null;
  const close = () => dispatch({ type: "tutorialClosed" });
  const f = fixedTexts;
  return (
    <Modal width={540} title={t.tutorialTitle} label={t.tutorialTitle} onClose={close} closeLabel={t.closeBtn}>
      <div data-testid="tutorial-dialog" className="flex flex-col gap-3 px-5 py-4">
        <div className="grid grid-cols-2 gap-1 rounded-lg bg-neutral p-1">
          {(["gui", "cli"] as const).map((tab) => (
            <button
              key={tab}
              type="button"
              data-testid={`tutorial-tab-${tab}`}
              aria-pressed={tutorial.tab === tab}
              onClick={() => dispatch({ type: "tutorialTabSelected", tab })}
              className={`rounded-md px-2 py-1.5 text-sm ${tutorial.tab === tab ? "bg-card font-medium text-fg shadow-sm" : "text-fg-secondary hover:text-fg"}`}
            >
              {tab === "gui" ? t.tutorialTabGui : t.tutorialTabCli}
            </button>
          ))}
        </div>
        {tutorial.tab === "gui" ? (
          <div className="flex flex-col gap-2">
            <div className="overflow-hidden rounded-xl border border-slate-700 bg-slate-900 text-slate-200">
              <div className="flex items-center gap-2 border-b border-slate-700 px-3 py-2 text-xs">
                <span className="h-2.5 w-2.5 rounded-full bg-rose-500" aria-hidden />
                <span className="h-2.5 w-2.5 rounded-full bg-amber-500" aria-hidden />
                <span className="h-2.5 w-2.5 rounded-full bg-emerald-500" aria-hidden />
                <span className="min-w-0 flex-1 truncate text-slate-300">{f.tutorialGuiCaption}</span>
                <span className="shrink-0 rounded bg-emerald-900 px-1.5 py-px text-[10px] text-emerald-200">{f.tutorialGuiBadge}</span>
              </div>
              <div className="flex flex-col gap-2 p-3 text-xs">
                <div className="rounded-lg border border-blue-800 bg-blue-950 p-2.5">
                  <div className="text-blue-200">{f.tutorialGuiStep1}</div>
                  <div className="mt-1 font-mono text-[11px] text-slate-100">{f.tutorialGuiSample}</div>
                </div>
                <div className="flex items-center gap-2 text-slate-300">
                  <span className="h-2 w-2 shrink-0 animate-pulse rounded-full bg-emerald-400" aria-hidden />
                  {f.tutorialGuiStep2}
                </div>
                <div className="rounded-lg border border-emerald-800 bg-emerald-950 p-2.5 text-emerald-200">{f.tutorialGuiDone}</div>
              </div>
            </div>
            <p className="text-xs text-fg-muted">{f.tutorialGuiTip}</p>
          </div>
        ) : (
          <div className="overflow-hidden rounded-xl border border-slate-700 bg-slate-950 text-slate-200">
            <div className="flex items-center gap-2 border-b border-slate-700 px-3 py-2 text-xs text-slate-300">
              <Terminal className="h-3.5 w-3.5" aria-hidden />
              {f.tutorialCliCaption}
            </div>
            <div className="flex flex-col gap-1 p-3 font-mono text-[11px]">
              {f.tutorialCliLines.map((line) => (
                <div key={line} className={line.startsWith("#") ? "text-slate-400" : "text-slate-100"}>
                  {line}
                </div>
              ))}
              <div className="flex items-center gap-1.5 text-emerald-300">
                <Check className="h-3.5 w-3.5 shrink-0" aria-hidden />
                {f.tutorialCliDone}
              </div>
            </div>
          </div>
        )}
      </div>
      <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
        <button
          type="button"
          data-testid="tutorial-copy"
          className={primaryButton + " flex items-center gap-1.5"}
          onClick={() => {
            close();
            void copyGenericPrompt();
          }}
        >
          <Copy className="h-4 w-4" aria-hidden />
          {t.copyInvitePromptBtn}
        </button>
        <button type="button" data-testid="tutorial-close" className={neutralButton} onClick={close}>
          {t.tutorialCloseBtn}
        </button>
      </div>
    </Modal>
  );
}
