import { ArrowRight, LogIn, Plus } from "lucide-react";
import { AccountChip } from "../components/AccountChip";
import { fixedTexts, inlineTexts } from "../i18n/texts";
import { APP_VERSION, usePageActions, usePageFields, useTexts } from "../state/PageState";
import { openRooms } from "../state/roomEvents";
import { bannerShown } from "../state/update";

// Shown while no room is active.
export function HomeScreen() {
  // The open rooms only as far as the way back shows them.
  const { lang, openCount, firstId, firstTopic, banner } = usePageFields((s) => {
    const open = openRooms(s.rooms);
    return {
      lang: s.lang,
      openCount: open.length,
      firstId: open[0]?.roomId,
      firstTopic: open[0]?.status.topic,
      banner: bannerShown(s.update.info, s.update.bannerDismissed),
    };
  });
  // In a narrow window the update banner would cover the buttons: the
  // content then centres in the space left of it.
  const clearBanner = banner ? "max-[1100px]:pr-[300px]" : "";
  const { dispatch, setActiveRoom } = usePageActions();
  const t = useTexts();

  return (
    <main data-testid="home" className={`relative flex h-full w-full items-center justify-center overflow-y-auto bg-page text-fg ${clearBanner}`}>
      <div className="flex w-full max-w-[490px] flex-col items-center gap-5 px-6 py-10 text-center">
        <div className="flex items-center gap-3">
          <img src="/logo.svg" alt="" className="h-14 w-14 rounded-xl" />
          <h1 className="text-4xl font-bold tracking-tight">{fixedTexts.productName}</h1>
        </div>
        <div className="flex flex-col gap-1">
          <p className="text-xl font-semibold">{t.appHeadline}</p>
          <p className="text-xl font-semibold text-accent-green">{t.appSubheadline}</p>
        </div>
        <p className="text-sm leading-relaxed text-fg-muted">{t.appSubtitle}</p>
        <div className="grid w-full grid-cols-2 gap-3">
          <button
            type="button"
            data-testid="home-create"
            onClick={() => dispatch({ type: "createOpened" })}
            className="flex flex-col items-center gap-2 rounded-2xl bg-blue-600 px-4 py-5 text-white shadow-lg hover:bg-blue-700"
          >
            <Plus className="h-6 w-6" aria-hidden />
            <span className="text-base font-semibold">{t.createMeetingBtn}</span>
          </button>
          <button
            type="button"
            data-testid="home-join"
            onClick={() => dispatch({ type: "joinOpened" })}
            className="flex flex-col items-center gap-2 rounded-2xl border border-line bg-raised px-4 py-5 text-fg hover:bg-neutral"
          >
            <LogIn className="h-6 w-6" aria-hidden />
            <span className="text-base font-semibold">{t.joinMeetingBtn}</span>
            <span className="text-xs text-fg-muted">{t.joinMeetingHint}</span>
          </button>
        </div>
        {firstId !== undefined && (
          <button
            type="button"
            data-testid="home-return"
            onClick={() => setActiveRoom(firstId)}
            className="flex max-w-full items-center gap-2 rounded-full border border-emerald-500/40 bg-tint-green px-4 py-2 text-sm text-accent-green hover:brightness-110"
          >
            <span className="truncate">
              {inlineTexts[lang].returnToRooms(openCount, firstTopic ?? "")}
            </span>
            <ArrowRight className="h-4 w-4 shrink-0" aria-hidden />
          </button>
        )}
      </div>
      <div data-testid="version-tag" className="absolute bottom-3 left-4 font-mono text-xs text-fg-muted">
        v{APP_VERSION}
      </div>
      <div className="absolute bottom-3 right-4">
        <AccountChip />
      </div>
    </main>
  );
}
