import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";
import { NO_GUIDE, createRoom, incoming, memberJoins, pullLines, roomEvent, texts } from "./rooms";

const browser = useBrowser();
const HOST = "m-host-a1b2c3";

async function roomWithMembers(page: Page) {
  const roomId = await createRoom(page);
  await memberJoins(page, roomId, { member_id: "m-0000beef", name: "Hana", role: "human" });
  await memberJoins(page, roomId, { member_id: "m-00000a01", name: "Scout", role: "agent", owner_id: HOST });
  await memberJoins(page, roomId, { member_id: "m-00000a02", name: "Magpie", role: "agent", owner_id: "m-0000beef" });
  await expect.poll(() => page.getByTestId("member-row").count()).toBe(4);
  return roomId;
}

const sentArgs = async (calls: (c?: string) => Promise<{ args: Record<string, unknown> }[]>, command: string) =>
  (await calls(command)).map((c) => c.args.args as Record<string, unknown>);

describe("composer", () => {
  it("completes mentions from the picker by keys and sends with Enter; Shift+Enter breaks the line", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await roomWithMembers(page);
    const input = page.getByTestId("composer-input");
    const options = () => texts(page, "mention-option");

    await input.fill("@");
    expect((await options()).length).toBe(4);
    await input.fill("hi @ag");
    // Every agent, plus members whose name holds the letters.
    expect(await options()).toEqual([expect.stringContaining("@Scout"), expect.stringContaining("@Magpie")]);
    await input.fill("word@");
    expect(await page.getByTestId("mention-picker").count()).toBe(0);

    await input.fill("hi @");
    await input.press("ArrowDown");
    await input.press("ArrowDown");
    await input.press("ArrowUp");
    await input.press("Enter"); // picks, does not send
    expect(await input.inputValue()).toBe("hi @Hana ");
    expect(await calls("send_room_message")).toHaveLength(0);

    await input.pressSequentially("@M");
    await input.press("Escape");
    expect(await page.getByTestId("mention-picker").count()).toBe(0);
    await input.pressSequentially("a");
    expect(await options()).toEqual([expect.stringContaining("@Magpie")]);
    await input.press("Tab");
    await input.press("Shift+Enter");
    await input.pressSequentially("second line ");
    await input.press("Enter");
    await expect.poll(() => texts(page, "message-content")).toEqual(["hi @Hana @Magpie \nsecond line"]);
    expect(await input.inputValue()).toBe("");
    expect(await sentArgs(calls, "send_room_message")).toEqual([
      { room_id: roomId, content: "hi @Hana @Magpie \nsecond line", role: "human" },
    ]);
  });

  it("quotes a numbered message, sends the quote and jumps back to it", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await roomWithMembers(page);
    const long = "word ".repeat(60) + "\n\tend";
    await roomEvent(page, roomId, incoming("q1", 7, "Hana", long));
    await roomEvent(page, roomId, incoming("noseq", 0, "Hana", "no number", { message: { msg_id: "noseq", sender_name: "Hana", sender_role: "human", content: "no number", timestamp: 1 } }));
    const bubbles = page.getByTestId("chat-bubble");
    await expect.poll(() => bubbles.count()).toBe(2);
    expect(await bubbles.nth(1).getByTestId("quote-btn").count()).toBe(0);

    await bubbles.first().hover();
    await bubbles.first().getByTestId("quote-btn").click();
    expect(await page.getByTestId("quote-bar").textContent()).toContain("正在引用 Hana (#7)");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("composer-input");
    await page.getByTestId("composer-input").fill("agreed");
    await page.getByTestId("send-btn").click();
    expect(await page.getByTestId("quote-bar").count()).toBe(0);

    const [sent] = await sentArgs(calls, "send_room_message");
    const excerpt = (sent.reply_to as { excerpt: string }).excerpt;
    expect(sent.reply_to).toEqual({ seq: 7, msg_id: "q1", sender_name: "Hana", excerpt });
    expect(Array.from(excerpt)).toHaveLength(121);
    expect(excerpt.endsWith("…")).toBe(true);

    const quoted = page.getByTestId("quoted-block");
    await quoted.waitFor();
    expect(await quoted.textContent()).toContain("引用 Hana #7");
    await quoted.click();
    await expect.poll(() => page.locator('[data-msg-id="q1"]').getAttribute("class")).toContain("jump-ring");
  });

  it("whispers to the user's own agents, and hints when there is none", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await createRoom(page);
    await page.getByTestId("mode-whisper").click();
    await page.getByTestId("composer-input").fill("nobody hears this");
    await page.getByTestId("composer-input").press("Enter");
    await expect.poll(() => page.getByTestId("toast").textContent()).toContain("当前还没有已绑定为主人归属的专属 Agent");

    await memberJoins(page, roomId, { member_id: "m-00000a01", name: "Scout", role: "agent", owner_id: HOST });
    await expect.poll(() => page.getByTestId("mode-whisper").textContent()).toBe("🤫 私密耳语（仅发给我的 Agent · 1）");
    await page.getByTestId("composer-input").fill("only Scout");
    await page.getByTestId("send-btn").click();
    await expect.poll(() => page.getByTestId("whisper").count()).toBe(2);
    expect(await page.getByTestId("whisper").last().textContent()).toContain("🤫 我 → 我的 Agent（私密耳语） · 仅主人与专属 Agent 可见");
    expect(await sentArgs(calls, "send_private_whisper")).toEqual([
      { room_id: roomId, content: "nobody hears this" },
      { room_id: roomId, content: "only Scout" },
    ]);
    expect(await calls("send_room_message")).toHaveLength(0);
  });
});

