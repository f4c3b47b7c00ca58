#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Opens a picture in Korvantile's window through the real file chooser, as a person would, and
measures from the Enter that closes the chooser: how long until the window shows the picture and
answers the desktop again, the longest time the window left a _NET_WM_PING unanswered meanwhile,
and how much of the wait the pointer showed a cursor other than the window's usual one (the busy
cursor). Prints one line: "seconds longest_unanswered_ms picture_drawn(yes/no) busy_cursor_percent".

Usage: window_response.py WINDOW_ID BUTTON_X BUTTON_Y PATH RRGGBB [--click-open]
  BUTTON_X, BUTTON_Y: the open button, in window coordinates.
  RRGGBB: the colour the picture shows at (400, 300) in the window, within 48 on each channel.
  --click-open: closes the chooser with a click on its Open button instead of Enter, and measures
  from that click (GTK's chooser itself takes about half a second to answer an Enter typed in its
  location field).
"""
import subprocess
import sys
import time

from Xlib import X, display, protocol
from Xlib.ext import xfixes


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True, text=True).stdout


def window_origin(d, wid):
    """The window's top-left corner on the screen (inside any frame a window manager adds)."""
    at = d.create_resource_object("window", wid).translate_coords(d.screen().root, 0, 0)
    return -at.x, -at.y


def open_dialogs(pid):
    """The program's visible Open dialogs."""
    return subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "^Open$"],
                          capture_output=True, text=True).stdout.split()


def wait_dialog(pid, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = open_dialogs(pid)
        if found:
            return int(found[0])
        time.sleep(0.05)
    raise SystemExit("the Open dialog did not appear")


def open_dialog(d, pid, wx, wy, bx, by, path, click_open):
    """Presses the open button at (bx, by) in the window at (wx, wy), types the path into the
    chooser and closes it with Enter or a click on its Open button; returns the time of that."""
    xdotool("mousemove", "--sync", wx + bx, wy + by, "click", "1")
    dialog = wait_dialog(pid)
    time.sleep(0.4)
    subprocess.run(["xdotool", "windowactivate", "--sync", str(dialog)], capture_output=True)
    xdotool("windowfocus", "--sync", dialog)
    xdotool("key", "ctrl+l")
    time.sleep(0.2)
    xdotool("type", "--delay", "2", path)
    time.sleep(0.3)
    # The pointer stays over the chooser, where a person's pointer is when they press Open.
    if click_open:
        chooser = d.create_resource_object("window", dialog)
        size, at = chooser.get_geometry(), chooser.translate_coords(d.screen().root, 0, 0)
        xdotool("mousemove", "--sync", -at.x + size.width - 50, -at.y + size.height - 22)
        start = time.monotonic()
        xdotool("click", "1")
    else:
        start = time.monotonic()
        xdotool("key", "Return")
    return start


class Pinger:
    def __init__(self, d, wid):
        self.d = d
        self.root = d.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.window = d.create_resource_object("window", wid)
        self.protocols = d.intern_atom("WM_PROTOCOLS")
        self.ping = d.intern_atom("_NET_WM_PING")
        self.serial = 0

    def send(self):
        self.serial += 1
        event = protocol.event.ClientMessage(window=self.window, client_type=self.protocols,
                                             data=(32, [self.ping, self.serial, self.window.id, 0, 0]))
        self.window.send_event(event, event_mask=0)
        self.d.flush()
        return self.serial

    def answered(self, serial, timeout):
        """Waits up to timeout seconds for the answer to the ping; True when it came."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            while self.d.pending_events():
                event = self.d.next_event()
                if (event.type == X.ClientMessage and event.client_type == self.protocols
                        and event.data[1][0] == self.ping and event.data[1][1] == serial):
                    return True
            time.sleep(0.002)
        return False


def pixel(root, x, y):
    data = root.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    return data[2], data[1], data[0]


def cursor_shape(d):
    """The pointer's cursor as its size and hot spot: enough to tell the arrow from the watch."""
    image = d.xfixes_get_cursor_image(d.screen().root)
    return (image.width, image.height, image.xhot, image.yhot)


def main():
    wid, bx, by, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    expected = bytes.fromhex(sys.argv[5])
    pid = int(xdotool("getwindowpid", wid))
    d = display.Display()
    root = d.screen().root
    wx, wy = window_origin(d, wid)
    probe = wx + 400, wy + 300  # inside the picture for any picture that fills the window's height

    def drawn():
        return all(abs(a - b) <= 48 for a, b in zip(pixel(root, *probe), expected))

    pinger = Pinger(d, wid)
    d.xfixes_query_version()
    xdotool("mousemove", "--sync", wx + 400, wy + 300)
    time.sleep(0.2)
    idle_cursor = cursor_shape(d)
    start = open_dialog(d, pid, wx, wy, bx, by, path, "--click-open" in sys.argv)

    longest = 0.0
    drawn_at = None
    busy_samples = samples = 0
    while True:
        sent = time.monotonic()
        serial = pinger.send()
        ok = pinger.answered(serial, 120)
        now = time.monotonic()
        longest = max(longest, now - sent)
        if not ok:
            break
        if drawn_at is None and now - start > 0.1:
            samples += 1
            busy_samples += cursor_shape(d) != idle_cursor
        if drawn_at is None and drawn():
            drawn_at = now
        if drawn_at is not None and now - drawn_at > 0.3:
            break
        if now - start > 300:
            break
        time.sleep(0.01)
    seconds = (drawn_at - start) if drawn_at else float("nan")
    if not drawn_at:
        print("at (400, 300): %02x%02x%02x" % pixel(root, *probe), file=sys.stderr)
    busy = 100 * busy_samples // samples if samples else 0
    print(f"{seconds:.2f} {longest * 1000:.0f} {'yes' if drawn_at else 'no'} {busy}")


if __name__ == "__main__":
    main()
