import type { ReactNode } from "react";
import { Check, Copy, Download, ExternalLink, Monitor, Moon, Star, Sun } from "lucide-react";
import { fixedTexts, inlineTexts } from "../i18n/texts";
import { APP_VERSION, usePage, usePageActions, usePageFields, useTexts, type SettingsTab } from "../state/PageState";
import { CORE_PROJECT_URL, DESKTOP_PROJECT_URL, FEEDBACK_URL, SITE_HOST, SITE_URL } from "../state/links";
import type { ThemeMode } from "../state/storage";
import { aboutMessageTone, updateNotices } from "../state/update";
import { Modal } from "./Modal";

function choiceClass(selected: boolean): string {
  return (
    "flex flex-1 items-center justify-center gap-1.5 rounded-lg border px-3 py-2 text-sm " +
    (selected
      ? "border-blue-500 bg-tint-blue text-accent-blue"
      : "border-line bg-raised text-fg-secondary hover:bg-neutral")
  );
}

function Section({ title, children }: { title: ReactNode; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h3 className="text-xs font-semibold uppercase tracking-wide text-fg-muted">{title}</h3>
      {children}
    </section>
  );
}

export function SettingsDialog() {
  const { lang, settings } = usePageFields((s) => ({ lang: s.lang, settings: s.settings }));
  const { dispatch } = usePageActions();
  const t = useTexts();
  const settingsTab = settings.tab;
  if (!settings.open) return null;

  const tabs: [SettingsTab, string][] = [
    ["general", t.tabGeneral],
    ["mcp", t.tabMcp],
    ["feedback", t.tabFeedback],
    ["about", t.tabAbout],
  ];
  const close = () => dispatch({ type: "settingsClosed" });

  return (
    <Modal width={540} title={t.settingsModalTitle} label={t.settingsModalTitle} onClose={close} closeLabel={t.closeBtn}>
      <div className="flex min-h-0 flex-col">
        <div role="tablist" className="grid shrink-0 grid-cols-4 gap-1 border-b border-line px-5 py-2">
          {tabs.map(([id, label]) => (
            <button
              key={id}
              type="button"
              role="tab"
              data-testid={`tab-${id}`}
              aria-selected={settingsTab === id}
              onClick={() => dispatch({ type: "settingsTabSelected", tab: id })}
              className={
                "rounded-md px-2 py-1.5 text-sm " +
                (settingsTab === id ? "bg-tint-blue font-medium text-accent-blue" : "text-fg-muted hover:bg-neutral")
              }
            >
              {label}
            </button>
          ))}
        </div>
        {/* One height for every tab, so the dialog and its tab row stay still. */}
        <div
          className="flex h-[440px] max-h-[calc(100vh-12rem)] flex-col gap-5 overflow-y-auto px-5 py-4"
          data-testid={`settings-${settingsTab}`}
          lang={lang}
        >
          {settingsTab === "general" && <GeneralTab />}
          {settingsTab === "mcp" && <McpTab />}
          {settingsTab === "feedback" && <FeedbackTab />}
          {settingsTab === "about" && <AboutTab />}
        </div>
        <div className="flex justify-end border-t border-line px-5 py-3">
          <button type="button" onClick={close} className="rounded-lg bg-neutral px-4 py-1.5 text-sm text-fg hover:bg-neutral-hover">
            {t.closeBtn}
          </button>
        </div>
      </div>
    </Modal>
  );
}

