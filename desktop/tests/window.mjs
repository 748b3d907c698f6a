// What the tests with several real windows share (run them inside xvfb-run):
// the fake directory service, application instances each with its own home
// folder and storage, the ok/FAIL lines and the clean-up.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { openWindow, sleep } from "../tools/webdriver.mjs";
import { Checks, startFakeService } from "./e2e_support.mjs";
export { closeGuide, createRoomInDialog } from "./e2e_support.mjs";

export const CTRL = "\uE009";
export const RELEASE = "\uE000";
export const ENTER = "\uE007";

const checks = new Checks();
export const check = (...a) => checks.check(...a);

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

// The frame of a window test: the service, a first window ("host"), clean-up
// and the closing line; exits the process. `body({ host, service, open,
// spawned })` opens further windows with `open` and hands child processes to
// `spawned` to be ended afterwards.
export async function runWindowTest({ app, fakeService, outDir }, body) {
  let service;
  const windows = [];
  const others = [];
  try {
    mkdirSync(outDir, { recursive: true });
    service = await startFakeService(fakeService);
    const open = async (name) => {
      const w = await openWindow(app, instanceEnv(name, service.url), outDir);
      windows.push(w);
      return w;
    };
    const host = await open("host");
    await body({ host, service, open, spawned: (child) => others.push(child) });
  } catch (e) {
    checks.crashed(e);
  } finally {
    others.push(service?.child);
    await cleanup(windows, others);
  }
  console.log(checks.summary());
  process.exit(checks.failed === 0 ? 0 : 1);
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
