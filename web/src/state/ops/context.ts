// What every area's operations share: the store, whether the page component
// is still mounted, and the feedback means.

import type { PageAction, PageState, PageStore } from "../store";
import type { Feedback } from "./feedback";

export interface OpsContext {
  dispatch(action: PageAction): void;
  state(): PageState;
  // False once the page component is torn down: late answers and events change nothing.
  alive(): boolean;
  feedback: Feedback;
}

export function baseContext(store: PageStore, alive: () => boolean) {
  return { dispatch: (a: PageAction) => store.dispatch(a), state: () => store.getState(), alive };
}
