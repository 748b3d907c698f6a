import type { ThemeMode } from "./storage";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function effectiveTheme(mode: ThemeMode, systemPrefersDark: boolean): "dark" | "light" {
  if (mode === "system") return systemPrefersDark ? "dark" : "light";
  return mode;
}

function prefersDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    // No query to match: "system" means light.
    return false;
  }
}

export function applyTheme(mode: ThemeMode): void {
  document.documentElement.setAttribute("data-theme", effectiveTheme(mode, prefersDark()));
}

// While the mode is "system", follow the operating system's appearance live.
// Returns the operation that stops following it.
export function followSystemTheme(mode: ThemeMode): () => void {
  applyTheme(mode);
  if (mode !== "system" || typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => applyTheme(mode);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
