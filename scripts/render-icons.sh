#!/usr/bin/env bash
# Renders the PNG icons in resources/ from resources/zyvrel.svg (rsvg-convert, librsvg2-bin), and
# the Windows icon file from them.
# Run after changing the SVG and commit the PNGs and the icon file with it.
set -euo pipefail
cd "$(dirname "$0")/../resources"
for size in 16 32 48; do
  rsvg-convert -w "$size" -h "$size" zyvrel.svg -o "zyvrel-$size.png"
done
# The Windows program's icon: the three sizes and a 256-pixel image (Explorer's large views).
rsvg-convert -w 256 -h 256 zyvrel.svg -o zyvrel-256.png
python3 ../scripts/make-ico.py zyvrel.ico zyvrel-16.png zyvrel-32.png zyvrel-48.png zyvrel-256.png
