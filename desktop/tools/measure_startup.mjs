// Measures the application (run it inside xvfb-run or on a desktop):
// time from process start to the page's first paint, and the proportional set
// size (PSS) of the UI process and its WebKit web and network processes.
// Driven runs read the paint time from the page; plain runs start the program
// as a user does (no automation) and sample the screen until it stops changing.
//
//   node measure_startup.mjs APP [RUNS]
//
// Use a release build; sanitizer builds are several times larger and slower:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF \
//     -DQM_MODULES="base;webview;desktop"
//   cmake --build build-rel
//   xvfb-run -a -s "-screen 0 1600x1000x24" node desktop/tools/measure_startup.mjs build-rel/desktop/quillmere-desktop 7
// It drives the window through WebKitWebDriver (package webkit2gtk-driver).
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { sleep, startDriver } from "./webdriver.mjs";

const [app, runsArg] = process.argv.slice(2);
if (!app) {
  console.error("usage: node measure_startup.mjs APP [RUNS]");
  process.exit(2);
}
const runs = Number(runsArg ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);

// /proc helpers -------------------------------------------------------------
const clockTicks = 100; // USER_HZ on Linux
const bootTime = Number(/btime (\d+)/.exec(readFileSync("/proc/stat", "utf8"))[1]);

function stat(pid) {
  const s = readFileSync(`/proc/${pid}/stat`, "utf8");
  const close = s.lastIndexOf(")");
  const comm = s.slice(s.indexOf("(") + 1, close);
  const rest = s.slice(close + 2).split(" ");
  return { comm, ppid: Number(rest[1]), startTicks: Number(rest[19]) };
}

function processes() {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      out.push({ pid: Number(d), ...stat(d) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function descendants(root) {
  const all = processes();
  const found = [];
  const queue = [root];
  while (queue.length) {
    const p = queue.shift();
    for (const c of all) {
      if (c.ppid === p) {
        found.push(c);
        queue.push(c.pid);
      }
    }
  }
  return found;
}

function pssKiB(pid) {
  try {
    return Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
  } catch {
    return 0;
  }
}

// one run -------------------------------------------------------------------
// One home for all runs: the first run fills the caches (fonts, shaders,
// local storage) as a user's first start does; the others start warm.
const home = mkdtempSync(path.join(os.tmpdir(), "qm-measure-"));

async function once() {
  const env = {
    ...process.env,
    QUILLMERE_AUTOMATION: "1",
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
  };
  const { driver, wd, startSession } = await startDriver(env, "ignore");
  try {
    const sessionId = await startSession(app);
    const exec = (script) => wd("POST", `/session/${sessionId}/execute/sync`, { script, args: [] });
    let paint = null;
    for (let i = 0; i < 200 && !paint; i++) {
      paint = await exec(`const e = performance.getEntriesByType("paint");
        const fp = e.find((x) => x.name === "first-paint") ?? e.find((x) => x.name === "first-contentful-paint");
        return fp && document.getElementById("root").children.length > 0
          ? { at: performance.timeOrigin + fp.startTime, origin: performance.timeOrigin, name: fp.name } : null;`);
      if (!paint) await sleep(50);
    }
    const ui = descendants(driver.pid).find((p) => p.comm.startsWith("quillmere-desk"));
    const startedAt = (bootTime + ui.startTicks / clockTicks) * 1000;
    await sleep(3000); // let the processes settle
    const kids = descendants(ui.pid);
    const web = kids.filter((p) => p.comm.startsWith("WebKitWebProces"));
    const network = kids.filter((p) => p.comm.startsWith("WebKitNetworkPr"));
    const sum = (list) => list.reduce((a, p) => a + pssKiB(p.pid), 0);
    const result = {
      paintMs: paint.at - startedAt,
      paintKind: paint.name,
      navMs: paint.origin - startedAt,
      ui: pssKiB(ui.pid),
      web: sum(web),
      network: sum(network),
    };
    await wd("DELETE", `/session/${sessionId}`);
    return result;
  } finally {
    driver.kill();
    await sleep(300);
  }
}

// Without the driver: the screen is captured over and over; the page is on
// screen by the end of the first capture that shows the final frame.
async function plain() {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CACHE_HOME: path.join(home, "cache") };
  delete env.QUILLMERE_AUTOMATION;
  const t0 = performance.now();
  const child = spawn(app, [], { env, stdio: "ignore" });
  const frames = [];
  while (performance.now() - t0 < 4000) {
    const shot = spawnSync("import", ["-window", "root", "-depth", "8", "rgb:-"], { maxBuffer: 256 << 20 });
    if (shot.status !== 0) throw new Error("screen capture failed (is imagemagick installed, is DISPLAY set?)");
    frames.push({ at: performance.now() - t0, hash: createHash("md5").update(shot.stdout).digest("hex") });
  }
  const last = frames[frames.length - 1].hash;
  const shownAt = frames.find((f) => f.hash === last).at;
  const distinct = frames.filter((f, i) => i === 0 || f.hash !== frames[i - 1].hash).length;
  const kids = descendants(child.pid);
  const sum = (prefix) => kids.filter((p) => p.comm.startsWith(prefix)).reduce((a, p) => a + pssKiB(p.pid), 0);
  const result = {
    shownMs: shownAt,
    periodMs: (frames[frames.length - 1].at - frames[0].at) / (frames.length - 1),
    distinct,
    ui: pssKiB(child.pid),
    web: sum("WebKitWebProces"),
    network: sum("WebKitNetworkPr"),
  };
  child.kill();
  await new Promise((r) => child.once("exit", r));
  await sleep(300);
  return result;
}

const cold = await once();
const results = [];
for (let i = 0; i < runs; i++) results.push(await once());
const plainRuns = [];
for (let i = 0; i < runs; i++) plainRuns.push(await plain());
try {
  rmSync(home, { recursive: true, force: true, maxRetries: 5 });
} catch {
  // still in use by an exiting process
}
const describe = (r) =>
  `first paint ${r.paintMs.toFixed(0)} ms (${r.paintKind}; navigation starts at ${r.navMs.toFixed(0)} ms); ` +
  `PSS ui ${mib(r.ui)} + web ${mib(r.web)} + network ${mib(r.network)} = ${mib(r.ui + r.web + r.network)} MiB`;
console.log(`cold run: ${describe(cold)}`);
for (const r of results) console.log(`warm run: ${describe(r)}`);
console.log(
  `median of ${runs} warm runs: start to first paint ${median(results.map((r) => r.paintMs)).toFixed(0)} ms; ` +
    `PSS ui ${mib(median(results.map((r) => r.ui)))} MiB, web ${mib(median(results.map((r) => r.web)))} MiB, ` +
    `network ${mib(median(results.map((r) => r.network)))} MiB, total ${mib(median(results.map((r) => r.ui + r.web + r.network)))} MiB`,
);
for (const r of plainRuns) {
  console.log(
    `plain run: page on screen by ${r.shownMs.toFixed(0)} ms (capture every ${r.periodMs.toFixed(0)} ms, ` +
      `${r.distinct} screen states); PSS ui ${mib(r.ui)} + web ${mib(r.web)} + network ${mib(r.network)} = ` +
      `${mib(r.ui + r.web + r.network)} MiB`,
  );
}
console.log(
  `median of ${runs} plain runs: start to page on screen ${median(plainRuns.map((r) => r.shownMs)).toFixed(0)} ms; ` +
    `PSS total ${mib(median(plainRuns.map((r) => r.ui + r.web + r.network)))} MiB`,
);
