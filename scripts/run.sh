#!/usr/bin/env bash
# Installs what Quillmere needs, builds it and starts the application.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build="${QM_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
app="$build/desktop/quillmere-desktop"
if [ ! -x "$app" ]; then
  echo "Built the libraries; the desktop application is not part of this build yet."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quillmere opens a window and needs a graphical desktop, but neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Start it from a desktop session, or in a virtual display: xvfb-run -a $app" >&2
  exit 1
fi
exec "$app" "$@"
