// The page in the real window (run it inside xvfb-run): two application
// instances on loopback with the fake directory service and two room guests,
// one of them an agent. The host copies an agent's join instructions and the
// invitation, both read back from the X clipboard with xclip; with four
// members at 1240×800 every quick-mention chip is in view or comes into view
// with the wheel; after the host ends the room, the guest's window offers no
// invitation and shows nobody listening. Screenshots of each step go to OUT_DIR.
//
//   node page_e2e.mjs APP FAKE_SERVICE ROOM_GUEST OUT_DIR
import { execFileSync, spawn } from "node:child_process";
import readline from "node:readline";
import { sleep } from "../tools/webdriver.mjs";
import { CTRL, RELEASE, check, closeGuide, createRoomInDialog, instanceEnv, runWindowTest } from "./window.mjs";

const [app, fakeService, roomGuest, outDir] = process.argv.slice(2);
if (!app || !fakeService || !roomGuest || !outDir) {
  console.error("usage: node page_e2e.mjs APP FAKE_SERVICE ROOM_GUEST OUT_DIR");
  process.exit(2);
}

// The X clipboard's text, as another program on the display reads it.
function clipboard() {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", "UTF8_STRING"], { timeout: 5000 }).toString();
  } catch (e) {
    return `(xclip: ${e.message})`;
  }
}

// A room guest program; resolves once it has joined (or failed to).
function guestProgram(serviceUrl, roomId, passcode, name, role) {
  const child = spawn(roomGuest, [roomId, passcode, name, `hello from ${name}`, "60", role], {
    env: instanceEnv(`guest-${role}`, serviceUrl),
    stdio: ["ignore", "pipe", "inherit"],
  });
  const joined = new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).on("line", (l) => {
      if (l.startsWith("joined") || l.startsWith("error")) resolve(l);
    });
    child.on("exit", () => resolve("exited"));
  });
  return { child, joined };
}

// Which chips lie wholly inside their row's visible box.
const chipsInView = `
  const row = document.querySelector('[data-testid="mention-chips"]');
  const box = row.getBoundingClientRect();
  return [...row.querySelectorAll('[data-testid="mention-chip"]')].map((c) => {
    const r = c.getBoundingClientRect();
    return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
  });`;

await runWindowTest({ app, fakeService, outDir }, async ({ host, service, open, spawned }) => {
  const size = await host.run(`return [innerWidth, innerHeight];`);
  check("the window is 1240×800", size[0] === 1240 && size[1] === 800, JSON.stringify(size));

  // The host opens a room (direct connections only, with a passcode).
  check("host's room opens", await createRoomInDialog(host, "窗口联调 · chips", "Ann Host (design lead)"),
    String(await host.textsOf("error-banner")));
  const roomId = (await host.textsOf("invite-room-id"))[0] ?? "";
  check("the room has its code", /^qm-[0-9a-f]{4}-[0-9a-f]{4}$/.test(roomId), roomId);
  check("the directory took the card: no notice", (await host.textsOf("registration-notice")).length === 0);

  // "复制接入指令": the prompt is fetched and written in the one click.
  await host.click("card-other-header");
  await host.click("generic-prompt-btn");
  const copied = await host.waitFor(
    `return document.querySelector('[data-testid="generic-prompt-btn"]').textContent === "已复制接入指令";`,
    5000,
  );
  const prompt = clipboard();
  check("复制接入指令 reports a copy", !!copied, JSON.stringify(await host.textsOf("error-banner")));
  check("the owner prompt is on the X clipboard, with the room id",
    prompt.includes(`会议号：${roomId}`) && prompt.includes("我的助手"), prompt.slice(0, 300));
  await host.screenshot("page-e2e-prompt-copied.png");

  // "复制邀请信息".
  await host.click("copy-invite");
  await host.waitFor(`return document.querySelector('[data-testid="copy-invite"]').textContent === "已复制邀请信息";`, 5000);
  const invitation = clipboard();
  const passcode = /入会密码：(\d{6})/.exec(invitation)?.[1] ?? "";
  check("the invitation is on the X clipboard",
    invitation.startsWith("邀请你加入 Quillmere 加密协作会议\n") && invitation.includes(`会议号：${roomId}`) && passcode !== "",
    invitation);
  await host.screenshot("page-e2e-invite-copied.png");

  // A second window joins by pasting it; two programs join by the code, one as an agent.
  const guest = await open("guest");
  await guest.click("home-join");
  await guest.type("join-input", `${CTRL}v${RELEASE}`);
  check("the pasted invitation reduces to the code", (await guest.waitFor(
    `return document.querySelector('[data-testid="join-input"]').value === ${JSON.stringify(roomId)};`, 5000)) !== null);
  await guest.type("join-name", "Bo Guest (reviewer)", { clear: true });
  await guest.click("join-relay");
  await guest.click("join-confirm");
  check("guest window joins", await guest.present("room"), String(await guest.textsOf("error-banner")));
  await closeGuide(guest);
  for (const [name, role] of [["Lin — release checklist", "human"], ["Qiao build agent (CI)", "agent"]]) {
    const p = guestProgram(service.url, roomId, passcode, name, role);
    spawned(p.child);
    const line = await p.joined;
    check(`${name} joins`, line === `joined ${roomId}`, line);
  }
  const four = await host.waitFor(`return document.querySelectorAll('[data-testid="mention-chip"]').length === 4;`);
  check("host's composer has a chip for each of the four members", !!four);

  // Every chip in view, or brought into view with the wheel over the row.
  const seen = await host.run(chipsInView);
  await host.screenshot("page-e2e-chips.png");
  for (let i = 0; i < 6 && seen.includes(false); i++) {
    await host.wheel("mention-chips", 40);
    await sleep(400);
    (await host.run(chipsInView)).forEach((v, j) => (seen[j] ||= v));
  }
  await host.screenshot("page-e2e-chips-wheeled.png");
  check("every chip is in view or reached with the wheel", seen.length === 4 && seen.every(Boolean), JSON.stringify(seen));

  // Before the end the guest sees the agent listening.
  check("guest's roster shows the agent listening", !!(await guest.waitFor(
    `return [...document.querySelectorAll('[data-testid="presence-badge"]')].some((b) => b.textContent === "监听中");`)));

  // The host ends the room (the toast floating over the header closed
  // first); the guest's window shows it ended.
  await host.run(`document.querySelector('[data-testid="toast"] button')?.click();`);
  await host.click("end-btn");
  await host.click("confirm-ok");
  const ended = await guest.waitFor(`return document.querySelector('[data-testid="room-clock"]')?.textContent === "已结束";`);
  check("guest's window shows the room ended", !!ended);
  const after = await guest.run(`return {
    copy: document.querySelector('[data-testid="copy-invite"]')?.disabled ?? null,
    listening: [...document.querySelectorAll('[data-testid="presence-badge"]')].map((b) => b.textContent),
    anyListening: document.body.innerText.includes("监听中"),
    chip: document.querySelector('[data-testid="roster-chip"]')?.textContent,
  };`);
  check("the guest can no longer copy the invitation", after.copy === true, JSON.stringify(after));
  check("nobody shows as listening", after.listening.length === 0 && !after.anyListening, JSON.stringify(after));
  await guest.screenshot("page-e2e-guest-ended.png");
});
