import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";
import { NO_GUIDE, createRoom, memberJoins, roomEvent, texts } from "./rooms";

const browser = useBrowser();
const HOST = "m-host-a1b2c3";

const row = (page: import("playwright-core").Page, memberId: string) => page.locator(`[data-member-id="${memberId}"]`);

describe("room panel as host", () => {
  it("renames an agent, kicks a guest, and offers the actions a host has", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await createRoom(page);
    await memberJoins(page, roomId, { member_id: "m-0000beef", name: "Hana", role: "human" });
    await memberJoins(page, roomId, { member_id: "m-00000a02", name: "Magpie", role: "agent", owner_id: "m-0000beef", listening: false });
    await expect.poll(() => page.getByTestId("member-row").count()).toBe(3);

    // Host: rename only on agents, remove on everyone but itself.
    expect(await row(page, HOST).getByTestId("kick-btn").count()).toBe(0);
    expect(await row(page, "m-0000beef").getByTestId("rename-btn").count()).toBe(0);
    expect(await row(page, "m-0000beef").getByTestId("kick-btn").count()).toBe(1);
    expect(await row(page, "m-00000a02").getByTestId("presence-badge").textContent()).toBe("待唤醒");
    expect(await row(page, "m-00000a02").getByTestId("role-badge").textContent()).toBe("Hana的 Agent");
    expect(await row(page, HOST).getByTestId("role-badge").textContent()).toBe("人 · 我");

    // An unchanged name closes the editor without a call; Escape cancels.
    await row(page, "m-00000a02").getByTestId("rename-btn").click();
    await page.getByTestId("rename-input").press("Enter");
    expect(await page.getByTestId("rename-row").count()).toBe(0);
    await row(page, "m-00000a02").getByTestId("rename-btn").click();
    await page.getByTestId("rename-input").fill("Magpie 2");
    await page.getByTestId("rename-input").press("Escape");
    expect(await calls("rename_room_member")).toHaveLength(0);

    await row(page, "m-00000a02").getByTestId("rename-btn").click();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("rename-input");
    await page.getByTestId("rename-input").fill("  Jay  ");
    await page.getByTestId("rename-save").click();
    await expect.poll(() => page.getByTestId("toast").textContent()).toBe("已将「Magpie」改名为「Jay」，已同步通知房内与该 Agent");
    expect((await calls("rename_room_member"))[0].args).toEqual({ roomId, memberId: "m-00000a02", newName: "Jay" });
    await expect.poll(() => texts(page, "system-line")).toContain("✏️ 成员「Magpie」已改名为「Jay」");

    await row(page, "m-0000beef").getByTestId("kick-btn").click();
    expect(await page.getByTestId("confirm-dialog").textContent()).toContain("确认将「Hana」请出会议？");
    await page.getByTestId("confirm-ok").click();
    await expect.poll(() => page.getByTestId("toast").textContent()).toBe("已将「Hana」请出会议并断开其连接");
    expect((await calls("kick_room_member"))[0].args).toEqual({ roomId, memberId: "m-0000beef" });
    await expect.poll(() => row(page, "m-0000beef").count()).toBe(0);
    await expect.poll(() => texts(page, "system-line")).toContain("Hana (人) 被移出会议（当前 2/4 席）");
  });

  it("locks and unlocks, switches relay live, and a failed switch changes nothing", async () => {
    const { page, calls } = await openPage(browser(), {
      storage: NO_GUIDE,
      bridge: { answers: { set_room_allow_relay: [{ error: "未配置可用的加密中继节点地址" }, { model: true }] } },
    });
    const roomId = await createRoom(page);
    const lock = page.getByTestId("lock-switch");
    expect(await lock.textContent()).toBe("1/4 席");
    await lock.click();
    await expect.poll(() => lock.textContent()).toBe("已锁门");
    expect(await page.getByTestId("toast").textContent()).toBe("已手动锁门，不再允许新外部成员加入");
    await lock.click();
    await expect.poll(() => page.getByTestId("toast").textContent()).toBe("已解锁房间，允许持有密码的新成员加入");
    expect((await calls("set_room_locked")).map((c) => c.args)).toEqual([
      { roomId, locked: true },
      { roomId, locked: false },
    ]);

    const strict = page.getByTestId("strict-direct");
    await strict.click();
    await expect.poll(() => page.getByTestId("error-banner").textContent()).toBe("切换传输模式失败：未配置可用的加密中继节点地址");
    expect(await strict.isChecked()).toBe(false);
    expect(await page.getByTestId("transport-line").textContent()).toBe("直连优先 · 加密中继兜底");

    await strict.check();
    await expect.poll(() => page.getByTestId("transport-line").textContent()).toBe("仅纯端到端直连");
    expect(await page.getByTestId("toast").textContent()).toBe("已立即切换为纯端到端直连（已切断当前会议中继）");
    // The page-wide preference follows: the next create dialog offers no relay.
    await page.getByTestId("sidebar-new").click();
    expect(await page.getByTestId("create-relay").isChecked()).toBe(false);
  });

  it("copies a short invitation that the join dialog reads back, in both languages", async () => {
    for (const lang of ["zh", "en"]) {
      const { page } = await openPage(browser(), { storage: { ...NO_GUIDE, quillmere_locale: lang } });
      const roomId = await createRoom(page, "Weekly sync");
      expect(await page.getByTestId("invite-passcode").textContent()).toBe("••••••");
      await page.getByTestId("passcode-eye").click();
      expect(await page.getByTestId("invite-passcode").textContent()).toBe("482913");
      await page.getByTestId("copy-invite").click();
      await expect.poll(() => page.getByTestId("copy-invite").textContent()).not.toBe(lang === "zh" ? "复制邀请信息" : "Copy Invite Info");
      expect(await page.getByTestId("registration-notice").count()).toBe(0);
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      expect(copied.split("\n")).toHaveLength(5);
      expect(copied).toContain(roomId);
      await page.getByTestId("sidebar-join").click();
      await page.getByTestId("join-input").fill(copied);
      expect(await page.getByTestId("join-input").inputValue()).toBe(roomId);
      expect(await page.getByTestId("join-passcode").inputValue()).toBe("482913");
      await page.context().close();
    }
  });

  it("tells the host when the directory does not know the room code, and then copies the card instead", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE, bridge: { directoryDown: true } });
    const roomId = await createRoom(page, "Offline sync");
    expect(await page.getByTestId("registration-notice").textContent()).toBe(
      "会议号未能登记到会议目录，别人暂时无法凭会议号找到本会议。复制的邀请信息已改为附带完整房间凭证，对方粘贴整段即可加入。",
    );
    await page.getByTestId("copy-invite").click();
    await expect.poll(() => page.getByTestId("copy-invite").textContent()).toBe("已复制邀请信息");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied.split("\n")).toEqual([
      "邀请你加入 Quillmere 加密协作会议",
      "主题：Offline sync",
      "房间凭证：quillmere://join?d=e30",
      "入会密码：482913",
      "打开 Quillmere APP → 点击「加入会议」直接粘贴整段即可加入。",
    ]);
    expect(copied).not.toContain(roomId);

    // Pasted, it stays whole, so the join goes through the card, not the directory.
    await page.getByTestId("sidebar-join").click();
    await page.getByTestId("join-input").fill(copied);
    expect(await page.getByTestId("join-input").inputValue()).toBe(copied);
    expect(await page.getByTestId("join-detected").count()).toBe(0);
    await page.getByTestId("join-confirm").click();
    await expect.poll(async () => (await calls("join_room")).length).toBe(1);
    expect(((await calls("join_room"))[0].args.args as { card: string }).card).toBe(copied);
  });

  it("shows a text the clipboard refused, selected for copying by hand", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await createRoom(page);
    await page.evaluate(() => {
      const refuse = () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
      Object.assign(navigator.clipboard, { writeText: refuse, write: refuse });
    });
    const selected = () =>
      page.getByTestId("manual-copy-text").evaluate((el: HTMLTextAreaElement) => ({
        text: el.value,
        whole: document.activeElement === el && el.selectionStart === 0 && el.selectionEnd === el.value.length,
      }));
    await page.getByTestId("copy-invite").click();
    await page.getByTestId("manual-copy-text").waitFor();
    expect(await page.getByTestId("error-banner").textContent()).toBe("剪贴板复制失败，请手动选中复制");
    expect(await selected()).toEqual({ text: expect.stringContaining(`会议号：${roomId}`), whole: true });
    expect(await page.getByTestId("copy-invite").textContent()).toBe("复制邀请信息");
    await page.getByTestId("manual-copy-close").click();

    // A prompt that had to be fetched first is shown the same way.
    await page.getByTestId("card-other-header").click();
    await page.getByTestId("generic-prompt-btn").click();
    await page.getByTestId("manual-copy-text").waitFor();
    expect(await selected()).toEqual({ text: expect.stringContaining(`会议号 ${roomId}`), whole: true });
    expect(await page.getByTestId("toast").count()).toBe(0);
  });

  it("ending the room asks first, then marks everything ended, the invitation included", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await createRoom(page);
    await page.getByTestId("end-btn").click();
    expect(await page.getByTestId("confirm-dialog").getAttribute("data-kind")).toBe("disband");
    // No empty title bar: the dialog starts with its own title.
    expect(await page.getByRole("dialog").evaluate((d) => (d.firstElementChild as HTMLElement).innerText.trim())).toMatch(/^确认立即散会？/);
    await page.getByTestId("confirm-cancel").click();
    expect(await calls("close_room")).toHaveLength(0);
    await page.getByTestId("end-btn").click();
    await page.getByTestId("confirm-ok").click();
    await expect.poll(() => page.getByTestId("toast").textContent()).toBe("会议已散会，临时密钥已从内存销毁");
    expect((await calls("close_room"))[0].args).toEqual({ roomId, reason: "房主主动散会并销毁临时密钥" });
    await expect.poll(() => texts(page, "system-line")).toContain("会议已结束：房主主动散会并销毁临时密钥");
    expect(await page.getByTestId("end-btn").isDisabled()).toBe(true);
    expect(await page.getByTestId("room-clock").textContent()).toBe("已结束");
    expect(await page.getByTestId("lock-switch").count()).toBe(0);
    expect(await page.getByTestId("composer-input").isDisabled()).toBe(true);
    expect(await page.getByTestId("strict-direct").isDisabled()).toBe(true);
    expect(await page.getByTestId("copy-invite").isDisabled()).toBe(true);
    expect(await page.getByTestId("mention-chip").first().isDisabled()).toBe(true);
    expect(await page.getByTestId("roster-chip").textContent()).toBe("已结束");
    // One control per press: the entry holds no button of its own.
    expect(await page.getByTestId("room-entry").locator("button").count()).toBe(0);

    // An ended room can be deleted from the sidebar; the only room gone, home shows.
    await page.getByTestId("room-delete").click();
    await page.getByTestId("home").waitFor();
  });
});

