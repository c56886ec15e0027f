#!/usr/bin/python3
"""Runs inside dbus-run-session: a mocked StatusNotifierWatcher (python3-dbusmock), then
quaymarten-gui on the X display given. Checks that the item registers and offers its menu,
hides the window with Ctrl+W, shows it again through the menu's first entry and quits through
its last. Prints one line per step; exit status 0 when every step held.

usage: sni_watcher.py GUI_PROGRAM XDOTOOL
"""
import os
import subprocess
import sys
import time

import dbus
import dbusmock

gui, xdotool = sys.argv[1], sys.argv[2]


def step(ok, text):
    print(("ok " if ok else "FAILED ") + text, flush=True)
    if not ok:
        sys.exit(1)


def wait(cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def visible_window():
    r = subprocess.run([xdotool, "search", "--onlyvisible", "--name", "^Quaymarten$"],
                       capture_output=True, text=True)
    return r.stdout.split()


watcher = dbusmock.DBusTestCase.spawn_server(
    "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
    stdout=subprocess.DEVNULL)
bus = dbus.SessionBus()
mock = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                      dbusmock.MOCK_IFACE)
mock.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")

app = subprocess.Popen([gui], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    def registered():
        calls = mock.GetMethodCalls("RegisterStatusNotifierItem")
        return calls[0][1][0] if calls else None
    step(wait(lambda: registered() is not None, 20), "item registered")
    name = str(registered())
    step(name.startswith("org.kde.StatusNotifierItem-"), "item name " + name)

    item = bus.get_object(name, "/StatusNotifierItem")
    props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
    step(str(props.Get("org.kde.StatusNotifierItem", "Menu")) == "/MenuBar", "menu path")
    icons = props.Get("org.kde.StatusNotifierItem", "IconPixmap")
    step(len(icons) == 1 and int(icons[0][0]) == 18, "18-pixel icon")
    menu = dbus.Interface(bus.get_object(name, "/MenuBar"), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, [])
    labels = [str(c[1].get("label", c[1].get("type", ""))) for c in layout[2]]
    step(labels == ["Open Quaymarten", "separator", "Quit Quaymarten"], "menu " + repr(labels))

    step(wait(lambda: visible_window(), 10), "window shown")
    time.sleep(1.0)  # the first frame is up
    win = visible_window()[0]
    # As a keyboard types it (XTEST to the focused window), not a synthetic event.
    subprocess.run([xdotool, "windowfocus", "--sync", win])
    subprocess.run([xdotool, "key", "ctrl+w"])
    step(wait(lambda: not visible_window(), 5), "Ctrl+W hides the window to the item")
    step(app.poll() is None, "still running")

    menu.Event(1, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
    step(wait(lambda: visible_window(), 5), "Open Quaymarten shows it again")

    menu.Event(3, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
    try:
        status = app.wait(10)
    except subprocess.TimeoutExpired:
        status = None
    step(status == 0, "Quit Quaymarten ends the program (status %r)" % status)
finally:
    if app.poll() is None:
        app.kill()
        app.wait()
    watcher.terminate()
    watcher.wait()
