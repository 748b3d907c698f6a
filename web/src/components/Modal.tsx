import { useEffect, useRef, type ReactNode } from "react";
import { X } from "lucide-react";

interface ModalProps {
  width: number;
  title?: ReactNode;
  onClose?: () => void;
  closeLabel?: string;
  layer?: "dialog" | "confirm" | "forced";
  label: string;
  children: ReactNode;
}

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';
const FIELD = 'input:not([disabled]):not([type="checkbox"]), textarea:not([disabled]), select:not([disabled])';

// Open dialogs, oldest first: only the newest takes keys and keeps the focus.
const openDialogs: HTMLElement[] = [];

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

const layers = {
  dialog: "z-dialog bg-black/60",
  confirm: "z-confirm bg-black/60",
  forced: "z-forced-update bg-black/85",
};

// A centred dialog over a dimmed backdrop. It takes the focus (its first
// field, else its first button), keeps Tab inside itself, closes on Escape
// and on a press of the backdrop, and gives the focus back when it goes.
// Without onClose it cannot be dismissed.
export function Modal({ width, title, onClose, closeLabel, layer = "dialog", label, children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const el = box.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(el);
    (el.querySelector<HTMLElement>(FIELD) ?? focusables(el)[0] ?? el).focus();

    const onKey = (e: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== el) return;
      if (e.key === "Escape" && close.current) {
        e.preventDefault();
        e.stopPropagation();
        close.current();
        return;
      }
      if (e.key !== "Tab") return;
      const list = focusables(el);
      if (list.length === 0) {
        e.preventDefault();
        el.focus();
        return;
      }
      const i = list.indexOf(document.activeElement as HTMLElement);
      if (i < 0 || (e.shiftKey && i === 0) || (!e.shiftKey && i === list.length - 1)) {
        e.preventDefault();
        list[e.shiftKey ? list.length - 1 : 0].focus();
      }
    };
    // Focus that leaves the dialog by other means (a click behind it) comes back.
    const onFocusIn = (e: FocusEvent) => {
      if (openDialogs[openDialogs.length - 1] === el && e.target instanceof Node && !el.contains(e.target)) {
        (focusables(el)[0] ?? el).focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      openDialogs.splice(openDialogs.indexOf(el), 1);
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);

  return (
    <div
      className={`fixed inset-0 flex items-center justify-center p-4 ${layers[layer]}`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose?.();
      }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className="flex max-h-full flex-col overflow-hidden rounded-2xl border border-line bg-card text-fg shadow-2xl outline-none"
        style={{ width, maxWidth: "100%" }}
      >
        {/* A dialog without a title draws no title bar; Escape and the backdrop still close it. */}
        {title && (
          <div className="flex shrink-0 items-center justify-between gap-3 border-b border-line px-5 py-3">
            <div className="min-w-0 text-base font-semibold">{title}</div>
            {onClose && (
              <button
                type="button"
                onClick={onClose}
                title={closeLabel}
                aria-label={closeLabel}
                className="rounded-md p-1 text-fg-muted hover:bg-neutral hover:text-fg"
              >
                <X className="h-4 w-4" aria-hidden />
              </button>
            )}
          </div>
        )}
        <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">{children}</div>
      </div>
    </div>
  );
}
