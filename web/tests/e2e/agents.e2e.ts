import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";
import { NO_GUIDE, createRoom, memberJoins, pullLines, texts } from "./rooms";

const browser = useBrowser();

const agents = {
  bots: [
    { id: "codex", display_name: "Codex", provider: "codex", can_one_click_pull: true, launch_target: "codex" },
    { id: "hermes-writer", display_name: "Hermes · writer", provider: "hermes", can_one_click_pull: true, launch_target: "writer" },
    { id: "orca-scout", display_name: "Orca Scout", provider: "orca", can_one_click_pull: false, launch_target: "scout", description: "watches CI" },
    { id: "cursor", display_name: "Cursor", provider: "cursor", can_one_click_pull: false },
  ],
  recent_projects: [{ project_name: "quillmere", path: "/home/ann/src/quillmere" }],
  recent_codex_sessions: [{ session_id: "0199aa1b7c2d", project_name: "quillmere", cwd: "/home/ann/src/quillmere", updated_at: 1_900_000_000 }],
  mcp_config_json: "{}",
  default_relay_url: null,
  default_signaling_url: null,
};

describe("sidebar agents", () => {
  it("lists the scanned agents by family and filters them by the search", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE, bridge: { answers: { discover_bots: { value: agents } } } });
    await createRoom(page);
    expect(await page.getByTestId("no-local-agents").count()).toBe(0);
    const cards = await page.locator('[data-testid^="card-"][data-open]').evaluateAll((els) => els.map((e) => e.getAttribute("data-testid")));
    expect(cards).toEqual(["card-orca", "card-codex", "card-hermes", "card-desktop_ide", "card-other"]);
    expect(await page.getByTestId("card-codex-header").textContent()).toContain("1 项目 · 1 会话");

    await page.getByTestId("agent-search").fill("OTHER");
    expect(await page.getByTestId("card-other").getAttribute("data-open")).toBe("true");
    expect(await page.getByTestId("card-codex").getAttribute("data-open")).toBe("false");
    await page.getByTestId("agent-search").fill("0199");
    expect(await page.getByTestId("card-codex").getAttribute("data-open")).toBe("true");
    await page.getByTestId("codex-tab-session").click();
    expect(await page.getByTestId("card-codex").getByTestId("agent-entry").textContent()).toContain("quillmere · 0199aa");
    await page.getByTestId("agent-search").fill("");
    expect(await page.getByTestId("card-codex").getAttribute("data-open")).toBe("false");
  });

  it("pulls an agent in: the drawer streams its lines and closes after it joined", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE, bridge: { answers: { discover_bots: { value: agents } } } });
    const roomId = await createRoom(page);
    await page.getByTestId("card-hermes-header").click();
    await page.getByTestId("card-hermes").getByTestId("pull-btn").click();
    await page.getByTestId("pull-drawer").waitFor();
    expect((await calls("pull_in_local_bot"))[0].args).toEqual({ args: { room_id: roomId, bot_id: "hermes-writer" } });
    await expect.poll(() => page.getByTestId("toast").textContent()).toBe("正在拉入 hermes-writer");
    expect(await page.getByTestId("pull-lines").textContent()).toContain("提示：点击左侧任意");

    await pullLines(page, roomId, "pull-1", "writer", [
      ["spawned", "$ hermes run writer"],
      ["stderr", "[stderr] slow start"],
      ["stdout", "joining…"],
    ]);
    await expect.poll(() => texts(page, "pull-line")).toHaveLength(3);
    const tones = await page.getByTestId("pull-line").evaluateAll((els) => els.map((e) => e.className.match(/text-accent-\w+|text-fg-secondary/)?.[0]));
    expect(tones).toEqual(["text-accent-blue", "text-accent-rose", "text-fg-secondary"]);
    expect(await page.getByTestId("pull-chip").textContent()).toContain("writer拉入中");
    expect(await page.getByTestId("drawer-badge").textContent()).toBe("1");

    await memberJoins(page, roomId, { member_id: "m-00000a03", name: "Hermes writer", role: "agent", owner_id: "m-host-a1b2c3" });
    await expect.poll(() => page.getByTestId("pull-chip").getAttribute("data-status")).toBe("connected");
    expect((await texts(page, "pull-line"))[3]).toMatch(/✓ 「Hermes writer」已成功接入加密会议室！$/);
    await expect.poll(() => page.getByTestId("pull-drawer").count(), { timeout: 5000 }).toBe(0);
  });

  it("shows a room's pulls as ended once the room has ended", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE, bridge: { answers: { discover_bots: { value: agents } } } });
    const roomId = await createRoom(page);
    await pullLines(page, roomId, "p1", "writer", [["spawned", "$ hermes run writer"]]);
    await pullLines(page, roomId, "p2", "Codex", [["spawned", "$ codex"], ["failed", "启动失败"]]);
    await memberJoins(page, roomId, { member_id: "m-00000a03", name: "Hermes writer", role: "agent", owner_id: "m-host-a1b2c3" });
    const statuses = () => page.getByTestId("pull-chip").evaluateAll((els) => els.map((e) => e.getAttribute("data-status")));
    await expect.poll(statuses).toEqual(["connected", "failed"]);
    await page.getByTestId("end-btn").click();
    await page.getByTestId("confirm-ok").click();
    await expect.poll(statuses).toEqual(["exited", "failed"]);
    expect(await page.getByTestId("pull-chip").first().textContent()).toBe("writer已退出");
  });

  it("says so when the scan found no agent, pointing at the tools that can still join", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    await createRoom(page);
    expect(await page.getByTestId("no-local-agents").textContent()).toBe(
      "本机暂未发现可拉入的 Agent。可在下方「其他 AI 工具」复制接入指令交给任意 AI 工具，或装好后点「重新扫描」。",
    );
  });

  it("copies the owner prompt of an agent that cannot be pulled in one click", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE, bridge: { answers: { discover_bots: { value: agents } } } });
    const roomId = await createRoom(page);
    await page.getByTestId("card-orca-header").click();
    await page.getByTestId("card-orca").getByTestId("pull-btn").click();
    await expect.poll(() => page.getByTestId("toast").textContent()).toBe(
      "已复制「Orca Scout」的主人绑定指令，粘贴到其对应会话窗口即可绑定为你的专属 Agent",
    );
    expect(await calls("pull_in_local_bot")).toHaveLength(0);
    expect((await calls("get_owner_pull_prompt"))[0].args).toEqual({ roomId, botName: "Orca Scout" });
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain(roomId);
  });

  it("a failed pull opens the drawer on the failed task; a guest without an owner token can only look", async () => {
    const { page } = await openPage(browser(), {
      storage: NO_GUIDE,
      bridge: {
        answers: {
          discover_bots: { value: agents },
          join_room: {
            value: {
              room_id: "qm-9999-zzzz",
              passcode: null,
              invite_uri: "",
              wechat_prompt_card: "x",
              can_pull_local_bots: false,
              sandbox_dir: "",
              status: { topic: "t", is_host: false, local_member_id: "m-1", members: [], max_members: 4, room_locked: false, expires_at: 2e9, closed: false, allow_relay: true },
            },
          },
        },
      },
    });
    const roomId = await createRoom(page);
    await pullLines(page, roomId, "p9", "Codex", [["failed", "启动失败: codex not found"]]);
    await page.getByTestId("pull-drawer").waitFor();
    expect(await page.getByTestId("pull-chip").getAttribute("data-status")).toBe("failed");

    await page.getByTestId("sidebar-join").click();
    await page.getByTestId("join-input").fill("qm-9999-zzzz");
    await page.getByTestId("join-confirm").click();
    await expect.poll(() => page.getByTestId("room-topic").textContent()).toBe("t");
    await page.getByTestId("card-hermes-header").click();
    await page.getByTestId("card-other-header").click();
    expect(await page.getByTestId("card-hermes").getByTestId("pull-btn").isDisabled()).toBe(true);
    expect(await page.getByTestId("generic-prompt-btn").isDisabled()).toBe(true);
    await page.getByTestId("agent-search").fill("writer");
    expect(await page.getByTestId("card-hermes").getAttribute("data-open")).toBe("true");
  });
});
