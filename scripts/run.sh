#!/usr/bin/env bash
# Installs what Quillmere needs, builds the desktop application and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# The application opens a window: say so now, not after the long build.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quillmere opens a window and needs a graphical desktop, but neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Start it from a desktop session, or in a virtual display: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi
bash scripts/install-deps.sh
build="${QM_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
exec "$build/desktop/quillmere-desktop" "$@"