function GeneralTab() {
  const { lang, themeMode, identity, savingName, relayPref, guideEnabled } = usePageFields((s) => ({
    lang: s.lang,
    themeMode: s.themeMode,
    identity: s.identity,
    savingName: s.savingName,
    relayPref: s.relayPref,
    guideEnabled: s.guide.enabled,
  }));
  const { dispatch, setLang, setThemeMode, setGuideEnabled, saveDisplayName } = usePageActions();
  const t = useTexts();
  const inline = inlineTexts[lang];
  const themes: [ThemeMode, string, ReactNode][] = [
    ["system", t.themeSystem, <Monitor key="m" className="h-4 w-4" aria-hidden />],
    ["dark", t.themeDark, <Moon key="d" className="h-4 w-4" aria-hidden />],
    ["light", t.themeLight, <Sun key="l" className="h-4 w-4" aria-hidden />],
  ];
  return (
    <>
      <Section title={t.languageSectionTitle}>
        <div className="flex gap-2">
          <button type="button" data-testid="lang-zh" aria-pressed={lang === "zh"} className={choiceClass(lang === "zh")} onClick={() => setLang("zh")}>
            {fixedTexts.langZhLabel}
          </button>
          <button type="button" data-testid="lang-en" aria-pressed={lang === "en"} className={choiceClass(lang === "en")} onClick={() => setLang("en")}>
            {fixedTexts.langEnLabel}
          </button>
        </div>
      </Section>
      <Section title={t.themeSectionTitle}>
        <div className="flex gap-2">
          {themes.map(([mode, label, icon]) => (
            <button
              key={mode}
              type="button"
              data-testid={`theme-${mode}`}
              aria-pressed={themeMode === mode}
              className={choiceClass(themeMode === mode)}
              onClick={() => setThemeMode(mode)}
            >
              {icon}
              {label}
            </button>
          ))}
        </div>
      </Section>
      <Section title={t.displayNameSectionTitle}>
        <p className="text-xs text-fg-muted">{identity.session ? t.displayNameLoggedInDesc : t.displayNameAnonDesc}</p>
        <div className="flex gap-2">
          <input
            data-testid="settings-name"
            value={identity.settingsName}
            placeholder={fixedTexts.nicknamePlaceholder}
            onChange={(e) => dispatch({ type: "settingsNameChanged", name: e.target.value })}
            className="min-w-0 flex-1 rounded-lg border border-line bg-deep px-3 py-2 text-sm text-fg outline-none placeholder:text-fg-muted focus:border-blue-500"
          />
          <button
            type="button"
            data-testid="save-name"
            disabled={savingName || identity.settingsName.trim() === ""}
            onClick={() => void saveDisplayName(identity.settingsName)}
            className="rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700 disabled:cursor-not-allowed disabled:opacity-50"
          >
            {savingName ? t.savingBtn : t.saveNameBtn}
          </button>
        </div>
      </Section>
      <label className="flex cursor-pointer items-start gap-3 rounded-lg border border-line bg-raised p-3">
        <input
          type="checkbox"
          data-testid="relay-pref"
          className="mt-0.5"
          checked={relayPref}
          onChange={(e) => dispatch({ type: "relayPrefChanged", on: e.target.checked })}
        />
        <span className="flex flex-col gap-0.5">
          <span className="text-sm text-fg">{t.defaultRelayPrefTitle}</span>
          <span className="text-xs text-fg-muted">{t.defaultRelayPrefDesc}</span>
        </span>
      </label>
      <label className="flex cursor-pointer items-start gap-3 rounded-lg border border-line bg-raised p-3">
        <input
          type="checkbox"
          data-testid="guide-switch"
          className="mt-0.5"
          checked={guideEnabled}
          onChange={(e) => setGuideEnabled(e.target.checked)}
        />
        <span className="flex flex-col gap-0.5">
          <span className="text-sm text-fg">{inline.guideSwitchTitle}</span>
          <span className="text-xs text-fg-muted">{inline.guideSwitchDesc}</span>
        </span>
      </label>
    </>
  );
}

function McpTab() {
  const config = usePage((s) => s.localAgents.mcp_config_json);
  const copied = usePage((s) => s.copiedKey === "mcp-json");
  const { copy } = usePageActions();
  const t = useTexts();
  return (
    <>
      <p className="text-sm text-fg-secondary">{t.mcpIntroDesc}</p>
      <pre data-testid="mcp-config" className="max-h-64 overflow-auto whitespace-pre rounded-lg border border-line bg-deep p-3 font-mono text-xs text-fg">
        {config}
      </pre>
      <div>
        <button
          type="button"
          data-testid="copy-mcp"
          onClick={() => void copy("mcp-json", config)}
          className="flex items-center gap-1.5 rounded-lg bg-neutral px-3 py-1.5 text-sm text-fg hover:bg-neutral-hover"
        >
          {copied ? <Check className="h-4 w-4 text-accent-green" aria-hidden /> : <Copy className="h-4 w-4" aria-hidden />}
          {copied ? t.copiedMcpJsonBtn : t.copyMcpJsonBtn}
        </button>
      </div>
    </>
  );
}

