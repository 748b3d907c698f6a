// The WebKitWebDriver plumbing shared by the end-to-end tests and the start-up
// measurement: a driver on a free loopback port, its commands, a session that
// starts the application, and a window driven by its page's test ids.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// Starts WebKitWebDriver with `env`; `stdio` is passed to spawn. Returns the
// driver process, `wd` (one command; a driver error throws) and `startSession`.
export async function startDriver(env, stdio) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio });

  async function wd(method, route, body) {
    const res = await fetch(base + route, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // Waits for the driver to answer, then starts `app` in a new session.
  async function startSession(app) {
    for (let i = 0; i < 50; i++) {
      try {
        await wd("GET", "/status");
        break;
      } catch {
        await sleep(100);
      }
    }
    const v = await wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: app, args: [] } } },
    });
    return v.sessionId;
  }

  return { driver, wd, startSession };
}

// One application window driven through a WebKitWebDriver of its own with
// `env`: `run` evaluates an async function body in the page, the others find
// elements by their data-testid; screenshots land in `outDir`. Each window is
// placed beside the ones opened before it: a covered window is not painted,
// and its screenshot would show an old frame.
let placed = 0;
export async function openWindow(app, env, outDir) {
  const { driver, wd, startSession } = await startDriver(env, ["ignore", "inherit", "inherit"]);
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
  // Waits for the condition (a script returning truthy) for up to `ms`.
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
