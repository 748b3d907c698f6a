// End-to-end check of the real application under a display (run it inside
// xvfb-run): WebKitWebDriver starts quillmere-desktop, and the page's bridge is
// driven from inside the window. With GUEST and SERVICE given, the page also
// creates a room through its create dialog against the fake service, a guest
// program joins it by its room code and writes, the page shows the message,
// and closing the window tells the guest that the room closed.
//
//   node app_e2e.mjs APP OUT_DIR [GUEST SERVICE]
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import readline from "node:readline";
import os from "node:os";
import path from "node:path";
import { sleep, startDriver } from "../tools/webdriver.mjs";
import { Checks } from "./e2e_support.mjs";

const [app, outDir, guestBin, serviceBin] = process.argv.slice(2);
if (!app || !outDir) {
  console.error("usage: node app_e2e.mjs APP OUT_DIR");
  process.exit(2);
}

const home = mkdtempSync(path.join(os.tmpdir(), "qm-e2e-"));
const env = {
  ...process.env,
  QUILLMERE_AUTOMATION: "1",
  HOME: home,
  XDG_DATA_HOME: path.join(home, "data"),
  XDG_CACHE_HOME: path.join(home, "cache"),
  XDG_CONFIG_HOME: path.join(home, "config"),
  ASAN_OPTIONS: "detect_leaks=0",
  QUILLMERE_PORT_MAPPING: "off",
};

// A child whose output lines are collected; `waitLine` waits for one that matches.
function collect(child) {
  const lines = [];
  readline.createInterface({ input: child.stdout }).on("line", (l) => lines.push(l));
  const exited = new Promise((r) => child.on("exit", (code) => r(code)));
  async function waitLine(pred, ms) {
    for (let t = 0; t < ms; t += 50) {
      const found = lines.find(pred);
      if (found !== undefined) return found;
      await sleep(50);
    }
    return undefined;
  }
  return { child, lines, exited, waitLine };
}

let service;
if (serviceBin) {
  service = collect(spawn(serviceBin, [], { stdio: ["ignore", "pipe", "inherit"] }));
  const url = await service.waitLine((l) => l.startsWith("http"), 10000);
  if (url) env.QUILLMERE_API_BASE_URL = url;
}

const checks = new Checks();
const check = (...a) => checks.check(...a);

const { driver, wd, startSession } = await startDriver(env, ["ignore", "inherit", "inherit"]);

// Runs `body` in the page as an async function; its return value comes back.
async function run(sid, body, ...args) {
  const script = `const done = arguments[arguments.length - 1];
    (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
      .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`;
  const v = await wd("POST", `/session/${sid}/execute/async`, { script, args });
  if (v && "err" in v) throw new Error(v.err);
  return v.ok;
}

async function waitForPage(sid) {
  for (let i = 0; i < 100; i++) {
    const ready = await run(sid, `return document.readyState === "complete" &&
      document.getElementById("root") !== null && document.getElementById("root").children.length > 0;`).catch(() => false);
    if (ready) return true;
    await sleep(100);
  }
  return false;
}

async function element(sid, testId) {
  const v = await wd("POST", `/session/${sid}/element`, { using: "css selector", value: `[data-testid="${testId}"]` });
  return Object.values(v)[0];
}
async function click(sid, testId) {
  await wd("POST", `/session/${sid}/element/${await element(sid, testId)}/click`, {});
}
async function type(sid, testId, text) {
  const id = await element(sid, testId);
  await wd("POST", `/session/${sid}/element/${id}/clear`, {});
  await wd("POST", `/session/${sid}/element/${id}/value`, { text });
}
async function waitFor(sid, predicateBody, ms) {
  for (let t = 0; t < ms; t += 100) {
    if (await run(sid, predicateBody).catch(() => false)) return true;
    await sleep(100);
  }
  return false;
}

