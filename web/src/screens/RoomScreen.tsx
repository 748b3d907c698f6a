import { House } from "lucide-react";
import { AccountChip } from "../components/AccountChip";
import { usePageActions, useTexts } from "../state/PageState";
import type { RoomView } from "../state/types";

// The active room. The sidebar, timeline, composer and room panel take their
// place here; until then the room shows its topic and its lines as text.
export function RoomScreen({ view }: { view: RoomView }) {
  const t = useTexts();
  const { setActiveRoom } = usePageActions();
  return (
    <main data-testid="room" className="flex h-full flex-col bg-page text-fg">
      <header className="flex items-center gap-3 border-b border-line bg-panel/80 px-4 py-2">
        <button
          type="button"
          onClick={() => setActiveRoom(null)}
          title={t.backHome}
          aria-label={t.backHome}
          className="rounded-md p-1.5 text-fg-muted hover:bg-neutral hover:text-fg"
        >
          <House className="h-4 w-4" aria-hidden />
        </button>
        <h2 className="min-w-0 truncate font-semibold">{view.status.topic}</h2>
      </header>
      <ol className="min-h-0 flex-1 overflow-y-auto px-4 py-3 text-sm">
        {view.items.map((item) => (
          <li key={item.id} className="whitespace-pre-wrap break-words py-1 text-fg-secondary">
            {item.content}
          </li>
        ))}
      </ol>
      <footer className="flex justify-end border-t border-line bg-panel px-4 py-2">
        <AccountChip />
      </footer>
    </main>
  );
}
