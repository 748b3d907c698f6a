// What the end-to-end tests share: their check lines with the closing count,
// and the fake service program.
import { spawn } from "node:child_process";

// One "ok" or "FAIL" line per check; `summary` is the closing
// "N passed, N failed" line.
export class Checks {
  passed = 0;
  failed = 0;

  check(name, ok, detail = "") {
    if (ok) {
      this.passed++;
      console.log(`ok   ${name}`);
    } else {
      this.failed++;
      console.log(`FAIL ${name} ${detail}`);
    }
    return ok;
  }

  // A run that ended early counts as one more failure.
  crashed(e) {
    console.log(`FAIL ${e.stack ?? e}`);
    this.failed++;
  }

  summary() {
    return `${this.passed} passed, ${this.failed} failed`;
  }
}

// The fake service on a loopback port of its own; resolves once it has
// printed its base URL.
export function startFakeService(bin) {
  const child = spawn(bin, [], { stdio: ["ignore", "pipe", "inherit"] });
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

// The first room of a page life opens the guide; it is closed here.
export async function closeGuide(w) {
  if (await w.waitFor(`return !!document.querySelector('[data-testid="guide-dialog"]');`, 3000)) {
    await w.click("guide-confirm");
  }
}

// A room made through the page's create dialog, direct connections only, the
// guide closed after it; whether the room opened.
export async function createRoomInDialog(w, topic, name) {
  await w.click("home-create");
  await w.type("create-topic", topic, { clear: true });
  await w.type("create-name", name, { clear: true });
  await w.click("create-relay");
  await w.click("create-confirm");
  const opened = !!(await w.present("room"));
  await closeGuide(w);
  return opened;
}