// Creates a room with the page's own dialog, lets a guest join and write, and
// ends with the window's close.
async function roomJourney(sid) {
  const message = "hello from the guest 你好";
  await run(sid, `window.__qmRoomEvents = [];
    await window.__QUILLMERE_BRIDGE__.listen("room-event", (e) => window.__qmRoomEvents.push(e.payload));`);
  await click(sid, "home-create");
  await type(sid, "create-topic", "E2E review");
  await type(sid, "create-name", "Host Hana");
  // Without a passcode and without the relay: the guest dials the host directly.
  for (const box of ["create-passcode", "create-relay"]) {
    const on = await run(sid, `return document.querySelector('[data-testid="${box}"] input, input[data-testid="${box}"]')?.checked ?? null;`);
    if (on) await click(sid, box);
  }
  await click(sid, "create-confirm");
  const opened = await waitFor(sid, `return document.querySelector('[data-testid="room"]') !== null;`, 20000);
  check("the page's create dialog opens a room", opened,
    opened ? "" : String(await run(sid, `return document.body.innerText;`)).slice(0, 300));
  const roomId = await run(sid, `return document.querySelector('[data-testid="invite-room-id"]')?.textContent?.trim() ?? "";`);
  check("the room shows its id", /^qm-[0-9a-f]{4}-[0-9a-f]{4}$/.test(roomId), roomId);

  const guest = collect(spawn(guestBin, [roomId, "", "E2E Guest", message, "60"], {
    env, stdio: ["ignore", "pipe", "inherit"] }));
  const joined = await guest.waitLine((l) => l.startsWith("joined") || l.startsWith("error"), 20000);
  check("the guest joins by the room code", joined === `joined ${roomId}`, String(joined));
  const received = await waitFor(sid, `return window.__qmRoomEvents.some((p) => p.room_id === ${JSON.stringify(roomId)}
    && p.event.event === "message_received" && p.event.message.content === ${JSON.stringify(message)});`, 15000);
  check("the page receives the guest's message as a room-event", received);
  const shown = await waitFor(sid, `return document.body.innerText.includes(${JSON.stringify(message)});`, 5000);
  check("the timeline shows it", shown);
  await sleep(300);
  const shot = Buffer.from(await wd("GET", `/session/${sid}/screenshot`), "base64");
  writeFileSync(path.join(outDir, "room-e2e.png"), shot);

  // Closing the window ends the room for the guest.
  await wd("DELETE", `/session/${sid}`);
  const closed = await guest.waitLine((l) => l.startsWith("event ") && l.includes('"room_closed"'), 10000);
  check("closing the window tells the guest", closed !== undefined &&
    JSON.parse(closed.slice(6)).reason === "桌面端已关闭，自动退出会议并通知绑定 Agent 撤出", String(closed));
  check("the guest leaves on the room's end", (await guest.exited) === 0);
}