describe("quick mentions", () => {
  // Each chip lies inside the row's visible box, at once or after wheeling over the row.
  const chipsReachable = async (page: Page) => {
    const row = page.getByTestId("mention-chips");
    const inView = () =>
      page.getByTestId("mention-chip").evaluateAll((els) => {
        const box = els[0].parentElement!.getBoundingClientRect();
        return els.map((e) => {
          const r = e.getBoundingClientRect();
          return r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
        });
      });
    const seen = await inView();
    const at = (await row.boundingBox())!;
    for (let i = 0; i < 12 && seen.includes(false); i++) {
      await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
      await page.mouse.wheel(0, 40);
      // Let the scroll come to rest.
      for (let last = -1, now = 0; now !== last; ) {
        last = now;
        await page.waitForTimeout(80);
        now = await row.evaluate((el) => el.scrollTop);
      }
      (await inView()).forEach((v, j) => (seen[j] ||= v));
    }
    return seen;
  };

  it("shows every member's chip at 1240×800, and reaches the rest of a full room with the wheel", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    await page.setViewportSize({ width: 1240, height: 800 });
    const roomId = await roomWithMembers(page);
    expect(await chipsReachable(page)).toEqual([true, true, true, true]);
    for (let i = 0; i < 8; i++) {
      await memberJoins(page, roomId, { member_id: `m-000001${i}0`, name: `Reviewer number ${i}`, role: "agent", owner_id: HOST });
    }
    await expect.poll(() => page.getByTestId("mention-chip").count()).toBe(12);
    expect(await chipsReachable(page)).toEqual(Array(12).fill(true));
  });
});

describe("guardrail hold", () => {
  it("sends a held message redacted, another as it is, and cancels a third without sending", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await createRoom(page);
    const input = page.getByTestId("composer-input");
    const cards = page.getByTestId("review-card");

    await input.fill("deploy key sk-abcdefgh12345");
    await input.press("Enter");
    await cards.waitFor();
    expect(await cards.getByTestId("review-finding").allTextContents()).toEqual(["• [HIGH] 疑似 API 密钥（sk-ab****）"]);
    expect(await cards.textContent()).toContain("脱敏预览： deploy key [已脱敏]");
    await cards.getByTestId("review-redact").click();
    await expect.poll(() => cards.getByTestId("review-resolved").textContent()).toBe("✓ 已按脱敏内容加密发送");
    await expect.poll(() => texts(page, "message-content")).toEqual(["deploy key [已脱敏]"]);

    await input.fill("again sk-zzzzzzzz99999");
    await input.press("Enter");
    await expect.poll(() => cards.count()).toBe(2);
    await cards.nth(1).getByTestId("review-allow").click();
    await expect.poll(() => cards.nth(1).getByTestId("review-resolved").textContent()).toBe("✓ 已人工确认原样放行");
    await expect.poll(() => texts(page, "message-content")).toEqual(["deploy key [已脱敏]", "again sk-zzzzzzzz99999"]);

    await input.fill("third sk-yyyyyyyy88888");
    await input.press("Enter");
    await expect.poll(() => cards.count()).toBe(3);
    await cards.nth(2).getByTestId("review-cancel").click();
    expect(await cards.nth(2).getByTestId("review-resolved").textContent()).toBe("✕ 已取消发送，敏感内容未离开本机");

    const sends = await sentArgs(calls, "send_room_message");
    expect(sends.map((a) => [a.content, a.allow_redacted, a.bypass_guardrail])).toEqual([
      ["deploy key sk-abcdefgh12345", undefined, undefined],
      ["deploy key sk-abcdefgh12345", true, false],
      ["again sk-zzzzzzzz99999", undefined, undefined],
      ["again sk-zzzzzzzz99999", false, true],
      ["third sk-yyyyyyyy88888", undefined, undefined],
    ]);
    expect(sends.every((a) => a.room_id === roomId && a.role === "human")).toBe(true);
  });

  it("keeps all three buttons when the resend fails", async () => {
    const { page } = await openPage(browser(), {
      storage: NO_GUIDE,
      bridge: {
        answers: {
          send_room_message: [
            { value: { status: "blocked_by_local_guardrail", guardrail: { allowed: false, findings: [], redacted_text: "x" }, hint: "" } },
            { error: "会议已关闭，无法发送消息" },
          ],
        },
      },
    });
    await createRoom(page);
    await page.getByTestId("composer-input").fill("x");
    await page.getByTestId("composer-input").press("Enter");
    await page.getByTestId("review-redact").click();
    await expect.poll(() => page.getByTestId("error-banner").textContent()).toBe("放行发送失败: 会议已关闭，无法发送消息");
    for (const id of ["review-redact", "review-allow", "review-cancel"]) expect(await page.getByTestId(id).count()).toBe(1);
  });
});

