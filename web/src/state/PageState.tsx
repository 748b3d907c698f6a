// The page's state lives in one store (store.ts) held by the top-level page
// component. Components read it through `usePage(selector)`, which
// re-renders them only when what they select changes, and reach the actions
// (dispatch and the operations built on it) through a context that never
// changes, so components that only act do not re-render at all.

import { createContext, useContext, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { texts, type Texts } from "../i18n/texts";
import { makeAnonymousName } from "./identity";
import { createOperations, DRAWER_CLOSE_MS, type Operations } from "./operations";
import { readGuideHidden, readLocale, readThemeMode, storeThemeMode } from "./storage";
import { createPageStore, initialPageState, type PageState, type PageStore } from "./store";
import { followSystemTheme } from "./theme";
import type { RoomView } from "./types";

export { APP_VERSION, errorText } from "./operations";
export type { SettingsTab } from "./store";

const StoreContext = createContext<PageStore | null>(null);
const ActionsContext = createContext<Operations | null>(null);

function bootStore(): PageStore {
  return createPageStore(
    initialPageState({
      lang: readLocale(),
      themeMode: readThemeMode(),
      guideEnabled: !readGuideHidden(),
      anonName: makeAnonymousName(),
      now: Math.floor(Date.now() / 1000),
    }),
  );
}

export function PageProvider({ children }: { children: ReactNode }) {
  const [store] = useState(bootStore);
  const [ops] = useState(() => createOperations(store));
  useEffect(() => ops.start(), [ops]);
  return (
    <StoreContext.Provider value={store}>
      <ActionsContext.Provider value={ops}>
        <PageEffects store={store} ops={ops} />
        {children}
      </ActionsContext.Provider>
    </StoreContext.Provider>
  );
}

// The effects that follow parts of the state, apart from the provider so that
// the whole tree does not re-render with them.
function PageEffects({ store, ops }: { store: PageStore; ops: Operations }) {
  const themeMode = usePage((s) => s.themeMode);
  const closeToken = usePage((s) => s.drawer.closeToken);
  const activeRoomId = usePage((s) => s.activeRoomId);

  // Apply and store the mode, and follow the system while it is "system".
  useEffect(() => {
    storeThemeMode(themeMode);
    return followSystemTheme(themeMode);
  }, [themeMode]);

  // The drawer closes a moment after the last pending agent joined, unless
  // something changed its state meanwhile.
  useEffect(() => {
    if (closeToken === null) return;
    const timer = window.setTimeout(() => store.dispatch({ type: "drawerAutoClosed", token: closeToken }), DRAWER_CLOSE_MS);
    return () => window.clearTimeout(timer);
  }, [store, closeToken]);

  // Clock and status refresh run only for the active room.
  useEffect(() => ops.followActiveRoom(activeRoomId), [ops, activeRoomId]);
  return null;
}

function usePageStore(): PageStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error("page state used outside PageProvider");
  return store;
}

// Values with the same fields (compared with Object.is) count as unchanged.
export function shallowEqual<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// What `select` picks from the page state; the component re-renders only when
// that changes (by `equal`, Object.is unless told otherwise). `select` may be
// a new function on every render.
export function usePage<T>(select: (s: PageState) => T, equal: (a: T, b: T) => boolean = Object.is): T {
  const store = usePageStore();
  const last = useRef<{ state: PageState; select: (s: PageState) => T; value: T } | null>(null);
  const snapshot = () => {
    const state = store.getState();
    const prev = last.current;
    if (prev && prev.state === state && prev.select === select) return prev.value;
    const picked = select(state);
    const value = prev && equal(prev.value, picked) ? prev.value : picked;
    last.current = { state, select, value };
    return value;
  };
  return useSyncExternalStore(store.subscribe, snapshot, snapshot);
}

// Several fields at once: `usePageFields((s) => ({ a: s.a, b: s.b }))`.
export function usePageFields<T extends object>(select: (s: PageState) => T): T {
  return usePage(select, shallowEqual);
}

// The whole state: re-renders on every change. For tests and probes.
export function usePageState(): PageState {
  return usePage((s) => s);
}

export function usePageActions(): Operations {
  const ops = useContext(ActionsContext);
  if (!ops) throw new Error("usePageActions outside PageProvider");
  return ops;
}

// The text table of the current language.
export function useTexts(): Texts {
  return texts[usePage((s) => s.lang)];
}

// The room shown, if any.
export function useActiveView(): RoomView | undefined {
  return usePage((s) => (s.activeRoomId === null ? undefined : s.rooms.get(s.activeRoomId)));
}
