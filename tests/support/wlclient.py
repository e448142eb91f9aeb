#!/usr/bin/python3
"""A Wayland client for tests: one full-screen GTK 3 window that paints a
known picture and reports what reaches it.

The picture is four flat quadrants of the window, so a capture of the
output it covers is known from the output's size alone:

    top left  #e02020   top right     #20c040
    bottom left #2040c0 bottom right  #f0e040

Reports go to standard output, one JSON object a line, flushed at once,
each with "t": when it was handled, in seconds of CLOCK_MONOTONIC:

    {"ready": true, "width": W, "height": H}      the window was drawn at a new size W x H
    {"key": NAME, "down": B, "text": T, "mods": [..]}  a key (keyval name, its text)
    {"button": N, "down": B, "x": X, "y": Y}        a button at window position X, Y
    {"scroll": DIR, "dx": DX, "dy": DY}             a wheel turn ("up", "down", "left",
                                                    "right" or "smooth")
    {"motion": true, "x": X, "y": Y}                only with --motion (the pointer came
                                                    in at X, Y or moved there)
    {"focus": B}                                    the window got (true) or lost the keyboard
    {"clip": T}                                     another program put text T on the clipboard
    {"copied": T}                                   we asked to put T on the clipboard

Commands come as JSON lines on the descriptor given with --commands
(standard input by default):

    {"copy": T}                         put text T on the clipboard
    {"fill": "#rrggbb", "rect": [x, y, w, h]}  paint a rectangle over the quadrants
                                        (the whole window without "rect")
    {"clear": true}                     back to the bare quadrants

After each drawing it reports {"drawn": N}, N counting the drawings.

Nothing here is specific to one compositor: it runs on any that offers
xdg-shell (sway, mutter). Run it with GDK_BACKEND=wayland and
WAYLAND_DISPLAY set.
"""

import argparse
import json
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

QUADRANTS = [(0xE0, 0x20, 0x20), (0x20, 0xC0, 0x40), (0x20, 0x40, 0xC0), (0xF0, 0xE0, 0x40)]


def emit(obj):
    obj["t"] = time.monotonic()  # when it was handled: CLOCK_MONOTONIC seconds
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Client:
    def __init__(self, motion, commands_fd):
        self.own_text = None  # the text we last put on the clipboard
        self.drawn = None  # the size last drawn at
        self.draws = 0
        self.fills = []  # (rect or None, (r, g, b)) painted over the quadrants, in order
        self.win = Gtk.Window(title="tazu-wlclient")
        self.win.set_decorated(False)
        self.win.set_app_paintable(True)
        area = Gtk.DrawingArea()
        area.set_can_focus(True)
        mask = (Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK
                | Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.KEY_RELEASE_MASK
                | Gdk.EventMask.SCROLL_MASK | Gdk.EventMask.SMOOTH_SCROLL_MASK)
        if motion:
            mask |= Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK
        area.add_events(mask)
        area.connect("draw", self.draw)
        area.connect("button-press-event", self.button, True)
        area.connect("button-release-event", self.button, False)
        area.connect("scroll-event", self.scroll)
        if motion:
            area.connect("motion-notify-event", self.motion)
            area.connect("enter-notify-event", self.motion)
        self.win.connect("key-press-event", self.key, True)
        self.win.connect("key-release-event", self.key, False)
        self.win.connect("focus-in-event", lambda *_: emit({"focus": True}))
        self.win.connect("focus-out-event", lambda *_: emit({"focus": False}))
        self.win.connect("destroy", lambda *_: Gtk.main_quit())
        self.win.add(area)
        self.area = area
        self.clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        self.clipboard.connect("owner-change", self.owner_change)
        self.win.fullscreen()
        self.win.show_all()
        area.grab_focus()
        channel = GLib.IOChannel.unix_new(commands_fd)
        GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                          self.command)
        self.commands = os.fdopen(commands_fd, "r", encoding="utf-8", closefd=False)

    def draw(self, widget, cr):
        w, h = widget.get_allocated_width(), widget.get_allocated_height()
        half_w, half_h = w // 2, h // 2
        boxes = [(0, 0, half_w, half_h), (half_w, 0, w - half_w, half_h),
                 (0, half_h, half_w, h - half_h), (half_w, half_h, w - half_w, h - half_h)]
        for (x, y, bw, bh), (r, g, b) in zip(boxes, QUADRANTS):
            cr.set_source_rgb(r / 255, g / 255, b / 255)
            cr.rectangle(x, y, bw, bh)
            cr.fill()
        for rect, (r, g, b) in self.fills:
            cr.set_source_rgb(r / 255, g / 255, b / 255)
            cr.rectangle(*(rect or (0, 0, w, h)))
            cr.fill()
        if self.drawn != (w, h):
            self.drawn = (w, h)
            emit({"ready": True, "width": w, "height": h})
        self.draws += 1
        emit({"drawn": self.draws})
        return True

    def key(self, _widget, event, down):
        cp = Gdk.keyval_to_unicode(event.keyval)
        text = chr(cp) if cp else ""
        mods = []
        for flag, name in ((Gdk.ModifierType.SHIFT_MASK, "shift"), (Gdk.ModifierType.CONTROL_MASK, "control"),
                           (Gdk.ModifierType.MOD1_MASK, "alt"), (Gdk.ModifierType.MOD5_MASK, "altgr"),
                           (Gdk.ModifierType.LOCK_MASK, "lock")):
            if event.state & flag:
                mods.append(name)
        emit({"key": Gdk.keyval_name(event.keyval), "down": down, "text": text,
              "code": event.hardware_keycode, "mods": mods})
        return True

    def button(self, _widget, event, down):
        if event.type not in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
            return True  # the double- and triple-click events repeat a press
        emit({"button": event.button, "down": down, "x": event.x, "y": event.y})
        return True

    def scroll(self, _widget, event):
        names = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
                 Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right",
                 Gdk.ScrollDirection.SMOOTH: "smooth"}
        ok, dx, dy = event.get_scroll_deltas()
        emit({"scroll": names.get(event.direction, "other"), "dx": dx if ok else 0, "dy": dy if ok else 0})
        return True

    def motion(self, _widget, event):
        emit({"motion": True, "x": event.x, "y": event.y})
        return True

    def owner_change(self, clipboard, _event):
        clipboard.request_text(self.got_text)

    def got_text(self, _clipboard, text):
        if text is None:
            return
        if text != self.own_text:
            emit({"clip": text})

    def command(self, _channel, condition):
        line = self.commands.readline()
        if not line:
            return False  # the test closed its end: no more commands
        try:
            cmd = json.loads(line)
        except ValueError:
            emit({"error": "not JSON: " + line.strip()})
            return True
        if "copy" in cmd:
            self.own_text = cmd["copy"]
            self.clipboard.set_text(cmd["copy"], -1)
            self.clipboard.store()
            emit({"copied": cmd["copy"]})
        if "fill" in cmd:
            colour = cmd["fill"].lstrip("#")
            rgb = tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))
            rect = cmd.get("rect")
            self.fills.append((tuple(rect) if rect else None, rgb))
            self.area.queue_draw()
        if cmd.get("clear"):
            self.fills = []
            self.area.queue_draw()
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--motion", action="store_true", help="report pointer motion too")
    parser.add_argument("--commands", type=int, default=0, help="descriptor the commands come on")
    args = parser.parse_args()
    if Gdk.Display.get_default() is None:
        sys.stderr.write("wlclient: no display (WAYLAND_DISPLAY, GDK_BACKEND=wayland)\n")
        return 2
    Client(args.motion, args.commands)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