describe("approvals", () => {
  it("answers one request with a note and rejects another; each card turns when its decision arrives", async () => {
    const { page, calls } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await createRoom(page);
    const request = (id: string, title: string) => ({
      event: "approval_requested",
      request: { request_id: id, requester_id: "m-00000a01", requester_name: "Scout", title, detail: "rm -rf build/\nthen rebuild", proposed_action: id === "a" ? "rm -rf build" : "", timestamp: 1_900_000_000 },
    });
    await roomEvent(page, roomId, request("a", "Clean the build"));
    await roomEvent(page, roomId, request("b", "Push to main"));
    const cards = page.getByTestId("approval-card");
    await expect.poll(() => cards.count()).toBe(2);
    expect(await cards.first().textContent()).toContain("🛡️ Scout 请求主人审核");
    expect(await cards.first().textContent()).toContain("拟执行动作：rm -rf build");
    expect(await cards.nth(1).textContent()).not.toContain("拟执行动作");

    await cards.first().getByTestId("approval-note").fill("only build/");
    await cards.first().getByTestId("approve-btn").click();
    await expect.poll(() => page.getByTestId("toast").textContent()).toBe("已批准并将主人决策回传给你的 Agent");
    await expect.poll(() => cards.first().getByTestId("approval-result").textContent()).toBe("✓ 已批准（批注：only build/）");
    await cards.nth(1).getByTestId("reject-btn").click();
    await expect.poll(() => cards.nth(1).getByTestId("approval-result").textContent()).toBe("✕ 已拒绝");
    expect(await sentArgs(calls, "decide_approval")).toEqual([
      { room_id: roomId, request_id: "a", approved: true, owner_note: "only build/" },
      { room_id: roomId, request_id: "b", approved: false, owner_note: "" },
    ]);
  });
});

describe("remote text", () => {
  it("shows markup in a member's name, a message and an agent's output line as text", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await createRoom(page);
    const name = '<img src=x onerror="window.__pwned=1">';
    const content = '<b>bold</b><script>window.__pwned=2</script> see https://evil.example <a href="https://evil.example">x</a>';
    const line = '<i onmouseover="window.__pwned=3">pwn</i> https://evil.example';
    await memberJoins(page, roomId, { member_id: "m-0000beef", name, role: "human" });
    await roomEvent(page, roomId, incoming("x1", 1, name, content));
    await pullLines(page, roomId, "p1", name, [["stdout", line]]);
    await page.getByTestId("drawer-btn").click();

    await expect.poll(() => texts(page, "message-content")).toEqual([content]);
    expect(await texts(page, "sender-name")).toEqual([name]);
    expect(await page.locator('[data-testid="member-name"]', { hasText: "<img" }).textContent()).toBe(name);
    const [shown] = await texts(page, "pull-line");
    expect(shown).toMatch(/^\[\d\d:\d\d:\d\d\] /);
    expect(shown.slice(11)).toBe(line);
    const tags = await page.evaluate(() => ({
      injected: document.querySelectorAll("#root b, #root i, #root script, #root img:not([src='/logo.svg']), #root a").length,
      pwned: (window as { __pwned?: number }).__pwned,
    }));
    expect(tags).toEqual({ injected: 0, pwned: undefined });
  });
});
