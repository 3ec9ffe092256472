#!/usr/bin/env python3
"""Checks a screen capture of the plug-in window, pixel by pixel.

Usage: check_screen.py SCREEN_PNG PICTURE_PNG WINDOW_X WINDOW_Y [DOWN_NOTES]

- Everywhere outside the button (5, 70, 70 x 20) and the keyboard (80, 10, 560 x 80) the window
  shows the background picture's own pixel, unscaled, from its top-left corner.
- Inside the keyboard: keys 24 to 83, 16 pixels a white key, black keys 0.7 of that wide and 0.7 of
  the keyboard's height long, in JUCE's default colours: white keys white, black keys black with a
  lighter (brighter by 0.4: 72, 72, 72) top seven eighths. Pixels near edges, lines, the top shadow
  and the C keys' labels are left out; every other pixel must match exactly.
- DOWN_NOTES (white notes, comma-separated, e.g. 24,83): these keys show pressed, in the default
  key-down colour (182, 182, 0); all others as above. Note 24 is the leftmost key, 83 the rightmost.
Writes the window's crop next to the capture (window.png) for a look after a failure.
"""
import math
import os
import subprocess
import sys

WIDTH, HEIGHT = 660, 100
BUTTON = (5, 70, 70, 20)
KEYBOARD = (80, 10, 560, 80)
KEY_WIDTH = 16.0
WHITE, BLACK, BLACK_TOP, DOWN = (255, 255, 255), (0, 0, 0), (72, 72, 72), (182, 182, 0)
WHITE_STEPS = [0, 2, 4, 5, 7, 9, 11]


def read_ppm(png, crop=None):
    args = ["convert", png]
    if crop:
        args += ["-crop", crop, "+repage"]
    data = subprocess.run(args + ["-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    # P6 header: magic, width, height, maximum, each followed by one whitespace byte.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos:]
    assert len(pixels) == width * height * 3

    def at(x, y):
        i = (y * width + x) * 3
        return tuple(pixels[i:i + 3])
    return width, height, at


def inside(rect, x, y):
    rx, ry, rw, rh = rect
    return rx <= x < rx + rw and ry <= y < ry + rh


def black_keys():
    """(left, right) of every black key in the keyboard's own coordinates, as JUCE places them."""
    ratio = 0.7
    offsets = [1 - ratio * 0.6, 2 - ratio * 0.4, 4 - ratio * 0.7, 5 - ratio * 0.5, 6 - ratio * 0.3]
    keys = []
    for octave in range(5):                      # notes 24 to 83
        for offset in offsets:
            left = (octave * 7 + offset) * KEY_WIDTH
            keys.append((left, left + KEY_WIDTH * ratio))
    return keys


def white_key_index(note):
    """Position of a white note among the keyboard's white keys, counted from note 24."""
    octave, step = divmod(note - 24, 12)
    assert 0 <= octave < 5 and step in WHITE_STEPS, f"{note} is no visible white key"
    return octave * 7 + WHITE_STEPS.index(step)


def keyboard_expectations(down_notes=()):
    """{(x, y): colour} for the keyboard pixels whose colour is certain, in window coordinates.
    A pixel counts when it lies wholly inside its area with a pixel to spare on every side."""
    kx0, ky0, kw, kh = KEYBOARD
    black_length = kh * 0.7                      # 56
    inner_length = black_length * 7 / 8          # 49
    expected = {}

    def span(low, high):
        return range(math.ceil(low) + 1, math.floor(high) - 1)

    blacks = black_keys()
    for left, right in blacks:
        indent = (right - left) / 8
        for x in span(left + indent, right - indent):
            for y in span(0, inner_length):
                expected[(x, y)] = BLACK_TOP
        for x in span(left, right):
            for y in span(inner_length, black_length):
                expected[(x, y)] = BLACK

    key = int(KEY_WIDTH)
    down_keys = {white_key_index(note) for note in down_notes}
    for x in range(kw):
        if x % key in (0, 1, key - 1):           # the separator line at each key's left edge
            continue
        beside_black = any(left - 1 < x + 1 and x < right + 1 for left, right in blacks)
        is_c_key = (x // key) % 7 == 0
        lowest = 62 if is_c_key else kh - 3      # above the C keys' labels and the bottom line
        for y in range(6, lowest + 1):           # below the top shadow
            if beside_black and y < black_length + 1:
                continue
            expected[(x, y)] = DOWN if x // key in down_keys else WHITE

    return {(kx0 + x, ky0 + y): colour for (x, y), colour in expected.items()}


def main():
    screen, picture, wx, wy = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    down_notes = [int(note) for note in sys.argv[5].split(",")] if len(sys.argv) > 5 else []
    crop = f"{WIDTH}x{HEIGHT}+{wx}+{wy}"
    subprocess.run(["convert", screen, "-crop", crop, "+repage",
                    os.path.join(os.path.dirname(screen), "window.png")], check=True)
    sw, sh, shown = read_ppm(screen, crop)
    assert (sw, sh) == (WIDTH, HEIGHT), (sw, sh)
    pw, ph, drawn = read_ppm(picture)
    assert (pw, ph) == (720, 128), (pw, ph)

    failures = []

    picture_pixels = 0
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if inside(BUTTON, x, y) or inside(KEYBOARD, x, y):
                continue
            picture_pixels += 1
            if shown(x, y) != drawn(x, y):
                failures.append(f"picture pixel ({x}, {y}): shown {shown(x, y)}, picture {drawn(x, y)}")

    expected = keyboard_expectations(down_notes)
    counts = {}
    for (x, y), colour in sorted(expected.items()):
        counts[colour] = counts.get(colour, 0) + 1
        if shown(x, y) != colour:
            failures.append(f"keyboard pixel ({x}, {y}): shown {shown(x, y)}, expected {colour}")

    print(f"picture pixels compared: {picture_pixels}; keyboard pixels compared: "
          f"white {counts.get(WHITE, 0)}, pressed {counts.get(DOWN, 0)}, black {counts.get(BLACK, 0)}, "
          f"black top {counts.get(BLACK_TOP, 0)}")
    if failures:
        print(f"{len(failures)} pixels differ; the first ones:")
        for line in failures[:25]:
            print("  " + line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
