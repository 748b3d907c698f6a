import type { ReactNode } from "react";

// Shared looks of form controls and buttons.
export const inputClass =
  "w-full rounded-lg border border-line bg-deep px-3 py-2 text-sm text-fg outline-none placeholder:text-fg-muted focus:border-blue-500";
export const primaryButton =
  "rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700 disabled:cursor-not-allowed disabled:opacity-50";
export const neutralButton =
  "rounded-lg bg-neutral px-4 py-2 text-sm text-fg hover:bg-neutral-hover disabled:cursor-not-allowed disabled:opacity-50";
export const dangerButton =
  "rounded-lg bg-rose-600 px-4 py-2 text-sm font-medium text-white hover:bg-rose-700 disabled:cursor-not-allowed disabled:opacity-50";
export const iconButton =
  "rounded-md p-1 text-fg-muted hover:bg-neutral hover:text-fg disabled:cursor-not-allowed disabled:opacity-40";

export function Field({ label, extra, children }: { label: ReactNode; extra?: ReactNode; children: ReactNode }) {
  return (
    <label className="flex min-w-0 flex-col gap-1 text-xs text-fg-muted">
      <span className="flex items-center justify-between gap-2">
        <span>{label}</span>
        {extra}
      </span>
      {children}
    </label>
  );
}

export function CheckRow({
  checked,
  onChange,
  disabled,
  testId,
  children,
}: {
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  testId?: string;
  children: ReactNode;
}) {
  return (
    <label className="flex cursor-pointer items-start gap-2.5 text-sm text-fg-secondary">
      <input
        type="checkbox"
        data-testid={testId}
        className="mt-0.5 h-4 w-4 shrink-0 accent-blue-600"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="min-w-0">{children}</span>
    </label>
  );
}
