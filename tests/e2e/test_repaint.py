#!/usr/bin/env python3
"""The real program under Xvfb repaints during a slowed download, run after run: screenshots taken
every half second while a file comes at 400 KB/s show the bar growing, counted in pixels of the
bar's colour inside the bar's rectangle, and the Update button disabled. Under a window manager the
window once kept showing its first frame for the whole download in about two runs of five."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, Display, Nginx, ProgramFolder  # noqa: E402

RUNS = 5
BAR_COLOUR = "#008040"           # red 0, green 128, blue 64
BAR_INSIDE = (129, 177, 287, 15)  # the gauge's rectangle inside its border, in window coordinates
UPDATE_BUTTON = (216 + 4, 208 + 4, 97 - 8, 30 - 8)
SIZE = 4_000_000
RATE = "400k"


def count(shot, rect, colour):
    """Pixels of colour inside rect (x, y, width, height) of the picture."""
    x, y, w, h = rect
    text = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "txt:-"],
                          capture_output=True, text=True, check=True).stdout
    return text.count(colour)


def dark_pixels(shot, rect):
    """Pixels of the button's caption colour: black when enabled, grey when disabled."""
    x, y, w, h = rect
    text = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
                           "-threshold", "25%", "txt:-"], capture_output=True, text=True, check=True).stdout
    return text.count("#000000") + text.count("gray(0)")


def main(exe, shots):
    server = make_update({"big.dat": os.urandom(SIZE)})
    with Nginx(server, limit_rate=RATE), Display() as display:
        for run in range(RUNS):
            program = ProgramFolder(exe)
            program.old_copies(["big.dat"])
            app = program.start(display)
            window = display.wait_window("Zelvor Update", pid=app.pid)
            bars, captions = [], []
            # The file takes about 10 s; six pictures over its first 3 s, each a twentieth of the bar on.
            for i in range(6):
                time.sleep(0.5)
                shot = display.screenshot(window, os.path.join(shots, f"repaint-{display.wm or 'bare'}-{run}-{i}.png"))
                bars.append(count(shot, BAR_INSIDE, BAR_COLOUR))
                captions.append(dark_pixels(shot, UPDATE_BUTTON))
            app.kill()
            app.wait(10)
            program.cleanup()
            print(f"run {run}: bar pixels {bars}, dark caption pixels {captions}", flush=True)
            check(bars[0] > 0 or bars[1] > 0, f"run {run}: the bar did not move in the first second: {bars}")
            check(bars[-1] > bars[0] and all(b >= a for a, b in zip(bars, bars[1:])), f"run {run}: the bar did not grow while the file came: {bars}")
            check(bars[-1] < 287 * 15, f"run {run}: the file was not still on its way: {bars}")
            check(captions[-1] == 0, f"run {run}: the Update button shows as enabled during the run: {captions}")
    print(f"e2e repaint: {RUNS} passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir())
