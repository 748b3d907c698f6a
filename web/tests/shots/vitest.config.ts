import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The screenshot run: the journeys' harness, one file that only takes pictures.
export default defineConfig({
  root: fileURLToPath(new URL("../..", import.meta.url)),
  test: {
    environment: "node",
    include: ["tests/shots/**/*.shots.ts"],
    globalSetup: ["tests/e2e/serve.ts"],
    testTimeout: 120_000,
    hookTimeout: 30_000,
  },
});
