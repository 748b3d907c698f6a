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
