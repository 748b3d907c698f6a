// The page's state lives in one store (store.ts) held by the top-level page
// component. Screens read the state from one context and reach the actions
// (dispatch and the operations built on it) through another, which never
// changes, so components that only act do not re-render on every change.

import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { texts, type Texts } from "../i18n/texts";
import { makeAnonymousName } from "./identity";
import { createOperations, DRAWER_CLOSE_MS, type Operations } from "./operations";
import { readGuideHidden, readLocale, readThemeMode, storeThemeMode } from "./storage";
import { createPageStore, initialPageState, type PageState, type PageStore } from "./store";
import { followSystemTheme } from "./theme";

export { APP_VERSION, errorText } from "./operations";
export type { SettingsTab } from "./store";

const StateContext = createContext<PageState | null>(null);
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
  const state = useSyncExternalStore(store.subscribe, store.getState);

  useEffect(() => ops.start(), [ops]);

  // Apply and store the mode, and follow the system while it is "system".
  useEffect(() => {
    storeThemeMode(state.themeMode);
    return followSystemTheme(state.themeMode);
  }, [state.themeMode]);

  // The drawer closes a moment after the last pending agent joined, unless
  // something changed its state meanwhile.
  const closeToken = state.drawer.closeToken;
  useEffect(() => {
    if (closeToken === null) return;
    const timer = window.setTimeout(() => store.dispatch({ type: "drawerAutoClosed", token: closeToken }), DRAWER_CLOSE_MS);
    return () => window.clearTimeout(timer);
  }, [store, closeToken]);

  // Clock and status refresh run only for the active room.
  useEffect(() => ops.followActiveRoom(state.activeRoomId), [ops, state.activeRoomId]);

  return (
    <ActionsContext.Provider value={ops}>
      <StateContext.Provider value={state}>{children}</StateContext.Provider>
    </ActionsContext.Provider>
  );
}

export function usePageState(): PageState {
  const state = useContext(StateContext);
  if (!state) throw new Error("usePageState outside PageProvider");
  return state;
}

export function usePageActions(): Operations {
  const ops = useContext(ActionsContext);
  if (!ops) throw new Error("usePageActions outside PageProvider");
  return ops;
}

// The text table of the current language.
export function useTexts(): Texts {
  return texts[usePageState().lang];
}
