import { afterEach, describe, expect, it } from "vitest";
import {
  HIDE_GUIDE_KEY,
  LOCALE_KEY,
  THEME_KEY,
  readGuideHidden,
  readLocale,
  readThemeMode,
  storeGuideHidden,
  storeLocale,
  storeThemeMode,
  type KeyValueStore,
} from "../../src/state/storage";

function memoryStore(init: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

const throwing: KeyValueStore = {
  getItem: () => {
    throw new Error("denied");
  },
  setItem: () => {
    throw new Error("quota");
  },
  removeItem: () => {
    throw new Error("denied");
  },
};

describe("reading preferences", () => {
  it.each([
    [undefined, "zh"],
    ["zh", "zh"],
    ["en", "en"],
    ["EN", "zh"],
    ["fr", "zh"],
    ["", "zh"],
  ])("locale %j → %s", (stored, want) => {
    const store = memoryStore(stored === undefined ? {} : { [LOCALE_KEY]: stored });
    expect(readLocale(store)).toBe(want);
  });

  it.each([
    [undefined, "system"],
    ["system", "system"],
    ["dark", "dark"],
    ["light", "light"],
    ["Light", "system"],
    ["blue", "system"],
  ])("theme %j → %s", (stored, want) => {
    const store = memoryStore(stored === undefined ? {} : { [THEME_KEY]: stored });
    expect(readThemeMode(store)).toBe(want);
  });

  it.each([
    [undefined, false],
    ["1", true],
    ["true", false],
    ["0", false],
  ])("guide hide flag %j → %s", (stored, want) => {
    const store = memoryStore(stored === undefined ? {} : { [HIDE_GUIDE_KEY]: stored });
    expect(readGuideHidden(store)).toBe(want);
  });

  it("falls back to the defaults when storage throws or is missing", () => {
    expect(readLocale(throwing)).toBe("zh");
    expect(readThemeMode(throwing)).toBe("system");
    expect(readGuideHidden(throwing)).toBe(false);
    expect(readLocale(null)).toBe("zh");
    expect(readThemeMode(null)).toBe("system");
  });
});

describe("writing preferences", () => {
  it("stores the values under their keys and removes the hide flag when the guide is switched on", () => {
    const store = memoryStore();
    storeLocale("en", store);
    storeThemeMode("light", store);
    storeGuideHidden(true, store);
    expect(Object.fromEntries(store.data)).toEqual({ [LOCALE_KEY]: "en", [THEME_KEY]: "light", [HIDE_GUIDE_KEY]: "1" });
    storeGuideHidden(false, store);
    expect(store.data.has(HIDE_GUIDE_KEY)).toBe(false);
  });

  it("ignores a storage that throws", () => {
    expect(() => {
      storeLocale("en", throwing);
      storeThemeMode("dark", throwing);
      storeGuideHidden(true, throwing);
      storeGuideHidden(false, throwing);
    }).not.toThrow();
  });
});

describe("the web view's own storage", () => {
  const original = Object.getOwnPropertyDescriptor(window, "localStorage")!;
  afterEach(() => {
    Object.defineProperty(window, "localStorage", original);
    window.localStorage.clear();
  });

  it("is used by default", () => {
    window.localStorage.setItem(LOCALE_KEY, "en");
    expect(readLocale()).toBe("en");
    storeThemeMode("dark");
    expect(window.localStorage.getItem(THEME_KEY)).toBe("dark");
  });

  it("may refuse access altogether", () => {
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() {
        throw new DOMException("blocked", "SecurityError");
      },
    });
    expect(readLocale()).toBe("zh");
    expect(readThemeMode()).toBe("system");
    expect(() => storeLocale("en")).not.toThrow();
  });
});