describe("room panel as guest", () => {
  it("shows no lock, acts only on its own agents, and sees the host close the room as ended", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    await page.getByTestId("home-join").click();
    await page.getByTestId("join-input").fill("qm-1234-abcd");
    await page.getByTestId("join-confirm").click();
    await page.getByTestId("room").waitFor();
    const roomId = "qm-1234-abcd";
    await memberJoins(page, roomId, { member_id: "m-00000a01", name: "Mine", role: "agent", owner_id: "m-0000beef" });
    await memberJoins(page, roomId, { member_id: "m-00000a09", name: "Theirs", role: "agent", owner_id: "m-host-ffffff" });
    await expect.poll(() => page.getByTestId("member-row").count()).toBe(4);
    expect(await page.getByTestId("lock-switch").count()).toBe(0);
    expect(await page.getByTestId("roster-chip").textContent()).toBe("延迟 23 ms");
    expect(await row(page, "m-00000a01").getByTestId("rename-btn").count()).toBe(1);
    expect(await row(page, "m-00000a01").getByTestId("kick-btn").count()).toBe(1);
    expect(await row(page, "m-00000a09").getByTestId("rename-btn").count()).toBe(0);
    expect(await row(page, "m-host-ffffff").getByTestId("kick-btn").count()).toBe(0);

    await page.getByTestId("end-btn").click();
    expect(await page.getByTestId("confirm-desc").textContent()).toBe(
      "退出后你将离开本会议室，同时你拉入的 1 个专属 Agent 也会自动收到通知并退出会议。",
    );
    await page.getByTestId("confirm-cancel").click();

    await page.evaluate((id) => (window.__fake.rooms[id].closed = true), roomId);
    await roomEvent(page, roomId, { event: "room_closed", reason: "房主主动散会并销毁临时密钥" });
    await expect.poll(() => page.getByTestId("room-clock").textContent()).toBe("已结束");
    expect(await texts(page, "system-line")).toContain("会议已结束：房主主动散会并销毁临时密钥");
    expect(await page.getByTestId("end-btn").isDisabled()).toBe(true);
    expect(await page.getByTestId("kick-btn").count()).toBe(0);
    // Nobody is listening in an ended room, and its invitation is no more.
    expect(await page.getByTestId("presence-badge").count()).toBe(0);
    expect(await page.getByTestId("copy-invite").isDisabled()).toBe(true);
  });
});
