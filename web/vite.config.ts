import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { appVersion, distDir } from "./build-settings.mjs";

// The build must yield exactly five files (shell, one script, one stylesheet,
// logo, favicon): the native side embeds dist/ as it is.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __QM_VERSION__: JSON.stringify(appVersion) },
  build: {
    outDir: distDir,
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: false,
    // Anything a module imports is inlined instead of becoming a sixth file.
    assetsInlineLimit: 1024 * 1024,
    rolldownOptions: {
      output: { codeSplitting: false, assetFileNames: "assets/index-[hash][extname]" },
    },
  },
  test: {
    environment: "jsdom",
  },
});
