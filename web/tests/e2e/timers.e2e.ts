import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";

const browser = useBrowser();

describe("background work", () => {
  it("repeats the update check every 1,800 s", async () => {
    const { page, calls } = await openPage(browser(), { clock: true });
    await expect.poll(async () => (await calls("check_app_update")).length).toBe(1);
    await page.clock.runFor(1_799_000);
    expect(await calls("check_app_update")).toHaveLength(1);
    await page.clock.runFor(1_000);
    await expect.poll(async () => (await calls("check_app_update")).length).toBe(2);
    await page.clock.runFor(1_800_000);
    await expect.poll(async () => (await calls("check_app_update")).length).toBe(3);
  });

  it("refreshes a room's status after its event even when the page holds no view of it", async () => {
    const { page, calls } = await openPage(browser());
    await page.evaluate(() =>
      window.__fake.emit("room-event", { room_id: "qm-dead-beef", event: { event: "room_lock_changed", locked: true } }),
    );
    await expect.poll(async () => (await calls("get_room_status")).map((c) => c.args)).toEqual([{ roomId: "qm-dead-beef" }]);
    // The failed refresh of an unknown room is not shown to the user.
    expect(await page.getByTestId("error-banner").count()).toBe(0);
  });
});
