// Where the page build takes its version and puts its files. The native build
// hands both over (QM_VERSION from project(VERSION), QM_DIST_DIR in its build
// folder); run by hand, the version is read from the same project() line and
// the page goes to dist/ of the default build folder, never into the sources.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

function projectVersion() {
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const m = /project\(\s*quillmere\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(cmake);
  if (!m) throw new Error("CMakeLists.txt has no project(quillmere VERSION x.y.z)");
  return m[1];
}

export const appVersion = process.env.QM_VERSION || projectVersion();
export const distDir = process.env.QM_DIST_DIR || fileURLToPath(new URL("../build/dist", import.meta.url));
