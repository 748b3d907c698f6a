import { fileURLToPath } from "node:url";
import { defineConfig, mergeConfig } from "vitest/config";
import base from "../../vite.config.ts";

// The page's unit tests, all of them in this folder.
export default mergeConfig(
  base,
  defineConfig({
    root: fileURLToPath(new URL("../..", import.meta.url)),
    test: { include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"] },
  }),
);
