#!/usr/bin/env bash
# Generates resources/TarnvelBridge.png, the plug-in window background (needs ImageMagick 6 and DejaVu fonts).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/TarnvelBridge.png}"
fonts=/usr/share/fonts/truetype/dejavu
bold="$fonts/DejaVuSans-Bold.ttf"
light="$fonts/DejaVuSans.ttf"

# Canvas 720x128; only the top-left 660x100 is ever shown.
convert -size 720x128 xc:'#16191e' \
    \( -size 660x100 gradient:'#2c323b-#14171c' \) -geometry +0+0 -composite \
    -fill none \
    -stroke '#4a525e' -strokewidth 1 -draw 'rectangle 0,0 659,99' \
    -stroke '#0b0d10' -draw 'rectangle 1,1 658,98' \
    -stroke '#363d47' -draw 'line 2,2 657,2' \
    -stroke '#3a8fb7' -draw 'line 8,5 72,5' \
    -stroke '#2a4f63' -draw 'line 8,6 72,6' \
    -stroke none -antialias \
    -font "$bold" -pointsize 14 -fill '#e6e9ee' \
    -gravity NorthWest -annotate +8+13 'Tarnvel' \
    -fill '#7fc4e4' -annotate +8+29 'Bridge' \
    -font "$light" -pointsize 8 -fill '#8a929e' \
    -annotate +9+48 'INSTRUMENT' \
    -stroke '#2f353e' -strokewidth 1 -draw 'line 8,62 72,62' \
    -stroke none \
    -fill '#0e1013' -draw 'circle 650,10 650,13' -draw 'circle 650,90 650,93' \
    -fill '#3c434d' -draw 'circle 650,10 650,12' -draw 'circle 650,90 650,92' \
    -stroke '#15181c' -strokewidth 1 -draw 'line 649,10 651,10' -draw 'line 649,90 651,90' \
    -stroke none -fill '#3a8fb7' -draw 'rectangle 649,40 650,59' \
    -strip -type TrueColor -depth 8 \
    -define png:color-type=2 -define png:bit-depth=8 \
    -define png:exclude-chunk=date,time,tIME \
    +set date:create +set date:modify \
    -interlace none \
    "PNG24:$out"
