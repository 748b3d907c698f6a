import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";
import { NO_GUIDE, createRoom, texts } from "./rooms";

const browser = useBrowser();

describe("create dialog", () => {
  it("sends exactly the dialog's fields, opens the room with its opening line and keeps the fields", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    await page.getByTestId("home-create").click();
    // The first field takes the focus.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("create-topic");
    expect(await page.getByTestId("create-topic").inputValue()).toBe("核对本周项目排期");
    await page.getByTestId("create-topic").fill("Sprint <b>review</b>");
    await page.getByTestId("create-name").fill("Ann");
    await page.getByTestId("create-seats").fill("25");
    await page.getByTestId("create-passcode").uncheck();
    await page.getByTestId("create-relay").uncheck();
    await page.getByTestId("create-confirm").click();
    await page.getByTestId("room").waitFor();

    const [call] = await calls("create_room");
    expect(call.args).toEqual({
      args: {
        topic: "Sprint <b>review</b>",
        host_name: "Ann",
        ttl_mins: 120,
        max_members: 25,
        max_turns: 50,
        require_passcode: false,
        no_relay: true,
      },
    });
    expect(await page.getByTestId("room-topic").textContent()).toBe("Sprint <b>review</b>");
    const [line] = await texts(page, "system-line");
    expect(line).toMatch(/^已创建端到端加密会议「Sprint <b>review<\/b>」（会议号 qm-\d{4}-a1b2 · 时长 120 分钟 · 上限 25 席）。/);
    // No passcode: the invite section has no passcode row.
    expect(await page.getByTestId("invite-passcode").count()).toBe(0);

    await page.getByTestId("sidebar-new").click();
    expect(await page.getByTestId("create-topic").inputValue()).toBe("Sprint <b>review</b>");
    expect(await page.getByTestId("create-seats").inputValue()).toBe("25");
    expect(await page.getByTestId("create-passcode").isChecked()).toBe(false);
    // Escape closes the dialog and gives the focus back to its opener.
    await page.keyboard.press("Escape");
    expect(await page.getByTestId("create-dialog").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("sidebar-new");
  });

  it("an empty seat field sends 0; a failure shows the page's own prefix and keeps the dialog", async () => {
    const { page, calls } = await openPage(browser(), {
      storage: NO_GUIDE,
      bridge: { answers: { create_room: { error: "绑定 P2P 端点失败", delayMs: 150 } } },
    });
    await page.getByTestId("home-create").click();
    await page.getByTestId("create-seats").fill("");
    await page.getByTestId("create-confirm").click();
    // Busy: the button says so and cannot be pressed again.
    expect(await page.getByTestId("create-confirm").textContent()).toBe("创建中...");
    expect(await page.getByTestId("create-confirm").isDisabled()).toBe(true);
    await expect.poll(() => page.getByTestId("error-banner").textContent()).toBe("创建会议失败: 绑定 P2P 端点失败");
    expect(await page.getByTestId("create-dialog").isVisible()).toBe(true);
    expect(await page.getByTestId("create-confirm").isDisabled()).toBe(false);
    expect(((await calls("create_room"))[0].args.args as { max_members: number }).max_members).toBe(0);
  });
});

describe("join dialog", () => {
  it("reduces a pasted invitation to code and passcode, sends the card, and empties the fields after joining", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    await page.getByTestId("home-join").click();
    expect(await page.getByTestId("join-confirm").isDisabled()).toBe(true);
    await page.getByTestId("join-input").fill("邀请你加入 Quillmere 加密协作会议\n主题：周会\n会议号：QM-8492-X7K9\n入会密码：482913\n打开 Quillmere APP");
    expect(await page.getByTestId("join-input").inputValue()).toBe("qm-8492-x7k9");
    expect(await page.getByTestId("join-passcode").inputValue()).toBe("482913");
    expect(await page.getByTestId("join-detected").textContent()).toBe("✓ 已自动从粘贴内容中识别出会议号与密码");
    await page.getByTestId("join-name").fill("Bo");
    await page.getByTestId("join-confirm").click();
    await page.getByTestId("room").waitFor();

    expect((await calls("join_room"))[0].args).toEqual({
      args: { card: "qm-8492-x7k9", member_name: "Bo", passcode: "482913", no_relay: false },
    });
    expect((await texts(page, "system-line"))[0]).toBe(
      "已安全接入端到端加密房间「Host's room」（2/4 席）。现在可以直接在左侧拉入你本机的 Agent/项目！",
    );
    await page.getByTestId("sidebar-join").click();
    expect(await page.getByTestId("join-input").inputValue()).toBe("");
    expect(await page.getByTestId("join-passcode").inputValue()).toBe("");
  });

  it("shows each native refusal behind the page's prefix, keeping every field; an empty passcode is not sent", async () => {
    const refusals = ["会议 qm-1111-2222 已满员或被房主锁门", "入会请求被拒绝：入会密码错误", "未找到会议号 qm-1111-2222（可能已过期或已散会）"];
    const { page, calls } = await openPage(browser(), {
      storage: NO_GUIDE,
      bridge: { answers: { join_room: refusals.map((error) => ({ error })) } },
    });
    await page.getByTestId("home-join").click();
    await page.getByTestId("join-input").fill("QM-1111-2222");
    // One line, upper case: kept as typed, no mark.
    expect(await page.getByTestId("join-detected").count()).toBe(0);
    for (const refusal of refusals) {
      await page.getByTestId("join-confirm").click();
      await expect.poll(() => page.getByTestId("error-banner").textContent()).toBe(`入会失败: ${refusal}`);
      expect(await page.getByTestId("join-input").inputValue()).toBe("QM-1111-2222");
    }
    for (const c of await calls("join_room")) {
      expect(c.args.args).toEqual({ card: "QM-1111-2222", member_name: expect.any(String), no_relay: false });
    }
  });
});

describe("first-room guide", () => {
  it("opens at the first room of a page life only; a ticked box keeps it away after a restart", async () => {
    const { page } = await openPage(browser());
    await createRoom(page);
    await page.getByTestId("guide-dialog").waitFor();
    expect(await page.getByTestId("guide-dont-show").isChecked()).toBe(false);
    await page.getByTestId("guide-cancel").click();
    await page.getByTestId("sidebar-home").click();
    await createRoom(page);
    expect(await page.getByTestId("guide-dialog").count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("quillmere_hide_pull_bot_guide"))).toBeNull();

    // After a restart it opens again; ticked and confirmed, it stays away.
    await page.reload();
    await page.getByTestId("account-chip").first().waitFor();
    await createRoom(page);
    await page.getByTestId("guide-dont-show").check();
    await page.getByTestId("guide-confirm").click();
    expect(await page.evaluate(() => localStorage.getItem("quillmere_hide_pull_bot_guide"))).toBe("1");
    await page.reload();
    await page.getByTestId("account-chip").first().waitFor();
    await createRoom(page);
    expect(await page.getByTestId("guide-dialog").count()).toBe(0);
  });
});
