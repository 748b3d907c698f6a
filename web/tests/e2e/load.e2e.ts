import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";
import { NO_GUIDE, createRoom } from "./rooms";

const browser = useBrowser();
const COUNT = 10_000;

describe("a busy room", () => {
  it("takes 10,000 room events, answers a click while they arrive and keeps only the visible rows in the DOM", async () => {
    const { page } = await openPage(browser(), { storage: NO_GUIDE });
    const roomId = await createRoom(page);

    // Each event arrives as a task of its own, as the native side delivers them.
    await page.evaluate(
      ([id, count]) => {
        const w = window as unknown as { __delivered: number; __clickedAt: number[]; __feedDone: Promise<void> };
        w.__delivered = 0;
        w.__clickedAt = [];
        document.addEventListener("click", () => w.__clickedAt.push(w.__delivered), true);
        const channel = new MessageChannel();
        w.__feedDone = new Promise((done) => {
          channel.port1.onmessage = () => {
            const n = ++w.__delivered;
            window.__fake.emit("room-event", {
              room_id: id,
              event: {
                event: "message_received",
                message: { seq: n, msg_id: `load-${n}`, sender_name: n % 3 ? "Hana" : "Scout", sender_role: n % 3 ? "human" : "agent", content: `message ${n} ` + "lorem ipsum ".repeat(n % 7), timestamp: 1_900_000_000 + n },
                is_from_self: false,
                trust_level: n % 3 ? "peer_human" : "peer_agent",
                inbound_guardrail: null,
              },
            });
            if (n < count) channel.port2.postMessage(0);
            else done();
          };
        });
        channel.port2.postMessage(0);
      },
      [roomId, COUNT] as const,
    );

    // A click in the middle of the stream is handled before the stream ends.
    await expect.poll(() => page.evaluate(() => (window as unknown as { __delivered: number }).__delivered)).toBeGreaterThan(1000);
    const box = (await page.getByTestId("mode-whisper").boundingBox())!;
    const sent = Date.now();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => page.getByTestId("mode-whisper").getAttribute("aria-pressed")).toBe("true");
    const answered = Date.now() - sent;
    const [deliveredAtClick] = await page.evaluate(() => (window as unknown as { __clickedAt: number[] }).__clickedAt);
    expect(deliveredAtClick).toBeLessThan(COUNT);
    console.log(`click answered after ${answered} ms, with ${deliveredAtClick} of ${COUNT} events delivered`);

    await page.evaluate(() => (window as unknown as { __feedDone: Promise<void> }).__feedDone);
    await expect.poll(() => page.locator('[data-testid="chat-bubble"]').last().textContent()).toContain(`message ${COUNT}`);
    const rows = await page.locator("[data-testid=timeline] [data-index]").count();
    expect(rows).toBeGreaterThan(3);
    expect(rows).toBeLessThan(60);

    // Scrolled up, the reader keeps the place while more messages arrive.
    const timeline = page.getByTestId("timeline");
    await timeline.hover();
    await page.mouse.wheel(0, -3000);
    await expect.poll(() => timeline.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeGreaterThan(2000);
    const top = await timeline.evaluate((el) => el.scrollTop);
    await page.evaluate((id) => {
      for (let n = 1; n <= 20; n++) {
        window.__fake.emit("room-event", {
          room_id: id,
          event: {
            event: "message_received",
            message: { seq: 20_000 + n, msg_id: `more-${n}`, sender_name: "Hana", sender_role: "human", content: `late ${n}`, timestamp: 1_900_100_000 },
            is_from_self: false,
            trust_level: "peer_human",
            inbound_guardrail: null,
          },
        });
      }
    }, roomId);
    await page.waitForTimeout(300);
    expect(await timeline.evaluate((el) => el.scrollTop)).toBe(top);
  });
});
