import { useEffect, useRef } from "react";
import { fixedTexts } from "../i18n/texts";
import { usePage, usePageActions, useTexts } from "../state/PageState";
import { Modal } from "./Modal";
import { neutralButton } from "./ui";

// The text the clipboard refused, selected, so that it can be copied by hand.
export function ManualCopyDialog() {
  const text = usePage((s) => s.manualCopy);
  if (text === null) return null;
  return <ManualCopyBody text={text} />;
}

function ManualCopyBody({ text }: { text: string }) {
  const t = useTexts();
  const { dispatch } = usePageActions();
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    area.current?.focus();
    area.current?.select();
  }, [text]);
  const close = () => dispatch({ type: "manualCopyClosed" });
  return (
    <Modal width={480} layer="confirm" title={fixedTexts.copyFailed} label={fixedTexts.copyFailed} onClose={close} closeLabel={t.closeBtn}>
      <div className="flex flex-col gap-3 px-5 py-4">
        <textarea
          ref={area}
          data-testid="manual-copy-text"
          readOnly
          rows={8}
          value={text}
          onFocus={(e) => e.currentTarget.select()}
          className="w-full resize-none rounded-lg border border-line bg-deep px-3 py-2 font-mono text-xs text-fg outline-none focus:border-blue-500"
        />
      </div>
      <div className="flex justify-end border-t border-line px-5 py-3">
        <button type="button" data-testid="manual-copy-close" className={neutralButton} onClick={close}>
          {t.closeBtn}
        </button>
      </div>
    </Modal>
  );
}
