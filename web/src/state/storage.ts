// The three values the page keeps in the web view's local storage. Storage may
// be missing or throw (private modes, a full disk); reads fall back to the
// defaults and writes are dropped.

import type { Lang } from "../i18n/texts";

export type ThemeMode = "system" | "dark" | "light";

export const LOCALE_KEY = "quillmere_locale";
export const THEME_KEY = "quillmere_theme_mode";
export const HIDE_GUIDE_KEY = "quillmere_hide_pull_bot_guide";

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function defaultStore(): KeyValueStore | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function read(key: string, store: KeyValueStore | null): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

function write(store: KeyValueStore | null, action: (s: KeyValueStore) => void): void {
  try {
    if (store) action(store);
  } catch {
    // Preferences are best effort.
  }
}

export function readLocale(store = defaultStore()): Lang {
  const v = read(LOCALE_KEY, store);
  return v === "en" ? "en" : "zh";
}

export function readThemeMode(store = defaultStore()): ThemeMode {
  const v = read(THEME_KEY, store);
  return v === "dark" || v === "light" ? v : "system";
}

export function readGuideHidden(store = defaultStore()): boolean {
  return read(HIDE_GUIDE_KEY, store) === "1";
}

export function storeLocale(lang: Lang, store = defaultStore()): void {
  write(store, (s) => s.setItem(LOCALE_KEY, lang));
}

export function storeThemeMode(mode: ThemeMode, store = defaultStore()): void {
  write(store, (s) => s.setItem(THEME_KEY, mode));
}

export function storeGuideHidden(hidden: boolean, store = defaultStore()): void {
  write(store, (s) => (hidden ? s.setItem(HIDE_GUIDE_KEY, "1") : s.removeItem(HIDE_GUIDE_KEY)));
}
