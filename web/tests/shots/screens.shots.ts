import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { it } from "vitest";
import { openPage, useBrowser } from "../e2e/harness";
import { NO_GUIDE, createRoom, populateRoom, pullLines } from "../e2e/rooms";

// The main screens in both themes at the smallest and a large window size.
// Output: $QM_SHOTS_DIR, else build-screenshots/ at the repository root.
const out = resolve(process.env.QM_SHOTS_DIR ?? join(__dirname, "../../../build-screenshots"));
const sizes = [
  { width: 900, height: 600 },
  { width: 1920, height: 1080 },
];
const themes = ["dark", "light"] as const;

const browser = useBrowser();

const update = {
  current_version: "0.6.1",
  latest_version: "0.7.0",
  min_supported_version: "0.5.0",
  update_available: true,
  force_update: false,
  release_notes: "Faster joins, a calmer timeline.",
  download_url: "https://downloads.quillmere.example/0.7.0",
};

async function shot(page: Page, name: string) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(out, `${name}.png`) });
}

it("takes the screenshots", async () => {
  mkdirSync(out, { recursive: true });
  for (const theme of themes) {
    for (const size of sizes) {
      const tag = `${theme}-${size.width}x${size.height}`;
      const { page } = await openPage(browser(), {
        colorScheme: theme,
        storage: NO_GUIDE,
        bridge: { answers: { check_app_update: { value: update }, discover_bots: { value: bots } } },
      });
      await page.setViewportSize(size);
      await shot(page, `home-${tag}`);
      await page.getByTestId("update-banner-close").click();

      await page.getByTestId("login-btn").click();
      await shot(page, `sign-in-${tag}`);
      await page.keyboard.press("Escape");

      await page.getByTestId("home-join").click();
      await page.getByTestId("join-input").fill("会议号：qm-8492-x7k9\n入会密码：482913");
      await shot(page, `join-${tag}`);
      await page.keyboard.press("Escape");

      await page.getByTestId("home-create").click();
      await shot(page, `create-${tag}`);
      await page.getByTestId("create-name").fill("Ann");
      await page.getByTestId("create-confirm").click();
      await page.getByTestId("room").waitFor();
      const roomId = (await page.getByTestId("invite-room-id").textContent()) ?? "";
      await populateRoom(page, roomId);
      await page.getByTestId("card-codex-header").click();
      await page.getByTestId("timeline").hover();
      await page.waitForTimeout(400);
      await shot(page, `room-${tag}`);

      await pullLines(page, roomId, "p1", "Codex · quillmere", [
        ["spawned", "$ codex --cd ~/src/quillmere mcp-join"],
        ["stdout", "MCP server quillmere ready"],
        ["stderr", "[stderr] warning: no recent session, starting fresh"],
        ["stdout", "meeting_join " + roomId + " → ✓ joined"],
      ]);
      await page.getByTestId("drawer-btn").click();
      await page.waitForTimeout(200);
      await shot(page, `room-drawer-${tag}`);

      await page.getByTestId("settings-btn").click();
      await page.getByTestId("tab-general").click();
      await shot(page, `settings-${tag}`);
      await page.context().close();
    }
  }
});

const bots = {
  bots: [
    { id: "codex", display_name: "Codex", provider: "codex", can_one_click_pull: true, launch_target: "codex", description: "OpenAI Codex CLI" },
    { id: "claude-code", display_name: "Claude Code", provider: "claude-code", can_one_click_pull: true, launch_target: "claude", description: "" },
    { id: "hermes-writer", display_name: "Hermes · writer", provider: "hermes", can_one_click_pull: true, launch_target: "writer" },
    { id: "aider", display_name: "Aider", provider: "aider", can_one_click_pull: false, description: "aider chat" },
    { id: "cursor", display_name: "Cursor", provider: "cursor", can_one_click_pull: false },
  ],
  recent_projects: [
    { project_name: "quillmere", path: "/home/ann/src/quillmere" },
    { project_name: "website", path: "/home/ann/src/website" },
  ],
  recent_codex_sessions: [{ session_id: "0199aa1b-7c2d", project_name: "quillmere", cwd: "/home/ann/src/quillmere", updated_at: 1_900_000_000 }],
  mcp_config_json: '{\n  "mcpServers": {}\n}',
  default_relay_url: null,
  default_signaling_url: null,
};
