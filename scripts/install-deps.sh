#!/usr/bin/env bash
# Installs every Debian package (and the page's npm packages) that building,
# running and testing Quillmere needs. Safe to run again; quiet when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libssl-dev libcurl4-openssl-dev
  libre2-dev libicu-dev
  libspdlog-dev libfmt-dev libsimdjson-dev
  libbrotli-dev brotli
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver imagemagick xclip x11-utils desktop-file-utils
  fonts-inter fonts-noto-cjk fonts-noto-color-emoji
  nftables iproute2 vde-switch vde-wirefilter
  libminiupnpc-dev libnatpmp-dev miniupnpd-nftables
  nodejs npm chromium
  clang-19 libclang-rt-19-dev
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# node and npm may come from elsewhere on a developer's machine (and node's own
# installer brings npm): a command already on the path counts as installed.
missing=()
for p in "${packages[@]}"; do
  case "$p" in
    nodejs|npm) command -v "${p/nodejs/node}" >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages of the page and of the companion's MCP client test, each
# pinned by its committed lock file.
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in web companion/tests; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    if [ ! -d "$root/$dir/node_modules" ] || [ "$root/$dir/package-lock.json" -nt "$root/$dir/node_modules/.package-lock.json" ]; then
      echo "install-deps: npm ci in $dir/"
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  fi
done
