// The installed application (run it inside xvfb-run): `cmake --install` of
// the build into a fresh prefix gives both programs, stripped, and a desktop
// entry that desktop-file-validate passes and whose StartupWMClass is the
// window's class. The installed desktop program, started from that prefix
// with nothing of the build folder on its search path, shows the installed
// companion in Settings → MCP and pulls a fake command-line agent into a room;
// the agent joins through that companion and says hello. Screenshots land in
// OUT_DIR.
//
//   node install_e2e.mjs CMAKE BUILD_DIR FAKE_AGENT FAKE_SERVICE OUT_DIR
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { openWindow, sleep } from "../tools/webdriver.mjs";
import { Checks, createRoomInDialog, startFakeService } from "./e2e_support.mjs";

const [cmake, buildDir, fakeAgent, fakeService, outDir] = process.argv.slice(2);
if (!cmake || !buildDir || !fakeAgent || !fakeService || !outDir) {
  console.error("usage: node install_e2e.mjs CMAKE BUILD_DIR FAKE_AGENT FAKE_SERVICE OUT_DIR");
  process.exit(2);
}

const checks = new Checks();
const check = (...a) => checks.check(...a);

const run = (file, args) => execFileSync(file, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });

const scratch = mkdtempSync(path.join(os.tmpdir(), "qm-install-"));
const prefix = path.join(scratch, "prefix");
const home = path.join(scratch, "home");
let service;
let win;
let exitCode = 1;
try {
  mkdirSync(outDir, { recursive: true });
  run(cmake, ["--install", buildDir, "--prefix", prefix]);
  const desktopBin = path.join(prefix, "bin", "quillmere-desktop");
  const companion = path.join(prefix, "bin", "quillmere");
  const entry = path.join(prefix, "share", "applications", "com.quillmere.desktop.desktop");
  for (const bin of [desktopBin, companion]) {
    const present = existsSync(bin) && (statSync(bin).mode & 0o111) !== 0;
    check(`${path.relative(prefix, bin)} is installed`, present);
    if (!present) continue;
    const sections = run("readelf", ["-S", "-W", bin]);
    check(`${path.relative(prefix, bin)} is stripped`, !/\.debug_info|\.symtab/.test(sections));
  }
  let valid = "";
  try {
    valid = run("desktop-file-validate", [entry]);
  } catch (e) {
    valid = `${e.stdout ?? ""}${e.stderr ?? e}` || "failed";
  }
  check("the desktop entry passes desktop-file-validate", valid === "", valid);
  const wmClass = /^StartupWMClass=(.*)$/m.exec(readFileSync(entry, "utf8"))?.[1];

  // The agent tool on the search path, and no build folder anywhere on it.
  const tools = path.join(scratch, "tools");
  mkdirSync(tools);
  symlinkSync(fakeAgent, path.join(tools, "claude"));
  service = await startFakeService(fakeService);
  win = await openWindow(desktopBin, {
    ...process.env,
    PATH: `${tools}:/usr/bin:/bin`,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    QUILLMERE_AUTOMATION: "1",
    QUILLMERE_API_BASE_URL: service.url,
    QUILLMERE_RELAY_URL: "http://127.0.0.1:9",
    QUILLMERE_PORT_MAPPING: "off",
    ASAN_OPTIONS: "detect_leaks=0",
  }, outDir);

  const windows = run("xwininfo", ["-root", "-tree"]);
  const line = windows.split("\n").find((l) => l.includes('"Quillmere — ') && l.includes("1240x800"));
  const classes = line && /\("([^"]*)" "([^"]*)"\)/.exec(line);
  check("StartupWMClass is the window's class", classes && classes[2] === wmClass, `${line} / ${wmClass}`);

  // Settings → MCP names the installed companion.
  await win.click("settings-btn");
  await win.click("tab-mcp");
  await win.waitFor(`return document.querySelector('[data-testid="mcp-config"]')?.textContent.includes("mcpServers");`, 10000);
  const shown = (await win.textsOf("mcp-config"))[0] ?? "";
  let command = "";
  try {
    command = JSON.parse(shown).mcpServers.quillmere.command;
  } catch {
    // reported below
  }
  check("Settings → MCP shows the installed companion", command === companion && existsSync(command), shown);
  await sleep(500);  // the window paints a moment after the page changed
  await win.screenshot("install-settings-mcp.png");
  await win.run(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`);
  await win.waitFor(`return !document.querySelector('[data-testid="mcp-config"]');`, 5000);

  // A room through the page's own dialog, then the pull-in.
  await win.run(`window.__qmEvents = [];
    for (const name of ["room-event", "bot-pull-event"])
      await window.__QUILLMERE_BRIDGE__.listen(name, (e) => window.__qmEvents.push({ name, payload: e.payload }));`);
  check("the room opens", await createRoomInDialog(win, "Installed pull-in", "Host Ann"), String(await win.textsOf("error-banner")));
  const roomId = (await win.textsOf("invite-room-id"))[0] ?? "";
  const pull = await win.run(`return await window.__QUILLMERE_BRIDGE__.invoke("pull_in_local_bot",
    { args: { room_id: args[0], bot_id: "local-claude-code" } });`, roomId).catch((e) => ({ error: String(e) }));
  check("the pull-in starts", typeof pull?.pull_id === "string", JSON.stringify(pull));
  const hello = await win.waitFor(`return window.__qmEvents.find((e) => e.name === "room-event" &&
    e.payload.event.event === "message_received" && e.payload.event.message.content === "hello")?.payload.event;`, 30000);
  check("the agent joins as the host's own agent and says hello",
    hello?.trust_level === "my_agent" && hello?.message.sender_name === pull?.bot_name, JSON.stringify(hello));
  const end = await win.waitFor(`return window.__qmEvents.find((e) => e.name === "bot-pull-event" &&
    e.payload.exit_code !== undefined)?.payload;`, 30000);
  check("the agent ends by itself", end?.stage === "exited", JSON.stringify(end));
  await win.waitFor(`return document.body.innerText.includes("hello");`, 5000);
  await sleep(500);
  await win.screenshot("install-pull-in.png");
  exitCode = checks.failed === 0 ? 0 : 1;
} catch (e) {
  checks.crashed(e);
} finally {
  await win?.close();
  service?.child.kill();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 5 });
}
console.log(checks.summary());
process.exit(exitCode);
