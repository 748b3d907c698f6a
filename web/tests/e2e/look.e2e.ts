import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { lowContrastTexts } from "./contrast";
import { openPage, useBrowser } from "./harness";
import { NO_GUIDE, createRoom, populateRoom, pullLines, roomEvent, texts } from "./rooms";

const browser = useBrowser();

const update = (force: boolean) => ({
  current_version: "0.6.1",
  latest_version: "0.7.0",
  min_supported_version: force ? "0.7.0" : "0.5.0",
  update_available: true,
  force_update: force,
  release_notes: "Faster joins.",
  download_url: "https://downloads.quillmere.example/0.7.0",
});

const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName);

describe("both themes", () => {
  for (const theme of ["dark", "light"] as const) {
    it(`keeps every text of the main screens at 4.5:1 or better in the ${theme} theme`, async () => {
      const { page } = await openPage(browser(), {
        colorScheme: theme,
        storage: NO_GUIDE,
        bridge: { answers: { check_app_update: { value: update(false) }, auth_login: { error: "邮箱或密码错误" } } },
      });
      const low: Record<string, unknown> = {};
      const check = async (screen: string) => {
        const found = await lowContrastTexts(page);
        if (found.length) low[screen] = found;
      };
      await check("home");
      await page.getByTestId("login-btn").click();
      await page.locator('input[type="email"]').fill("ann@example.com");
      await page.locator('input[type="password"]').fill("secret1");
      await page.locator('input[type="password"]').press("Enter");
      await page.getByTestId("auth-error").waitFor();
      await check("sign-in error");
      await page.keyboard.press("Escape");
      await page.getByTestId("home-join").click();
      await check("join");
      await page.keyboard.press("Escape");
      const roomId = await createRoom(page);
      await populateRoom(page, roomId);
      await pullLines(page, roomId, "p1", "Codex", [["spawned", "$ codex"], ["stderr", "[stderr] warn"], ["stdout", "✓ ok"]]);
      await page.getByTestId("drawer-btn").click();
      await page.waitForTimeout(100);
      await check("room");
      await page.getByTestId("settings-btn").click();
      for (const tab of ["general", "mcp", "feedback", "about"]) {
        await page.getByTestId(`tab-${tab}`).click();
        await check(`settings ${tab}`);
      }
      expect(low).toEqual({});
    });
  }
});

describe("dialogs", () => {
  it("the sign-in dialog focuses its first field, closes on Escape and on the backdrop, and hands the focus back", async () => {
    const { page } = await openPage(browser());
    await page.getByTestId("login-btn").click();
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).type)).toBe("email");
    await page.keyboard.press("Escape");
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await focused(page)).toBe("login-btn");
    await page.getByTestId("login-btn").click();
    await page.mouse.click(5, 5);
    expect(await page.getByRole("dialog").count()).toBe(0);
  });

  it("the forced update keeps Tab inside itself and cannot be dismissed", async () => {
    const { page } = await openPage(browser(), { bridge: { answers: { check_app_update: { value: update(true) } } } });
    await page.getByTestId("forced-update").waitFor();
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
      expect(await focused(page)).toBe("forced-update-download");
    }
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    expect(await page.getByTestId("forced-update").isVisible()).toBe(true);
  });

  it("Tab runs round the create dialog without reaching the page behind it", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    await page.getByTestId("home-create").click();
    const inside: boolean[] = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Tab");
      inside.push(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')));
    }
    expect(inside.every(Boolean)).toBe(true);
  });

  it("the settings dialog keeps its size and its tab row still on every tab", async () => {
    const { page } = await openPage(browser(), { bridge: { answers: { check_app_update: { value: update(false) } } } });
    await page.getByTestId("settings-btn").click();
    const boxes = [];
    for (const tab of ["general", "mcp", "feedback", "about", "general"]) {
      await page.getByTestId(`tab-${tab}`).click();
      boxes.push({ dialog: await page.getByRole("dialog").boundingBox(), tabs: await page.getByRole("tablist").boundingBox() });
    }
    for (const b of boxes) expect(b).toEqual(boxes[0]);
  });
});

