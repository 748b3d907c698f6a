// What the real-window tests share (run them inside xvfb-run): the fake
// directory service, application instances each with its own home folder and
// storage driven through their own WebKitWebDriver, and the ok/FAIL lines.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { sleep, startDriver } from "../tools/webdriver.mjs";

const SKIP = 77;
export const CTRL = "\uE009";
export const RELEASE = "\uE000";
export const ENTER = "\uE007";

const results = { passed: 0, failed: 0 };
export function check(name, ok, detail = "") {
  if (ok) {
    results.passed++;
    console.log(`ok   ${name}`);
  } else {
    results.failed++;
    console.log(`FAIL ${name} ${detail}`);
  }
  return ok;
}

// The fake directory service on a loopback port; it prints its base URL.
function startService(fakeService) {
  const child = spawn(fakeService, [], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/https?:\/\/127\.0\.0\.1:\d+/);
      if (m) resolve({ child, url: m[0] });
    });
    child.on("exit", (code) => reject(new Error(`fake service exited with ${code}`)));
  });
}

const homes = [];
export function instanceEnv(name, serviceUrl) {
  const home = mkdtempSync(path.join(os.tmpdir(), `qm-win-${name}-`));
  homes.push(home);
  return {
    ...process.env,
    QUILLMERE_AUTOMATION: "1",
    QUILLMERE_API_BASE_URL: serviceUrl,
    QUILLMERE_PORT_MAPPING: "off",
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    ASAN_OPTIONS: "detect_leaks=0",
  };
}

// One application window driven through its own WebKitWebDriver, placed
// beside the windows opened before it: a window under another one is not
// painted, and its screenshot would show an old frame.
let placed = 0;
async function openInstance(app, name, serviceUrl, outDir) {
  const { driver, wd, startSession } = await startDriver(instanceEnv(name, serviceUrl), ["ignore", "inherit", "inherit"]);
  const sid = await startSession(app);
  const s = `/session/${sid}`;
  await wd("POST", `${s}/window/rect`, { x: 1280 * placed++, y: 0 });
  const run = async (body, ...args) => {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`;
    const v = await wd("POST", `${s}/execute/async`, { script, args });
    if (v && "err" in v) throw new Error(v.err);
    return v.ok;
  };
  const find = async (testId) => {
    const v = await wd("POST", `${s}/element`, { using: "css selector", value: `[data-testid="${testId}"]` });
    return Object.values(v)[0];
  };
  // Waits until the condition (a script returning truthy) holds, for up to `ms`.
  const waitFor = async (body, ms = 20000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await run(body).catch(() => null);
      if (v) return v;
      if (Date.now() > end) return null;
      await sleep(100);
    }
  };
  const present = (testId) => waitFor(`return !!document.querySelector('[data-testid="${testId}"]');`);
  // A real click through the driver: the page sees a user's activation.
  const click = async (testId) => {
    await present(testId);
    await wd("POST", `${s}/element/${await find(testId)}/click`, {});
  };
  const type = async (testId, text, { clear = false } = {}) => {
    await present(testId);
    const el = await find(testId);
    if (clear) await wd("POST", `${s}/element/${el}/clear`, {});
    await wd("POST", `${s}/element/${el}/value`, { text });
  };
  // The wheel turned over an element, as a mouse would.
  const wheel = async (testId, deltaY) => {
    const el = await find(testId);
    const origin = { "element-6066-11e4-a52e-4f735466cecf": el };
    await wd("POST", `${s}/actions`, {
      actions: [{ type: "wheel", id: "wheel", actions: [{ type: "scroll", x: 0, y: 0, deltaX: 0, deltaY, origin }] }],
    });
  };
  const value = (testId) => run(`return document.querySelector('[data-testid="${testId}"]')?.value ?? null;`);
  const textsOf = (testId) =>
    run(`return [...document.querySelectorAll('[data-testid="${testId}"]')].map((e) => e.textContent);`);
  const screenshot = async (file) => {
    const png = Buffer.from(await wd("GET", `${s}/screenshot`), "base64");
    writeFileSync(path.join(outDir, file), png);
    return png;
  };
  const close = async () => {
    await wd("DELETE", s).catch(() => {});
    driver.kill();
  };
  await waitFor(`return document.querySelector('[data-testid="account-chip"]') !== null;`);
  return { run, click, type, wheel, value, textsOf, waitFor, present, screenshot, close };
}

// The first room of a page life opens the guide; it is closed here.
export async function closeGuide(w) {
  if (await w.waitFor(`return !!document.querySelector('[data-testid="guide-dialog"]');`, 3000)) {
    await w.click("guide-confirm");
  }
}

// Whether the application answers room commands yet (a text when it does not).
async function roomCommandsMissing(w) {
  const answer = await w.run(`
    try { await window.__QUILLMERE_BRIDGE__.invoke("get_room_status", { roomId: "qm-0000-0000" }); return "answered"; }
    catch (e) { return String(e); }`);
  return /^Command \S+ not found$/.test(answer) ? answer : null;
}

// The frame of a window test: the service, a first window ("host"), the skip
// while rooms are missing, clean-up and the closing line; exits the process.
// `body({ host, service, open, spawned })` opens further windows with `open`
// and hands child processes to `spawned` to be ended afterwards.
export async function runWindowTest({ app, fakeService, outDir }, body) {
  let exitCode = 1;
  let service;
  const windows = [];
  const others = [];
  try {
    mkdirSync(outDir, { recursive: true });
    service = await startService(fakeService);
    const open = async (name) => {
      const w = await openInstance(app, name, service.url, outDir);
      windows.push(w);
      return w;
    };
    const host = await open("host");
    const missing = await roomCommandsMissing(host);
    if (missing) {
      console.log(`skipped: the application has no room commands yet (${missing})`);
      exitCode = SKIP;
    } else {
      await body({ host, service, open, spawned: (child) => others.push(child) });
      exitCode = results.failed === 0 ? 0 : 1;
    }
  } catch (e) {
    check(`no error: ${e.stack ?? e}`, false);
    exitCode = 1;
  } finally {
    others.push(service?.child);
    await cleanup(windows, others);
  }
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exit(exitCode);
}

async function cleanup(windows, others) {
  for (const w of windows) await w.close();
  for (const child of others) child?.kill();
  await sleep(300);
  for (const home of homes) {
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 5 });
    } catch {
      // a process that is still exiting may hold files there; /tmp is cleaned anyway
    }
  }
}
