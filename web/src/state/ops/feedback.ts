// The toast, the error line and copying to the clipboard.

import { writeClipboard } from "../../lib/clipboard";
import { fixedTexts } from "../../i18n/texts";
import type { PageAction } from "../store";

export const TOAST_MS = 4_500;
export const COPIED_MS = 1_800;

export type Feedback = ReturnType<typeof createFeedback>;

export function createFeedback(dispatch: (a: PageAction) => void) {
  let toastTimer: number | undefined;
  let copiedTimer: number | undefined;

  const showToast = (text: string) => {
    dispatch({ type: "toastShown", text });
    window.clearTimeout(toastTimer);
    toastTimer = window.setTimeout(() => dispatch({ type: "toastExpired", text }), TOAST_MS);
  };
  const showError = (text: string) => dispatch({ type: "errorShown", text });

  // Copies `source` under `key` and tells whether it got onto the clipboard.
  // Call it from the click itself: the write starts before the first await.
  // A refused write shows the error and the text to copy by hand; a source
  // that fails to arrive rejects with its own error, for the caller to show.
  const copy = async (key: string, source: string | Promise<string>): Promise<boolean> => {
    const written = writeClipboard(source);
    written.catch(() => {});
    const text = await source;
    try {
      await written;
    } catch {
      showError(fixedTexts.copyFailed);
      dispatch({ type: "manualCopyShown", text });
      return false;
    }
    dispatch({ type: "copied", key });
    window.clearTimeout(copiedTimer);
    copiedTimer = window.setTimeout(() => dispatch({ type: "copyExpired", key }), COPIED_MS);
    return true;
  };

  const dispose = () => {
    window.clearTimeout(toastTimer);
    window.clearTimeout(copiedTimer);
  };

  return { showToast, showError, copy, dispose };
}
