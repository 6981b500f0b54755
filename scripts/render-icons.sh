#!/usr/bin/env bash
# Renders the PNG icons in resources/ from resources/zyvrel.svg (rsvg-convert, librsvg2-bin).
# Run after changing the SVG and commit the PNGs with it.
set -euo pipefail
cd "$(dirname "$0")/../resources"
for size in 16 32 48; do
  rsvg-convert -w "$size" -h "$size" zyvrel.svg -o "zyvrel-$size.png"
done
