#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""While the window opens a large picture: it answers pings, repaints what another window
uncovers, and a click on "Open .PNG" meanwhile opens no second dialog.

Usage: responsive.py WINDOW_ID PATH    (the window shows nothing yet; PATH takes over a second)
Exits 0 when all holds, 1 with a sentence saying what did not.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from window_response import Pinger, open_dialog, open_dialogs, pixel, window_origin, xdotool  # noqa: E402

from Xlib import X, display  # noqa: E402


def fail(sentence):
    print("FAIL: " + sentence, file=sys.stderr)
    sys.exit(1)


def main():
    wid, path = int(sys.argv[1]), sys.argv[2]
    d = display.Display()
    root = d.screen().root
    wx, wy = window_origin(d, wid)
    empty = pixel(root, wx + 400, wy + 300)
    pinger = Pinger(d, wid)
    pid = int(xdotool("getwindowpid", wid))

    def still_empty():
        return pixel(root, wx + 400, wy + 300) == empty

    start = open_dialog(d, pid, wx, wy, 896, 235, path, click_open=False)
    longest = 0.0

    def ping_until(condition, seconds, sentence):
        """Pings the window until the condition holds; fails with the sentence after the seconds."""
        nonlocal longest
        end = time.monotonic() + seconds
        while not condition():
            sent = time.monotonic()
            if not pinger.answered(pinger.send(), 5):
                fail("the window left a ping unanswered for 5 seconds while opening the picture")
            longest = max(longest, time.monotonic() - sent)
            if time.monotonic() > end:
                fail(sentence)
            time.sleep(0.01)

    ping_until(lambda: not open_dialogs(pid), 10, "the Open dialog did not close")
    # The window paints its old (empty) content again where the chooser was.
    ping_until(still_empty, 2, "the window did not repaint where the file chooser had been")
    # A window laid over the picture area and taken away again: what it covered is painted again.
    cover = root.create_window(wx + 100, wy + 100, 200, 150, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent,
                               background_pixel=0xFF00FF, override_redirect=True)
    cover.map()
    d.sync()
    ping_until(lambda: pixel(root, wx + 150, wy + 150) == (255, 0, 255), 2, "the covering window did not show")
    cover.unmap()
    d.sync()
    uncovered_at = time.monotonic()
    ping_until(lambda: pixel(root, wx + 150, wy + 150) != (255, 0, 255), 2,
               "the window did not repaint what another window uncovered while it was opening the picture")
    repainted_after = time.monotonic() - uncovered_at
    if not still_empty():
        fail(f"the picture opened too soon for this test ({time.monotonic() - start:.2f} s): make it larger")
    xdotool("mousemove", wx + 896, wy + 235, "click", "1")
    ping_until(lambda: not still_empty(), 120, "the picture was not drawn within two minutes")
    print(f"opened in {time.monotonic() - start:.2f} s; longest unanswered ping {longest * 1000:.0f} ms; "
          f"uncovered area repainted after {repainted_after * 1000:.0f} ms")
    time.sleep(1.0)
    if open_dialogs(pid):
        fail("a click on Open .PNG while the picture was being opened opened a second dialog afterwards")


if __name__ == "__main__":
    main()
