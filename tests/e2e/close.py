#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Closes Korvantile's window as a window manager does (WM_DELETE_WINDOW) while it works, and
measures how long the window stays on screen and how long the program takes to end.

Usage: close.py WINDOW_ID open PATH
       close.py WINDOW_ID save PATH_OPENED PATH_SAVED
  open: opens PATH through the real file chooser and closes the window half a second after the
        Enter that closes the chooser, while the picture is still being opened.
  save: opens PATH_OPENED and waits until it is drawn, picks "QualityMaximum", saves to
        PATH_SAVED (a file that exists) through the real save dialog and closes the window half a
        second after it has closed.
Prints "gone_after_s ended_after_s"; exits 1 with a sentence when the window or the program stayed
(the window longer than a second, or KORVANTILE_GONE_WITHIN seconds; the program longer than
three: it ends in a few hundredths of a second alone, but a loaded machine running the sanitizer
builds is slower) or the work was over before the
close (the test's picture too small).
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from window_response import open_dialog, open_dialogs, pixel, window_origin, xdotool  # noqa: E402

from Xlib import X, display, protocol  # noqa: E402


# How long a dialog may take to appear or go: a fraction of a second alone, but the sanitizer
# build beside the other tests has taken more than ten (as the window itself may, see lib.sh).
DIALOG_WAIT = 30


def fail(sentence):
    print("FAIL: " + sentence, file=sys.stderr)
    sys.exit(1)


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def ended(pid):
    """Whether the process has exited (a zombie until the shell that started it collects it)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def main():
    wid, mode = int(sys.argv[1]), sys.argv[2]
    d = display.Display()
    root = d.screen().root
    window = d.create_resource_object("window", wid)
    wx, wy = window_origin(d, wid)
    pid = int(xdotool("getwindowpid", wid))
    empty = pixel(root, wx + 400, wy + 300)

    def picture_drawn():
        return pixel(root, wx + 400, wy + 300) != empty

    def noise_drawn():
        """The test's picture, noise scaled down to a mid grey, rather than the empty window or what a
        closed dialog left until the window repaints there (a slow build can take a while)."""
        return all(abs(c - 128) <= 48 for c in pixel(root, wx + 400, wy + 300))

    if mode == "save":
        open_dialog(d, pid, wx, wy, 896, 235, sys.argv[3], click_open=False)
        if not wait_for(picture_drawn, 120):
            fail("the picture to save was not drawn within two minutes")
        # Clicks are dropped while the second decode (the image well's) goes on: clicked until
        # the radio button shows it is chosen, looked at with the pointer away from it (under the
        # pointer it is drawn lit, chosen or not). The sanitizer build decodes slowly.
        away = (wx + 700, wy + 50)
        xdotool("mousemove", "--sync", *away)
        time.sleep(0.2)
        unchosen = pixel(root, wx + 829, wy + 373)

        def chosen():
            xdotool("mousemove", "--sync", wx + 829, wy + 373, "click", "1")
            xdotool("mousemove", "--sync", *away)
            time.sleep(0.2)
            return pixel(root, wx + 829, wy + 373) != unchosen

        if not wait_for(chosen, 120):
            fail("QualityMaximum could not be chosen")
        xdotool("mousemove", "--sync", wx + 896, wy + 501, "click", "1")
        def save_dialogs():
            return subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "^Save$"],
                                  capture_output=True, text=True).stdout.split()

        if not wait_for(save_dialogs, DIALOG_WAIT):
            fail("the Save dialog did not appear")
        dialog = save_dialogs()[0]
        time.sleep(0.4)
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "--window", dialog, "ctrl+a")
        xdotool("type", "--window", dialog, "--delay", "2", sys.argv[4])
        time.sleep(0.2)
        xdotool("key", "--window", dialog, "Return")
        # The chooser asks before it replaces the file there: "Replace".
        time.sleep(0.5)
        xdotool("key", "alt+r")
        if not wait_for(lambda: not save_dialogs(), DIALOG_WAIT):
            fail("the Save dialog did not close")
    else:
        open_dialog(d, pid, wx, wy, 896, 235, sys.argv[3], click_open=False)
        if not wait_for(lambda: not open_dialogs(pid), DIALOG_WAIT):
            fail("the Open dialog did not close")
    time.sleep(0.5)
    if ended(pid):
        fail("the program ended before the window was closed")
    if mode == "open" and noise_drawn():
        fail("the picture was open before the window was closed: make it larger")

    # What the window manager sends when its close button is clicked.
    protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
    window.send_event(protocol.event.ClientMessage(window=window, client_type=protocols,
                                                   data=(32, [delete, X.CurrentTime, 0, 0, 0])), event_mask=0)
    d.flush()
    closed = time.monotonic()

    def gone():
        try:
            return window.get_attributes().map_state != X.IsViewable
        except Exception:  # the window is destroyed
            return True

    # A sanitizer build's window thread waits on the decoders' memory being mapped (the sanitizer's
    # allocator maps more as the window paints): more time there; a second everywhere else.
    limit = float(os.environ.get("KORVANTILE_GONE_WITHIN", "1"))
    if not wait_for(gone, limit):
        fail(f"the window was still on screen {limit:g} s after it was closed")
    gone_after = time.monotonic() - closed
    if not wait_for(lambda: ended(pid), 3.0):
        fail("the program was still running three seconds after its window was closed")
    print(f"{gone_after:.3f} {time.monotonic() - closed:.3f}")


if __name__ == "__main__":
    main()