function FeedbackTab() {
  const { openExternal: open } = usePageActions();
  const t = useTexts();
  const btn = "flex items-center gap-1.5 rounded-lg bg-neutral px-3 py-1.5 text-sm text-fg hover:bg-neutral-hover";
  return (
    <>
      <div className="flex flex-col gap-2 rounded-xl border border-line bg-raised p-4">
        <h3 className="font-medium">{t.feedbackTitle}</h3>
        <p className="text-sm text-fg-muted">{t.feedbackDesc}</p>
        <div>
          <button type="button" data-testid="open-feedback" className={btn} onClick={() => open(FEEDBACK_URL)}>
            <ExternalLink className="h-4 w-4" aria-hidden />
            {t.openFeedbackBtn}
          </button>
        </div>
      </div>
      <div className="flex flex-col gap-2 rounded-xl border border-line bg-raised p-4">
        <h3 className="flex items-center gap-2 font-medium">
          <Star className="h-4 w-4 text-accent-amber" aria-hidden />
          {t.starTitle}
        </h3>
        <p className="text-sm text-fg-muted">{t.starDesc}</p>
        <div className="flex flex-wrap gap-2">
          <button type="button" data-testid="open-desktop-project" className={btn} onClick={() => open(DESKTOP_PROJECT_URL)}>
            {t.starDesktopBtn}
          </button>
          <button type="button" data-testid="open-core-project" className={btn} onClick={() => open(CORE_PROJECT_URL)}>
            {t.viewOpenSourceBtn}
          </button>
        </div>
      </div>
    </>
  );
}

function AboutTab() {
  const { update, copiedKey } = usePageFields((s) => ({ update: s.update, copiedKey: s.copiedKey }));
  const { copy, checkUpdate, downloadUpdate } = usePageActions();
  const t = useTexts();
  const { info: updateInfo, aboutMessage, checking: checkingUpdate, downloading: downloadingUpdate } = update;
  const available = updateNotices(updateInfo).available;
  const tone = aboutMessage ? aboutMessageTone(aboutMessage.kind) : "neutral";
  const toneClass =
    tone === "success"
      ? "border-emerald-500/40 bg-tint-green text-accent-green"
      : tone === "info"
        ? "border-blue-500/40 bg-tint-blue text-accent-blue"
        : "border-line bg-raised text-fg-secondary";
  const rowBtn = "rounded-md bg-neutral px-2 py-1 font-mono text-xs text-fg hover:bg-neutral-hover";
  return (
    <>
      <div className="flex items-center gap-3">
        <img src="/logo.svg" alt="" className="h-12 w-12 rounded-xl" />
        <div>
          <div className="text-lg font-semibold">
            {fixedTexts.productName} <span className="text-sm font-normal text-fg-muted">v{APP_VERSION}</span>
          </div>
          <div className="text-sm text-fg-muted">{t.aboutTagline}</div>
        </div>
      </div>
      <div>
        {available && updateInfo ? (
          <button
            type="button"
            data-testid="about-upgrade"
            disabled={downloadingUpdate}
            onClick={() => void downloadUpdate()}
            className="flex items-center gap-1.5 rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700 disabled:opacity-50"
          >
            <Download className="h-4 w-4" aria-hidden />
            {downloadingUpdate ? t.downloadingBtn : `${t.upgradeNowBtn} v${updateInfo.latest_version}`}
          </button>
        ) : (
          <button
            type="button"
            data-testid="check-update"
            disabled={checkingUpdate}
            onClick={() => void checkUpdate(true)}
            className="rounded-lg bg-neutral px-4 py-2 text-sm text-fg hover:bg-neutral-hover disabled:opacity-50"
          >
            {checkingUpdate ? t.checkingUpdateBtn : t.checkUpdateBtn}
          </button>
        )}
      </div>
      {aboutMessage && (
        <div data-testid="about-message" data-tone={tone} className={`rounded-lg border px-3 py-2 text-sm ${toneClass}`}>
          <div className="whitespace-pre-wrap break-words">{aboutMessage.text}</div>
          {available && updateInfo?.release_notes && (
            <div data-testid="about-notes" className="mt-2 whitespace-pre-wrap break-words text-xs text-fg-secondary">
              {updateInfo.release_notes}
            </div>
          )}
        </div>
      )}
      <dl className="flex flex-col gap-2 text-sm">
        <div className="flex items-center justify-between gap-3">
          <dt className="text-fg-muted">{t.officialSiteLabel}</dt>
          <dd>
            <button type="button" data-testid="copy-site" className={rowBtn} onClick={() => void copy("about-site", SITE_URL)}>
              {copiedKey === "about-site" ? t.copiedLink : SITE_HOST}
            </button>
          </dd>
        </div>
        <div className="flex items-center justify-between gap-3">
          <dt className="text-fg-muted">{t.openSourceCoreLabel}</dt>
          <dd>
            <button type="button" data-testid="copy-core" className={rowBtn} onClick={() => void copy("about-gh", CORE_PROJECT_URL)}>
              {copiedKey === "about-gh" ? t.copiedLink : CORE_PROJECT_URL}
            </button>
          </dd>
        </div>
        <div className="flex items-center justify-between gap-3">
          <dt className="text-fg-muted">{t.securityBoundaryLabel}</dt>
          <dd className="text-right text-fg-secondary">{t.securityBoundaryVal}</dd>
        </div>
      </dl>
    </>
  );
}
