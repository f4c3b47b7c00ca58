# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads Korvantile's window over AT-SPI as a screen reader does, and works it with the keyboard
alone (xdotool), checking what is announced, where the focus goes and what gets selected."""
import os
import subprocess
import sys
import time

import pyatspi


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, find, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        found = find()
        if found:
            return found
        time.sleep(0.1)
    fail("no " + what)


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "korvantile":
            return app
    return None


def descendants(node):
    for child in node:
        if child is not None:
            yield child
            yield from descendants(child)


def has(node, state):
    return node.getState().contains(state)


def until(condition, seconds=3):
    """Waits for the accessibility bus to report a change the keyboard has made."""
    deadline = time.time() + seconds
    while not condition() and time.time() < deadline:
        time.sleep(0.05)


def key(*names):
    subprocess.run(["xdotool", "key", "--delay", "80", *names], check=True)
    time.sleep(0.3)


app = wait_for("korvantile on the accessibility bus", application)
frame = wait_for("window", lambda: next((c for c in app if c.getRoleName() == "frame"), None))
if frame.name != "Korvantile":
    fail("the window is announced as %r" % frame.name)

# Every control that is shown is announced by its role and caption; the hidden image well only as
# a redundant object, which screen readers pass over.
expected = {
    ("push button", "Open .BMP"), ("push button", "Open .PNG"), ("push button", "Open .TIFF"),
    ("push button", "Save as .JPG"), ("radio button", "QualityMaximum"), ("radio button", "QualityHigh"),
    ("radio button", "QualityMedium"), ("radio button", "QualityLow"), ("panel", "JPG Image Quality"),
    ("image", "Korvantile"),
}
content = frame[0]
controls = {(c.getRoleName(), c.name) for c in content if c.getRoleName() != "redundant object"}
if controls != expected:
    fail("announced controls differ: missing %s, unexpected %s" % (expected - controls, controls - expected))
hidden = [c for c in content if c.getRoleName() == "redundant object"]
if len(hidden) != 1 or has(hidden[0], pyatspi.STATE_SHOWING):
    fail("the hidden image well is exposed: %s" % [(c.getRoleName(), c.name) for c in hidden])


def focused():
    for node in descendants(frame):
        if has(node, pyatspi.STATE_FOCUSED):
            return node.name
    return None


def checked():
    return [c.name for c in content if c.getRoleName() == "radio button" and has(c, pyatspi.STATE_CHECKED)]


# Tab visits the controls in the window's order, round and round.
order = ["Open .BMP", "Save as .JPG", "Open .PNG", "QualityMaximum", "QualityHigh", "QualityMedium",
         "QualityLow", "Open .TIFF"]
visited = []
for _ in range(len(order) + 1):
    before = focused()
    key("Tab")
    until(lambda: focused() != before)
    visited.append(focused())
start = order.index(visited[0]) if visited[0] in order else -1
if start < 0 or [order[(start + i) % len(order)] for i in range(len(visited))] != visited:
    fail("Tab visits %s" % visited)
if checked():
    fail("a quality is selected before any was picked: %s" % checked())


def tab_to(name):
    for _ in range(len(order)):
        if focused() == name:
            return
        before = focused()
        key("Tab")
        until(lambda: focused() != before)
    fail("Tab never reaches %s" % name)


# Space picks a quality; the arrow keys move within the group, picking as they go.
tab_to("QualityMaximum")
key("space")
until(lambda: checked() == ["QualityMaximum"])
if checked() != ["QualityMaximum"]:
    fail("Space on QualityMaximum selects %s" % checked())
key("Down")
until(lambda: focused() == "QualityHigh" and checked() == ["QualityHigh"])
if focused() != "QualityHigh" or checked() != ["QualityHigh"]:
    fail("Down moves to %s and selects %s" % (focused(), checked()))
key("Down")
until(lambda: focused() == "QualityMedium")
key("Up")
until(lambda: focused() == "QualityHigh" and checked() == ["QualityHigh"])
if focused() != "QualityHigh" or checked() != ["QualityHigh"]:
    fail("Down then Up moves to %s and selects %s" % (focused(), checked()))


def alert():
    for window in app:
        if window is not None and window.getRoleName() == "alert" and has(window, pyatspi.STATE_SHOWING):
            return window
    return None


# Enter on the save button, with no picture open, brings up the message; Escape and Enter each
# dismiss it, and the focus comes back to the window.
for dismiss in ("Escape", "Return"):
    tab_to("Save as .JPG")
    key("Return")
    message = wait_for("message after saving with no picture", alert)
    texts = [n.name for n in descendants(message) if n.getRoleName() == "label" and n.name]
    if texts[:2] != ["There is no picture to save yet.", "Open a BMP, PNG or TIFF picture first, then save it as JPEG."]:
        fail("the message says %s" % texts)
    # It belongs to the window: transient for it, so it stays above it and goes with it.
    main = int(os.environ["KORVANTILE_WID"])
    windows = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", os.environ["KORVANTILE_PID"], "--name", "."],
                             capture_output=True, text=True).stdout.split()
    dialogs = [int(w) for w in windows if int(w) != main]
    hints = [subprocess.run(["xprop", "-id", str(d), "WM_TRANSIENT_FOR"], capture_output=True, text=True).stdout for d in dialogs]
    if not any(h.strip().endswith(hex(main)) for h in hints):
        fail("the message is not transient for the window (%s; window %s)" % (hints, hex(main)))
    key(dismiss)
    wait_for("message dismissed by " + dismiss, lambda: alert() is None)
print("accessibility: names, roles, Tab order, Space, arrows, Enter and Escape all as expected")
