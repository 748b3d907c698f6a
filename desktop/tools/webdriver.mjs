// The WebKitWebDriver plumbing shared by the end-to-end test and the start-up
// measurement: a driver on a free loopback port, its commands, and a session
// that starts the application.
import { spawn } from "node:child_process";
import net from "node:net";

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
