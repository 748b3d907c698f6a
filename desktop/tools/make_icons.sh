#!/usr/bin/env bash
# Draws the application icon (ImageMagick) and writes its renditions into
# desktop/icons/. Run by hand when the art changes; the build uses the files.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/icons"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# A teal rounded square with a white speech ring and its tail: a "Q" that is
# also a chat bubble.
convert -size 1024x1024 xc:none \
  -fill '#0f766e' -draw 'roundrectangle 48,48 976,976 220,220' \
  -fill '#14b8a6' -draw 'roundrectangle 48,48 976,560 220,220' \
  -fill '#0f766e' -draw 'rectangle 48,400 976,600' \
  -fill white -draw 'circle 500,480 500,200' \
  -fill '#0f766e' -draw 'circle 500,480 500,330' \
  -fill white -draw 'polygon 610,610 830,850 700,560' \
  -fill white -draw 'circle 430,480 430,450' -draw 'circle 570,480 570,450' \
  "$tmp/icon-1024.png"

render() { convert "$tmp/icon-1024.png" -filter Lanczos -resize "$1x$1" -strip "PNG32:$2"; }
render 32 "$out/32x32.png"
render 128 "$out/128x128.png"
render 256 "$out/128x128@2x.png"
render 512 "$tmp/512.png"
render 48 "$tmp/48.png"
render 16 "$tmp/16.png"
convert "$tmp/16.png" "$out/32x32.png" "$tmp/48.png" "$out/128x128@2x.png" "$out/icon.ico"

# icns: the magic, the total length, then one entry per size (type, length,
# PNG data), every length big-endian and counting its own 8-byte header.
python3 - "$out/icon.icns" "$out/32x32.png:icp5" "$out/128x128.png:ic07" "$out/128x128@2x.png:ic08" "$tmp/512.png:ic09" <<'PY'
import struct, sys
entries = b""
for arg in sys.argv[2:]:
    path, kind = arg.rsplit(":", 1)
    data = open(path, "rb").read()
    entries += kind.encode() + struct.pack(">I", len(data) + 8) + data
open(sys.argv[1], "wb").write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY
echo "icons written to $out"
