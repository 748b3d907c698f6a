import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The page's benchmarks: `npm run bench`.
export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: { environment: "node", benchmark: { include: ["bench/**/*.bench.ts"] } },
});
