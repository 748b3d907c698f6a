import { LogOut, Settings } from "lucide-react";
import { usePageActions, usePageFields, useTexts } from "../state/PageState";
import { currentName } from "../state/identity";
import { updateNotices } from "../state/update";

// Identity, update pill and settings button; shown on the home screen and in the room panel.
export function AccountChip() {
  const { identity, updateInfo } = usePageFields((s) => ({ identity: s.identity, updateInfo: s.update.info }));
  const { dispatch, signOut } = usePageActions();
  const t = useTexts();
  const notices = updateNotices(updateInfo);
  const latest = updateInfo?.latest_version ?? "";
  const session = identity.session;

  const found = { kind: "found" as const, text: t.updateFound(latest) };
  const openGeneral = (name: string) => dispatch({ type: "settingsOpened", tab: "general", settingsName: name });
  const onSettings = () =>
    dispatch(
      notices.available
        ? { type: "settingsOpened", tab: "about", aboutMessage: found, settingsName: currentName(identity) }
        : { type: "settingsOpened", settingsName: currentName(identity) },
    );
  const onPill = () => dispatch({ type: "updatePillPressed", aboutMessage: found });

  return (
    <div data-testid="account-chip" className="flex flex-wrap items-center justify-end gap-2">
      <div className="flex min-w-0 items-center gap-1.5 rounded-full border border-line bg-raised py-1 pl-2.5 pr-1 text-xs">
        {session ? (
          <>
            <span className="h-2 w-2 shrink-0 rounded-full bg-emerald-400" aria-hidden />
            <button
              type="button"
              data-testid="identity-name"
              onClick={() => openGeneral(session.user.display_name ?? "")}
              title={t.renameAccountTooltip}
              className="truncate text-left text-fg hover:text-accent-blue"
              style={{ maxWidth: 160 }}
            >
              {session.user.display_name ?? ""}
            </button>
            <button
              type="button"
              data-testid="logout-btn"
              onClick={() => void signOut()}
              title={t.logoutTitle}
              aria-label={t.logoutTitle}
              className="rounded-full p-1 text-fg-muted hover:bg-neutral hover:text-fg"
            >
              <LogOut className="h-3.5 w-3.5" aria-hidden />
            </button>
          </>
        ) : (
          <>
            <span className="h-2 w-2 shrink-0 rounded-full bg-amber-400" aria-hidden />
            <button
              type="button"
              data-testid="identity-name"
              onClick={() => openGeneral(identity.anonName)}
              title={t.anonTooltip}
              className="truncate text-left font-mono text-fg hover:text-accent-blue"
              style={{ maxWidth: 160 }}
            >
              {identity.anonName}
            </button>
            <button
              type="button"
              data-testid="login-btn"
              onClick={() => dispatch({ type: "authOpened" })}
              className="shrink-0 whitespace-nowrap rounded-full bg-blue-600 px-2 py-0.5 text-[11px] font-medium text-white hover:bg-blue-700"
            >
              {t.loginBtn}
            </button>
          </>
        )}
      </div>

      {notices.softNotice && (
        <button
          type="button"
          data-testid="update-pill"
          onClick={onPill}
          title={t.updateCornerTooltip(latest)}
          className="flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-full border border-blue-500/40 bg-tint-blue px-2.5 py-1 text-xs text-accent-blue hover:brightness-110"
        >
          <span className="h-2 w-2 animate-pulse rounded-full bg-blue-500" aria-hidden />
          {t.updateCornerShort(latest)}
        </button>
      )}

      <button
        type="button"
        data-testid="settings-btn"
        onClick={onSettings}
        title={notices.available ? t.updateCornerTooltip(latest) : t.settingsTitle}
        aria-label={t.settingsTitle}
        className="relative flex h-8 w-8 items-center justify-center rounded-lg border border-line bg-raised text-fg-muted hover:bg-neutral hover:text-fg"
      >
        <Settings className="h-4 w-4" aria-hidden />
        {notices.available && (
          <span
            data-testid="settings-dot"
            className="absolute -right-0.5 -top-0.5 h-2.5 w-2.5 animate-pulse rounded-full bg-blue-500"
            aria-hidden
          />
        )}
      </button>
    </div>
  );
}
