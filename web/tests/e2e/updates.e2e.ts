import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";

const update = (over: Record<string, unknown> = {}) => ({
  value: {
    current_version: "0.6.1",
    latest_version: "0.7.0",
    min_supported_version: "0.5.0",
    update_available: true,
    force_update: false,
    release_notes: '<img src=x onerror="window.__pwned=1">Faster rooms',
    download_url: "https://dl.quillmere.example/Quillmere-0.7.0.dmg",
    ...over,
  },
});

const browser = useBrowser();

describe("an optional update", () => {
  it("shows pill, dot and banner; the pill brings a dismissed banner back, else opens About", async () => {
    const { page } = await openPage(browser(), { bridge: { answers: { check_app_update: update() } } });
    const banner = page.getByTestId("update-banner");
    await banner.waitFor();
    expect(await page.getByTestId("update-pill").textContent()).toBe("新版 v0.7.0");
    expect(await page.getByTestId("settings-dot").count()).toBe(1);
    expect(await page.getByTestId("settings-btn").getAttribute("title")).toBe(
      "发现 Quillmere 新版本 v0.7.0，点击查看更新内容并升级",
    );
    // Release notes are text, never markup.
    expect(await banner.textContent()).toContain('<img src=x onerror="window.__pwned=1">Faster rooms');
    expect(await page.evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined();

    await page.getByTestId("update-banner-close").click();
    expect(await banner.count()).toBe(0);
    await page.getByTestId("update-pill").click();
    await banner.waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);

    await page.getByTestId("update-pill").click();
    await page.getByTestId("settings-about").waitFor();
    expect(await page.getByTestId("about-message").textContent()).toContain("发现新版本 v0.7.0，点击上方按钮即可升级");
    expect(await page.getByTestId("about-message").getAttribute("data-tone")).toBe("info");
    expect(await page.getByTestId("about-notes").textContent()).toContain("Faster rooms");
    expect(await page.getByTestId("about-upgrade").textContent()).toBe("立即升级 v0.7.0");
  });

  it("downloads with the offered address and version, and shows the answer or the failure", async () => {
    const { page, calls } = await openPage(browser(), {
      bridge: {
        answers: {
          check_app_update: update(),
          download_and_open_update: [{ error: "网络中断", delayMs: 1500 }, { value: "安装包已下载并打开" }],
        },
      },
    });
    const upgrade = page.getByTestId("update-banner-upgrade");
    await upgrade.click();
    await expect.poll(() => upgrade.textContent()).toBe("下载中...");
    expect(await upgrade.isDisabled()).toBe(true);
    await page.getByTestId("error-banner").waitFor();
    expect(await page.getByTestId("error-banner").textContent()).toBe("下载更新失败: 网络中断");
    // Every notice stays, so the user can retry.
    expect(await page.getByTestId("update-pill").count()).toBe(1);
    await upgrade.click();
    await expect.poll(() => page.getByTestId("toast").textContent()).toBe("安装包已下载并打开");
    expect((await calls("download_and_open_update")).map((c) => c.args)).toEqual([
      { downloadUrl: "https://dl.quillmere.example/Quillmere-0.7.0.dmg", version: "0.7.0" },
      { downloadUrl: "https://dl.quillmere.example/Quillmere-0.7.0.dmg", version: "0.7.0" },
    ]);
  });

  it("the settings button opens About while an update is available", async () => {
    const { page } = await openPage(browser(), { bridge: { answers: { check_app_update: update() } } });
    await page.getByTestId("update-pill").waitFor();
    await page.getByTestId("settings-btn").click();
    expect(await page.getByTestId("tab-about").getAttribute("aria-selected")).toBe("true");
  });
});

describe("a forced update", () => {
  it("blocks the page even without update_available, with no pill, banner or way out", async () => {
    const { page, calls } = await openPage(browser(), {
      bridge: {
        answers: {
          check_app_update: update({ update_available: false, force_update: true, release_notes: "" }),
          download_and_open_update: { value: "ok" },
        },
      },
    });
    const dialog = page.getByTestId("forced-update");
    await dialog.waitFor();
    const text = await dialog.textContent();
    expect(text).toContain("需要升级到最新版本");
    expect(text).toContain("当前 v0.6.1 · 最低可用 v0.5.0 · 最新 v0.7.0");
    expect(text).toContain("当前客户端版本过旧");
    expect(await page.getByTestId("update-pill").count()).toBe(0);
    expect(await page.getByTestId("update-banner").count()).toBe(0);
    await page.keyboard.press("Escape");
    expect(await dialog.isVisible()).toBe(true);
    // The dialog lies over everything: the page underneath cannot be clicked.
    await expect(page.getByTestId("home-join").click({ timeout: 500 })).rejects.toThrow();
    await page.getByTestId("forced-update-download").click();
    await expect.poll(async () => (await calls("download_and_open_update")).length).toBe(1);
  });
});

describe("a manual check", () => {
  it("reports the latest version, a found update or the failure in the About tab", async () => {
    const latest = update({ update_available: false });
    const { page } = await openPage(browser(), {
      bridge: { answers: { check_app_update: [latest, latest, { error: "timeout" }, update()] } },
    });
    await page.getByTestId("settings-btn").click();
    await page.getByTestId("tab-about").click();
    const message = page.getByTestId("about-message");
    expect(await message.count()).toBe(0);

    await page.getByTestId("check-update").click();
    await expect.poll(() => message.textContent()).toBe("✓ 当前已是最新版本（v0.6.1）");
    expect(await message.getAttribute("data-tone")).toBe("success");
    expect(await page.getByTestId("update-pill").count()).toBe(0);

    await page.getByTestId("check-update").click();
    await expect.poll(() => message.textContent()).toBe("检查更新失败：timeout");
    expect(await message.getAttribute("data-tone")).toBe("neutral");

    await page.getByTestId("check-update").click();
    await expect.poll(() => message.textContent()).toContain("发现新版本 v0.7.0");
    expect(await page.getByTestId("about-upgrade").isVisible()).toBe(true);
    expect(await page.getByTestId("update-pill").isVisible()).toBe(true);
  });
});
