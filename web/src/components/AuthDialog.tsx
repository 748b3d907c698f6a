import { useState } from "react";
import { fixedTexts } from "../i18n/texts";
import { usePage, usePageActions, useTexts } from "../state/PageState";
import { Modal } from "./Modal";

const inputClass =
  "w-full rounded-lg border border-line bg-deep px-3 py-2 text-sm text-fg outline-none placeholder:text-fg-muted focus:border-blue-500";

// Sign-in and registration. The component stays mounted so the fields keep
// their values between openings.
export function AuthDialog() {
  const auth = usePage((s) => s.auth);
  const { dispatch, submitAuth } = usePageActions();
  const t = useTexts();
  const { mode: authMode, error: authError, submitting } = auth;
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [nickname, setNickname] = useState("");

  if (!auth.open) return null;

  const canSubmit = !submitting && email.trim() !== "" && password.length >= 6;

  const submit = async () => {
    if (!canSubmit) return;
    if (await submitAuth(authMode, email, password, nickname)) setPassword("");
  };

  const title = authMode === "login" ? t.authLoginTitle : t.authRegisterTitle;
  return (
    <Modal width={410} title={title} label={title} onClose={() => dispatch({ type: "authClosed" })} closeLabel={t.closeBtn}>
      {/* Not a form: only Enter in the password field submits. */}
      <div className="flex flex-col gap-3 px-5 py-4">
        {authError && (
          <div data-testid="auth-error" className="whitespace-pre-wrap break-words rounded-lg border border-line-rose bg-tint-rose px-3 py-2 text-sm text-accent-rose">
            {authError}
          </div>
        )}
        {authMode === "register" && (
          <label className="flex flex-col gap-1 text-xs text-fg-muted">
            {t.nicknameLabel}
            <input className={inputClass} value={nickname} placeholder={fixedTexts.nicknamePlaceholder} onChange={(e) => setNickname(e.target.value)} />
          </label>
        )}
        <label className="flex flex-col gap-1 text-xs text-fg-muted">
          {t.emailLabel}
          <input
            type="email"
            className={inputClass}
            value={email}
            placeholder={fixedTexts.emailPlaceholder}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label className="flex flex-col gap-1 text-xs text-fg-muted">
          {t.passwordLabel}
          <input
            type="password"
            className={inputClass}
            value={password}
            placeholder={fixedTexts.passwordPlaceholder}
            onChange={(e) => setPassword(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void submit();
              }
            }}
          />
        </label>
        <div className="mt-1 flex items-center justify-between gap-3">
          <button type="button" onClick={() => dispatch({ type: "authModeToggled" })} className="text-xs text-accent-blue hover:underline">
            {authMode === "login" ? t.authTabRegister : t.authTabLogin}
          </button>
          <button
            type="button"
            data-testid="auth-submit"
            disabled={!canSubmit}
            onClick={() => void submit()}
            className="rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700 disabled:cursor-not-allowed disabled:opacity-50"
          >
            {submitting ? t.authSubmittingBtn : authMode === "login" ? t.authLoginSubmit : t.authRegisterSubmit}
          </button>
        </div>
      </div>
    </Modal>
  );
}