describe("the smallest window", () => {
  for (const size of [
    { width: 960, height: 640 },
    { width: 900, height: 600 },
  ]) {
    it(`at ${size.width}×${size.height} the update banner covers no button and the account name shows whole`, async () => {
      const { page } = await openPage(browser(), {
        storage: NO_GUIDE,
        bridge: { answers: { check_app_update: { value: update(false) } } },
      });
      await page.setViewportSize(size);
      await page.getByTestId("update-banner").waitFor();
      const banner = (await page.getByTestId("update-banner").boundingBox())!;
      for (const id of ["home-create", "home-join"]) {
        const b = (await page.getByTestId(id).boundingBox())!;
        const apart = b.x + b.width <= banner.x || b.y + b.height <= banner.y || b.x >= banner.x + banner.width || b.y >= banner.y + banner.height;
        expect(apart, id).toBe(true);
      }
      const name = page.getByTestId("identity-name");
      expect(await name.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
      expect(await page.getByTestId("update-pill").isVisible()).toBe(true);
      // Nothing scrolls at page level, on the home screen or in a room.
      const pageScrolls = () => page.evaluate(() => document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth);
      expect(await pageScrolls()).toBe(false);
      await createRoom(page);
      expect(await pageScrolls()).toBe(false);
      expect(await name.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    });
  }

  it("long names and messages wrap or cut inside their columns", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    await page.setViewportSize({ width: 900, height: 600 });
    const roomId = await createRoom(page, "T".repeat(300));
    const long = "W".repeat(2000);
    await page.evaluate(
      ([id, text]) =>
        window.__fake.emit("room-event", {
          room_id: id,
          event: {
            event: "message_received",
            message: { seq: 1, msg_id: "long", sender_name: "N".repeat(200), sender_role: "human", content: text, timestamp: 1 },
            is_from_self: false,
            trust_level: "peer_human",
            inbound_guardrail: null,
          },
        }),
      [roomId, long] as const,
    );
    await expect.poll(() => texts(page, "message-content")).toEqual([long]);
    for (const id of ["timeline", "room-panel", "sidebar", "room-header", "composer"]) {
      expect(await page.getByTestId(id).evaluate((el) => el.scrollWidth <= el.clientWidth + 1), id).toBe(true);
    }
  });
});

describe("languages", () => {
  it("English relabels the room at once while stored lines keep their language", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    await createRoom(page);
    const before = await texts(page, "system-line");
    await page.getByTestId("settings-btn").click();
    await page.getByTestId("lang-en").click();
    expect(await page.getByRole("dialog").getByRole("tab").allTextContents()).toEqual(["General", "MCP", "Feedback", "About"]);
    await page.keyboard.press("Escape");
    expect(await page.getByTestId("send-btn").textContent()).toBe("Send");
    expect(await page.getByTestId("end-btn").textContent()).toBe("End");
    expect(await texts(page, "system-line")).toEqual(before);
    expect(await page.evaluate(() => localStorage.getItem("quillmere_locale"))).toBe("en");
  });

  it("keeps whisper labels in the language of their arrival, failure prefixes Chinese, and leaves agent names room", async () => {
    const { page } = await openPage(browser(), {
      storage: NO_GUIDE,
      bridge: {
        answers: {
          open_external_url: { error: "no browser" },
          discover_bots: {
            value: {
              bots: [{ id: "claude", display_name: "Claude Code", provider: "claude-code", can_one_click_pull: true }],
              recent_projects: [],
              recent_codex_sessions: [],
              mcp_config_json: "{}",
            },
          },
        },
      },
    });
    const roomId = await createRoom(page);
    await roomEvent(page, roomId, {
      event: "private_whisper_received",
      whisper: { msg_id: "w1", sender_name: "Scout", sender_role: "agent", content: "psst", timestamp: 1_900_000_000 },
      is_from_self: false,
      trust_level: "my_agent",
    });
    await expect.poll(() => texts(page, "whisper-banner")).toEqual(["🤫 Scout → 我（私密汇报） · 仅主人与专属 Agent 可见，其他成员不可见"]);
    await page.getByTestId("settings-btn").click();
    await page.getByTestId("lang-en").click();
    await page.getByTestId("tab-feedback").click();
    await page.getByTestId("open-feedback").click();
    await expect.poll(() => page.getByTestId("error-banner").textContent()).toBe("打开链接失败：no browser");
    await page.keyboard.press("Escape");
    await roomEvent(page, roomId, {
      event: "private_whisper_received",
      whisper: { msg_id: "w2", sender_name: "Scout", sender_role: "agent", content: "psst", timestamp: 1_900_000_001 },
      is_from_self: false,
      trust_level: "my_agent",
    });
    await expect.poll(() => texts(page, "whisper-banner")).toEqual([
      "🤫 Scout → 我（私密汇报） · Private to Owner & own Agent only",
      "🤫 Scout → You (Private Report) · Private to Owner & own Agent only",
    ]);

    // A long English badge is cut before the card's name is.
    const title = await page.getByTestId("card-claude-header").evaluate((el) => {
      const span = el.querySelector("span")!;
      return { text: span.textContent, whole: span.scrollWidth <= span.clientWidth, width: span.clientWidth };
    });
    expect(title.text).toBe("Claude Code");
    expect(title.whole && title.width > 0).toBe(true);
  });
});
