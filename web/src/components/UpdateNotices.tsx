import { Download, X } from "lucide-react";
import { usePage, usePageActions, useTexts } from "../state/PageState";
import { bannerShown, updateNotices } from "../state/update";
import { Modal } from "./Modal";

// Floating notice of an optional update, bottom right.
export function UpdateBanner() {
  const update = usePage((s) => s.update);
  const { dispatch, downloadUpdate } = usePageActions();
  const t = useTexts();
  const { info: updateInfo, bannerDismissed, downloading: downloadingUpdate } = update;
  if (!updateInfo || !bannerShown(updateInfo, bannerDismissed)) return null;
  const latest = updateInfo.latest_version;
  return (
    <div
      data-testid="update-banner"
      className="fixed bottom-16 right-4 z-update-banner flex w-[280px] flex-col gap-2 rounded-xl border border-blue-500/40 bg-card p-3 text-sm text-fg shadow-2xl"
    >
      <div className="flex items-center gap-2">
        <Download className="h-4 w-4 shrink-0 text-accent-blue" aria-hidden />
        <span className="min-w-0 flex-1 font-medium">{t.newVersionBadge(latest)}</span>
        <button
          type="button"
          data-testid="update-banner-close"
          onClick={() => dispatch({ type: "bannerDismissed" })}
          title={t.closeBtn}
          aria-label={t.closeBtn}
          className="rounded p-0.5 text-fg-muted hover:bg-neutral hover:text-fg"
        >
          <X className="h-4 w-4" aria-hidden />
        </button>
      </div>
      {updateInfo.release_notes && (
        <p className="max-h-28 overflow-y-auto whitespace-pre-wrap break-words text-xs text-fg-secondary">
          {updateInfo.release_notes}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <button
          type="button"
          onClick={() =>
            dispatch({ type: "settingsOpened", tab: "about", aboutMessage: { kind: "found", text: t.updateFound(latest) } })
          }
          className="rounded-lg bg-neutral px-3 py-1.5 text-xs text-fg hover:bg-neutral-hover"
        >
          {t.updateDetailsBtn}
        </button>
        <button
          type="button"
          data-testid="update-banner-upgrade"
          disabled={downloadingUpdate}
          onClick={() => void downloadUpdate()}
          className="flex items-center gap-1.5 rounded-lg bg-blue-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-blue-700 disabled:opacity-50"
        >
          <Download className="h-3.5 w-3.5" aria-hidden />
          {downloadingUpdate ? t.downloadingBtn : t.upgradeNowBtn}
        </button>
      </div>
    </div>
  );
}

// Blocks the page while the running version is no longer supported.
export function ForcedUpdateDialog() {
  const update = usePage((s) => s.update);
  const { downloadUpdate } = usePageActions();
  const t = useTexts();
  const { info: updateInfo, downloading: downloadingUpdate } = update;
  if (!updateInfo || !updateNotices(updateInfo).forced) return null;
  return (
    <Modal width={450} layer="forced" label={t.forceUpdateTitle}>
      <div data-testid="forced-update" className="flex flex-col items-center gap-3 px-6 py-6 text-center">
        <div className="flex h-12 w-12 items-center justify-center rounded-full bg-tint-blue">
          <Download className="h-6 w-6 text-accent-blue" aria-hidden />
        </div>
        <h2 className="text-lg font-semibold">{t.forceUpdateTitle}</h2>
        <p className="text-xs text-fg-muted">
          {t.forceUpdateMeta(updateInfo.current_version, updateInfo.min_supported_version, updateInfo.latest_version)}
        </p>
        <p className="max-h-40 w-full overflow-y-auto whitespace-pre-wrap break-words text-left text-sm text-fg-secondary">
          {updateInfo.release_notes || t.forceUpdateDefaultNote}
        </p>
        <button
          type="button"
          data-testid="forced-update-download"
          disabled={downloadingUpdate}
          onClick={() => void downloadUpdate()}
          className="mt-1 flex items-center gap-2 rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700 disabled:opacity-50"
        >
          <Download className="h-4 w-4" aria-hidden />
          {downloadingUpdate ? t.forceUpdateDownloading : t.forceUpdateDownloadBtn(updateInfo.latest_version)}
        </button>
      </div>
    </Modal>
  );
}
