import { Composer } from "../room/Composer";
import { PullDrawer } from "../room/PullDrawer";
import { RoomHeader } from "../room/RoomHeader";
import { RoomPanel } from "../room/RoomPanel";
import { Sidebar } from "../room/Sidebar";
import { Timeline } from "../room/Timeline";
import { usePage, useTexts } from "../state/PageState";
import type { RoomView } from "../state/types";

// The active room in three columns: sidebar, main column, room panel.
export function RoomScreen({ view }: { view: RoomView }) {
  const t = useTexts();
  const lang = usePage((s) => s.lang);
  return (
    <div data-testid="room" className="flex h-full w-full overflow-hidden bg-page text-fg">
      <Sidebar />
      <main className="@container flex min-w-0 flex-1 flex-col">
        <RoomHeader view={view} />
        {/* Keyed by room: a room switch starts with that room's own scroll state. */}
        <Timeline key={view.roomId} view={view} t={t} lang={lang} />
        <PullDrawer />
        <Composer view={view} t={t} lang={lang} />
      </main>
      <RoomPanel view={view} />
    </div>
  );
}
