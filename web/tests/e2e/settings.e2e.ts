import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";

const browser = useBrowser();

const theme = (page: import("playwright-core").Page) =>
  page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const stored = (page: import("playwright-core").Page, key: string) =>
  page.evaluate((k) => localStorage.getItem(k), key);

describe("settings tabs", () => {
  it("shows the four tabs; MCP copies the scanned configuration; Feedback opens the project pages", async () => {
    const { page, calls } = await openPage(browser());
    await page.getByTestId("settings-btn").click();
    const tabs = page.getByRole("tab");
    expect(await tabs.allTextContents()).toEqual(["通用", "MCP 接入", "反馈", "关于"]);
    expect(await page.getByTestId("tab-general").getAttribute("aria-selected")).toBe("true");

    await page.getByTestId("tab-mcp").click();
    const config = await page.getByTestId("mcp-config").textContent();
    expect(config).toContain('"command": "/opt/quillmere/bin/quillmere"');
    await page.getByTestId("copy-mcp").click();
    await expect.poll(() => page.getByTestId("copy-mcp").textContent()).toBe("已复制配置");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(config);
    expect(await page.getByTestId("toast").count()).toBe(0);

    await page.getByTestId("tab-feedback").click();
    await page.getByTestId("open-feedback").click();
    await page.getByTestId("open-core-project").click();
    const urls = (await calls("open_external_url")).map((c) => c.args);
    expect(urls).toHaveLength(2);
    for (const u of urls) expect(Object.keys(u)).toEqual(["url"]);

    // The tab stays chosen between openings.
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).first().click();
    await page.getByTestId("settings-btn").click();
    expect(await page.getByTestId("tab-feedback").getAttribute("aria-selected")).toBe("true");
  });

  it("outside the desktop shell shows the fallback tool configuration", async () => {
    const { page } = await openPage(browser(), { bridge: false });
    await page.getByTestId("settings-btn").click();
    await page.getByTestId("tab-mcp").click();
    await expect.poll(() => page.getByTestId("mcp-config").textContent()).toBe(
      JSON.stringify({ mcpServers: { quillmere: { command: "quillmere", args: ["mcp"] } } }, null, 2),
    );
  });
});

describe("theme", () => {
  it("follows the system appearance live in system mode and stores every mode", async () => {
    const { page } = await openPage(browser(), { colorScheme: "light" });
    expect(await theme(page)).toBe("light");
    expect(await stored(page, "quillmere_theme_mode")).toBe("system");
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => theme(page)).toBe("dark");

    await page.getByTestId("settings-btn").click();
    await page.getByTestId("theme-light").click();
    expect(await theme(page)).toBe("light");
    expect(await stored(page, "quillmere_theme_mode")).toBe("light");
    // A fixed mode ignores the system.
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByTestId("theme-dark").click();
    await page.emulateMedia({ colorScheme: "dark" });
    await page.emulateMedia({ colorScheme: "light" });
    expect(await theme(page)).toBe("dark");
    await page.getByTestId("theme-system").click();
    expect(await theme(page)).toBe("light");
  });

  it("starts from the stored mode, and an unknown stored mode counts as system", async () => {
    const a = await openPage(browser(), { colorScheme: "dark", storage: { quillmere_theme_mode: "light" } });
    expect(await theme(a.page)).toBe("light");
    const b = await openPage(browser(), { colorScheme: "dark", storage: { quillmere_theme_mode: "sepia" } });
    expect(await theme(b.page)).toBe("dark");
    expect(await stored(b.page, "quillmere_theme_mode")).toBe("system");
  });
});

describe("language", () => {
  it("switches every table text at once, is stored, and survives a reload", async () => {
    const { page } = await openPage(browser());
    expect(await page.getByText("多人+Agent 协作会议室").isVisible()).toBe(true);
    await page.getByTestId("settings-btn").click();
    await page.getByTestId("lang-en").click();
    expect(await page.getByRole("tab").allTextContents()).toEqual(["General", "MCP", "Feedback", "About"]);
    expect(await page.getByText("Multi-Party + Agent Rooms").isVisible()).toBe(true);
    expect(await stored(page, "quillmere_locale")).toBe("en");
    // The anonymous name stays Chinese whatever the language.
    expect(await page.getByTestId("identity-name").textContent()).toMatch(/^匿名用户-/);
    await page.reload();
    await page.getByText("Start a Room").waitFor();
  });

  it("starts in Chinese for any stored value other than zh or en", async () => {
    const { page } = await openPage(browser(), { storage: { quillmere_locale: "fr" } });
    expect(await page.getByText("发起会议").isVisible()).toBe(true);
  });
});

describe("first-room guide switch", () => {
  it("stores the hide flag when turned off and removes it when turned on", async () => {
    const { page } = await openPage(browser(), { storage: { quillmere_hide_pull_bot_guide: "1" } });
    await page.getByTestId("settings-btn").click();
    const box = page.getByTestId("guide-switch");
    expect(await box.isChecked()).toBe(false);
    await box.check();
    expect(await stored(page, "quillmere_hide_pull_bot_guide")).toBeNull();
    await box.uncheck();
    expect(await stored(page, "quillmere_hide_pull_bot_guide")).toBe("1");
  });
});