let exitCode = 1;
try {
  mkdirSync(outDir, { recursive: true });
  let sid = await startSession(app);
  check("page renders", await waitForPage(sid));

  const info = await run(sid, `return { title: document.title, href: location.href, secure: isSecureContext,
    w: innerWidth, h: innerHeight, bridge: typeof window.__QUILLMERE_BRIDGE__ };`);
  check("shell title", info.title === "Quillmere — 端到端加密 AI Agent 协作会议室", info.title);
  check("start address", info.href === "quillmere-app://localhost/index.html", info.href);
  check("secure context", info.secure === true);
  check("window inner size 1240x800", info.w === 1240 && info.h === 800, `${info.w}x${info.h}`);
  check("bridge present", info.bridge === "object");

  const refused = await run(sid, `
    const out = [];
    for (const name of ["create_Room", "create_room ", "get_room_status"]) {
      try { await window.__QUILLMERE_BRIDGE__.invoke(name, { roomId: "qm-0000-0000" }); out.push("resolved"); }
      catch (e) { out.push(e); }
    }
    return out;`);
  check(
    "names match exactly, and a command looks its room up",
    JSON.stringify(refused) ===
      JSON.stringify(["Command create_Room not found", "Command create_room  not found", "未找到活跃房间: qm-0000-0000"]),
    JSON.stringify(refused),
  );

  // A payload with everything that would break text pasted into a script.
  // Built inside the page so that the key order is the page's own.
  const events = await run(sid, `
    const payload = { room_id: "qm-1a2b-3c4d", n: 5,
      event: { event: "message_received", text: "</script>\\"'\\\\\\\`\\\${x}\\u2028\\u2029 中文 😀 \\u0000" } };
    const bridge = window.__QUILLMERE_BRIDGE__;
    const seen = [];
    const stop = await bridge.listen("room-event", (e) => seen.push(e.payload));
    await bridge.emit("room-event", payload);
    await bridge.emit("bot-pull-event", { line: "not listened" });
    for (let i = 0; i < 50 && seen.length < 1; i++) await new Promise((r) => setTimeout(r, 20));
    stop();
    await new Promise((r) => setTimeout(r, 50));
    await bridge.emit("room-event", { late: true });
    await new Promise((r) => setTimeout(r, 300));
    return { seen: JSON.stringify(seen), sent: JSON.stringify([payload]) };`);
  check("emitted event reaches the listener intact, and not after unlisten",
    events.seen === events.sent, JSON.stringify(events));

  const fetched = await run(sid, `
    const a = await fetch("/index.html");
    const b = await fetch("/assets/nope.js");
    return { a: a.status, type: a.headers.get("content-type"), b: b.status };`);
  check("asset scheme serves the shell", fetched.a === 200 && fetched.type.startsWith("text/html"), JSON.stringify(fetched));
  check("asset scheme answers 404 for an unknown path", fetched.b === 404, JSON.stringify(fetched));

  const stayed = await run(sid, `
    const opened = window.open("https://example.invalid/", "_blank");
    location.href = "https://example.invalid/";
    await new Promise((r) => setTimeout(r, 500));
    return { href: location.href, opened: opened === null };`);
  check("navigation leaves our scheme never", stayed.href === "quillmere-app://localhost/index.html" && stayed.opened,
    JSON.stringify(stayed));

  // Nothing from outside runs or leaves: a remote script, a remote image and a
  // fetch to a loopback server (all would carry a query out), an inline
  // script and eval are all refused, and the server sees no request.
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    const js = req.url.startsWith("/x.js");
    res.writeHead(200, { "content-type": js ? "text/javascript" : "image/svg+xml", "access-control-allow-origin": "*" });
    res.end(js ? "window.__remote = true;" : "<svg xmlns='http://www.w3.org/2000/svg'/>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const outside = await run(sid, `
    const base = "http://127.0.0.1:" + args[0];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
    const load = (el) => new Promise((done) => {
      el.onload = () => done("loaded");
      el.onerror = () => done("refused");
      setTimeout(() => done("no answer"), 3000);
    });
    const s = document.createElement("script");
    s.src = base + "/x.js?leak=secret";
    const script = load(s);
    document.head.appendChild(s);
    const img = new Image();
    const image = load(img);
    img.src = base + "/i.svg?leak=secret";
    let fetched = "reached";
    try { await fetch(base + "/f?leak=secret"); } catch { fetched = "refused"; }
    const inline = document.createElement("script");
    inline.textContent = "window.__inline = true;";
    document.head.appendChild(inline);
    const r = { script: await script, image: await image, fetched };
    await new Promise((done) => setTimeout(done, 300));
    r.remoteRan = window.__remote === true;
    r.inlineRan = window.__inline === true;
    r.violations = [...new Set(violations)].sort();
    r.policy = (await fetch("/index.html")).headers.get("content-security-policy");
    return r;`, server.address().port);
  await new Promise((r) => server.close(r));
  check("a remote script, a remote image and a fetch to loopback are refused",
    outside.script === "refused" && outside.image === "refused" && outside.fetched === "refused" && !outside.remoteRan,
    JSON.stringify(outside));
  check("an inline script does not run", !outside.inlineRan, JSON.stringify(outside));
  check("the refusals are the policy's", JSON.stringify(outside.violations) ===
    JSON.stringify(["connect-src", "img-src", "script-src-elem"]), JSON.stringify(outside.violations));
  check("no request reached the loopback server", hits.length === 0, JSON.stringify(hits));
  check("every asset carries the policy", typeof outside.policy === "string" &&
    outside.policy.includes("default-src 'none'") && outside.policy.includes("script-src quillmere-app:"),
    String(outside.policy));

  const shot = await wd("GET", `/session/${sid}/screenshot`);
  const png = Buffer.from(shot, "base64");
  writeFileSync(path.join(outDir, "app-e2e.png"), png);
  check("screenshot saved", png.length > 1000 && png.subarray(1, 4).toString() === "PNG");

  await run(sid, `localStorage.setItem("quillmere_theme_mode", "light");`);
  if (guestBin && env.QUILLMERE_API_BASE_URL) {
    await roomJourney(sid);
  } else {
    await wd("DELETE", `/session/${sid}`);
  }
  await sleep(500);

  // Local storage lives in the identifier's data folder across restarts.
  sid = await startSession(app);
  await waitForPage(sid);
  const kept = await run(sid, `return localStorage.getItem("quillmere_theme_mode");`);
  check("local storage survives a restart", kept === "light", String(kept));
  const theme = await run(sid, `return document.documentElement.getAttribute("data-theme");`);
  check("light theme applied from storage", theme === "light", String(theme));
  await wd("DELETE", `/session/${sid}`);

  exitCode = checks.failed === 0 ? 0 : 1;
} catch (e) {
  checks.crashed(e);
} finally {
  driver.kill();
  service?.child.kill();
  await sleep(300);
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  } catch {
    // a process that is still exiting may hold files there; /tmp is cleaned anyway
  }
}
console.log(checks.summary());
process.exit(exitCode);
