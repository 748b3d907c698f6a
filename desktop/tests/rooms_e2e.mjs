// Two real application instances in one virtual display (run it inside
// xvfb-run), each with its own home folder and storage, on loopback with the
// fake directory service: a host creates a room through its dialog, the short
// invitation is copied from the host's panel and pasted into the guest's join
// dialog, both chat, the host renames and then removes the guest. Screenshots
// of both windows are left in OUT_DIR.
//
//   node rooms_e2e.mjs APP FAKE_SERVICE OUT_DIR
import { CTRL, ENTER, RELEASE, check, closeGuide, createRoomInDialog, runWindowTest } from "./window.mjs";

const [app, fakeService, outDir] = process.argv.slice(2);
if (!app || !fakeService || !outDir) {
  console.error("usage: node rooms_e2e.mjs APP FAKE_SERVICE OUT_DIR");
  process.exit(2);
}

await runWindowTest({ app, fakeService, outDir }, async ({ host, open }) => {
  const guest = await open("guest");

  // The host creates a room through its dialog, direct connections only.
  check("host's room opens", await createRoomInDialog(host, "E2E 两端联调", "Host Ann"), String(await host.textsOf("error-banner")));
  const roomId = (await host.textsOf("invite-room-id"))[0];
  check("host shows the room code", /^qm-[0-9a-f]{4}-[0-9a-f]{4}$/.test(roomId ?? ""), String(roomId));

  // Copied from the host's panel, pasted into the guest's join dialog.
  await host.click("copy-invite");
  await host.waitFor(`return document.querySelector('[data-testid="copy-invite"]').textContent !== "复制邀请信息";`, 3000);
  await guest.click("home-join");
  await guest.type("join-input", `${CTRL}v${RELEASE}`);
  const pasted = await guest.waitFor(`return document.querySelector('[data-testid="join-input"]').value || null;`, 5000);
  check("pasted invitation reduces to the room code", pasted === roomId, String(pasted));
  check("the passcode came with it", /^\d{6}$/.test((await guest.value("join-passcode")) ?? ""), String(await guest.value("join-passcode")));
  await guest.type("join-name", "Guest Bo", { clear: true });
  await guest.click("join-relay");
  await guest.click("join-confirm");
  check("guest joins", await guest.present("room"), String(await guest.textsOf("error-banner")));
  await closeGuide(guest);
  check(
    "host sees the guest arrive",
    !!(await host.waitFor(`return [...document.querySelectorAll('[data-testid="member-name"]')].some((e) => e.textContent === "Guest Bo");`)),
  );

  // Both write; each sees both messages in its timeline.
  await host.type("composer-input", `你好，来自房主${ENTER}`);
  await guest.waitFor(`return [...document.querySelectorAll('[data-testid="message-content"]')].some((e) => e.textContent === "你好，来自房主");`);
  await guest.type("composer-input", `hi from the guest${ENTER}`);
  const both = `return [...document.querySelectorAll('[data-testid="message-content"]')].map((e) => e.textContent).join("|") === "你好，来自房主|hi from the guest";`;
  check("host's timeline holds both messages", !!(await host.waitFor(both)), JSON.stringify(await host.textsOf("message-content")));
  check("guest's timeline holds both messages", !!(await guest.waitFor(both)), JSON.stringify(await guest.textsOf("message-content")));

  // The host renames the guest. The panel offers renaming on agents only, so
  // the host's page calls the command itself.
  const guestId = await host.run(
    `return [...document.querySelectorAll('[data-testid="member-row"]')].find((r) => r.textContent.includes("Guest Bo"))?.dataset.memberId;`,
  );
  await host.run(`await window.__QUILLMERE_BRIDGE__.invoke("rename_room_member", { roomId: args[0], memberId: args[1], newName: "Guest Bob" });`, roomId, guestId);
  const renamedLine = "✏️ 成员「Guest Bo」已改名为「Guest Bob」";
  check("guest sees its new name", !!(await guest.waitFor(`return [...document.querySelectorAll('[data-testid="system-line"]')].some((e) => e.textContent === ${JSON.stringify(renamedLine)});`)));
  check("host's roster shows the new name", !!(await host.waitFor(`return [...document.querySelectorAll('[data-testid="member-name"]')].some((e) => e.textContent === "Guest Bob");`)));

  // Then removes the guest from its panel.
  await host.run(`document.querySelector('[data-member-id="${guestId}"] [data-testid="kick-btn"]').click();`);
  await host.click("confirm-ok");
  check("host's roster loses the guest", !!(await host.waitFor(`return ![...document.querySelectorAll('[data-testid="member-name"]')].some((e) => e.textContent === "Guest Bob");`)));
  check(
    "guest sees that it was removed",
    !!(await guest.waitFor(`return document.querySelector('[data-testid="room-clock"]')?.textContent === "已结束" &&
      [...document.querySelectorAll('[data-testid="system-line"]')].some((e) => e.textContent.startsWith("会议已结束："));`)),
    JSON.stringify(await guest.textsOf("system-line")),
  );

  const shots = [await host.screenshot("rooms-e2e-host.png"), await guest.screenshot("rooms-e2e-guest.png")];
  check("screenshots of both windows saved", shots.every((png) => png.subarray(1, 4).toString() === "PNG"));
});
