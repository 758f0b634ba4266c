#!/usr/bin/python3
# Plays the user at GNOME's remote desktop dialog (xdg-desktop-portal-gnome) through AT-SPI: ticks
# "Allow remote interaction", then presses Share. Prints "accepted" and exits 0 once it has, or
# exits 1 when no dialog came within the seconds given as the first argument. With "cancel" as the
# second argument it presses Cancel instead and prints "cancelled".
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

PORTAL = "xdg-desktop-portal-gnome"


def find(node, role, name):
    if node.get_role() == role and (node.get_name() or "").endswith(name):
        return node
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        found = child and find(child, role, name)
        if found:
            return found
    return None


def dialog_controls():
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is None or application.get_name() != PORTAL:
            continue
        box = find(application, Atspi.Role.CHECK_BOX, "Allow remote interaction")
        share = find(application, Atspi.Role.PUSH_BUTTON, "Share")
        cancel = find(application, Atspi.Role.PUSH_BUTTON, "Cancel")
        if box and share and cancel:
            return box, share, cancel
    return None


def has(node, state):
    return node.get_state_set().contains(state)


def main():
    deadline = time.monotonic() + float(sys.argv[1])
    while time.monotonic() < deadline:
        try:
            controls = dialog_controls()
            if controls:
                box, share, cancel = controls
                if len(sys.argv) > 2 and sys.argv[2] == "cancel":
                    cancel.do_action(0)
                    print("cancelled", flush=True)
                    return 0
                if not has(box, Atspi.StateType.CHECKED):
                    box.do_action(0)  # toggle
                while not has(box, Atspi.StateType.CHECKED) and time.monotonic() < deadline:
                    time.sleep(0.02)
                share.do_action(0)  # click
                print("accepted", flush=True)
                return 0
        except GLib.Error:
            pass  # a window that went while it was read
        time.sleep(0.05)
    return 1


sys.exit(main())
