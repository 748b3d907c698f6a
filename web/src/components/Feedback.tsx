import { X } from "lucide-react";
import { usePageActions, usePageFields, useTexts } from "../state/PageState";

// The error line and the toast, floating at the top centre (error above).
export function Feedback() {
  const { error, toast } = usePageFields((s) => ({ error: s.error, toast: s.toast }));
  const { dispatch } = usePageActions();
  const t = useTexts();
  if (!error && !toast) return null;
  return (
    <div className="pointer-events-none fixed inset-x-0 top-3 z-toast flex flex-col items-center gap-2 px-4">
      {error && (
        <div
          role="alert"
          data-testid="error-banner"
          className="pointer-events-auto flex max-w-xl items-start gap-2 rounded-lg border border-line-rose bg-alert-rose px-3 py-2 text-sm text-on-alert-rose shadow-lg"
        >
          <span className="min-w-0 whitespace-pre-wrap break-words">{error}</span>
          <button type="button" onClick={() => dispatch({ type: "errorCleared" })} aria-label={t.closeBtn} className="shrink-0 opacity-70 hover:opacity-100">
            <X className="h-4 w-4" aria-hidden />
          </button>
        </div>
      )}
      {toast && (
        <div
          role="status"
          data-testid="toast"
          className="pointer-events-auto flex max-w-xl items-center gap-2 rounded-lg border border-line bg-card px-3 py-2 text-sm text-fg shadow-lg"
        >
          <span className="h-2 w-2 shrink-0 rounded-full bg-emerald-400" aria-hidden />
          <span className="min-w-0 break-words">{toast}</span>
          <button type="button" onClick={() => dispatch({ type: "toastClosed" })} aria-label={t.closeBtn} className="shrink-0 text-fg-muted hover:text-fg">
            <X className="h-4 w-4" aria-hidden />
          </button>
        </div>
      )}
    </div>
  );
}
