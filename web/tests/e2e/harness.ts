import { existsSync } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, inject } from "vitest";
import { installFakeBridge, type FakeConfig, type RecordedCall } from "./fakeBridge";

// Debian's chromium, found on the search path (QM_CHROMIUM overrides).
function findChromium(): string {
  if (process.env.QM_CHROMIUM) return process.env.QM_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(dir, "chromium");
    if (dir && existsSync(candidate)) return candidate;
  }
  throw new Error("chromium not found on PATH (apt-get install chromium)");
}

async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
  });
}

// One browser for a test file, launched before its tests and closed after them.
export function useBrowser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error("browser not launched");
    return browser;
  };
}

export interface OpenOptions {
  bridge?: FakeConfig | false;
  colorScheme?: "light" | "dark";
  storage?: Record<string, string>;
  // Install a controllable clock before the page starts.
  clock?: boolean;
}

export interface Opened {
  page: Page;
  context: BrowserContext;
  calls(command?: string): Promise<RecordedCall[]>;
}

// A fresh context (own storage) per journey, with the fake bridge installed.
export async function openPage(browser: Browser, opts: OpenOptions = {}): Promise<Opened> {
  const baseUrl = inject("baseUrl");
  const context = await browser.newContext({
    colorScheme: opts.colorScheme ?? "dark",
    viewport: { width: 1200, height: 800 },
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: baseUrl });
  if (opts.storage) {
    await context.addInitScript((entries: Record<string, string>) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  if (opts.bridge !== false) await context.addInitScript(installFakeBridge, opts.bridge ?? {});
  if (opts.clock) await context.clock.install();
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(baseUrl + "/index.html");
  await page.getByTestId("account-chip").first().waitFor();
  return {
    page,
    context,
    async calls(command?: string) {
      if (errors.length) throw new Error("page error: " + errors.join("; "));
      const all = await page.evaluate(() => window.__fake.calls);
      return command ? all.filter((c) => c.command === command) : all;
    },
  };
}

declare module "vitest" {
  export interface ProvidedContext {
    baseUrl: string;
  }
}
