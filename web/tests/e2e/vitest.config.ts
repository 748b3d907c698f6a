import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// Browser journeys against the built page in Debian's Chromium.
export default defineConfig({
  root: fileURLToPath(new URL("../..", import.meta.url)),
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.ts"],
    globalSetup: ["tests/e2e/serve.ts"],
    testTimeout: 20_000,
    hookTimeout: 30_000,
    // The machine may be busy with other builds: waits are generous, never timed.
    expect: { poll: { timeout: 10_000 } },
  },
});
