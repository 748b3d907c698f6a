import type { ReactNode } from "react";
import { X } from "lucide-react";

interface ModalProps {
  width: number;
  title?: ReactNode;
  onClose?: () => void;
  closeLabel?: string;
  layer?: "dialog" | "forced";
  label: string;
  children: ReactNode;
}

// A centred dialog over a dimmed backdrop. Without onClose it cannot be dismissed.
export function Modal({ width, title, onClose, closeLabel, layer = "dialog", label, children }: ModalProps) {
  const z = layer === "forced" ? "z-forced-update bg-black/85" : "z-dialog bg-black/60";
  return (
    <div className={`fixed inset-0 flex items-center justify-center p-4 ${z}`}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className="flex max-h-full flex-col overflow-hidden rounded-2xl border border-line bg-card text-fg shadow-2xl"
        style={{ width, maxWidth: "100%" }}
      >
        {(title || onClose) && (
          <div className="flex items-center justify-between gap-3 border-b border-line px-5 py-3">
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
        <div className="min-h-0 overflow-y-auto">{children}</div>
      </div>
    </div>
  );
}
