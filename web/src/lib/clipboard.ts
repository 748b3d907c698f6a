// Writing to the system clipboard. WebKit refuses a write that starts after
// the click's activation has passed, so the write starts at once, in the
// click's own task: a text that is still being fetched goes in as a promise
// the clipboard waits for.

export function writeClipboard(text: string | Promise<string>): Promise<void> {
  try {
    const clip = navigator.clipboard;
    if (!clip) return Promise.reject(new Error("no clipboard"));
    if (typeof text === "string") return clip.writeText(text);
    if (typeof ClipboardItem === "function" && typeof clip.write === "function") {
      const blob = text.then((t) => new Blob([t], { type: "text/plain" }));
      return clip.write([new ClipboardItem({ "text/plain": blob })]);
    }
    return text.then((t) => clip.writeText(t));
  } catch (e) {
    return Promise.reject(e);
  }
}
