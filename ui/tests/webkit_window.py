#!/usr/bin/python3
"""The settings page in a WebKitGTK window of the program's width, driven from webkit/suite.mjs.

    DISPLAY=:N webkit_window.py

Shows a GTK window 560 x 860 px (the program's settings window) holding a
WebKitGTK view and answers one JSON request per line on stdin with one JSON
line on stdout:

  {"open": URL, "prelude": JS}   a fresh view loading URL, with JS run before
                                 the page's own scripts; answers once loaded
  {"eval": JS}                   the value of the expression JS, as JSON text
  {"keys": ["shift+Tab", ...]}   real key presses through the X server (XTest),
                                 which reach the page along WebKit's own path
  {"grab": [x, y, w, h]}         the pixels of that part of the view (CSS px)
                                 as they are on the screen: base64 RGB rows
  {"height": H}                  the window made H px tall (0: back to 860)
  {"save": PATH, "rect": [x, y, w, h]}
                                 a PNG picture of the view (or of that part
                                 of it) as on the screen
  {"quit": true}

Every answer is {"ok": true, ...} or {"ok": false, "error": TEXT}. Exits 77
(skipped) when the GTK or WebKitGTK bindings or libXtst are missing.
"""
import base64
import ctypes
import ctypes.util
import json
import os
import sys

try:
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import Gdk, GLib, Gtk, WebKit2
except (ImportError, ValueError) as e:
    print(json.dumps({"skip": f"GTK or WebKitGTK bindings missing ({e})"}), flush=True)
    sys.exit(77)

WIDTH, HEIGHT = 560, 860


class XTest:
    """Key presses made by the X server itself, as a keyboard makes them."""

    def __init__(self):
        x11 = ctypes.util.find_library("X11")
        xtst = ctypes.util.find_library("Xtst")
        if not x11 or not xtst:
            raise OSError("libX11 or libXtst missing")
        self.x = ctypes.CDLL(x11)
        self.t = ctypes.CDLL(xtst)
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            raise OSError("no X display")

    def code(self, name):
        sym = self.x.XStringToKeysym(name.encode())
        code = self.x.XKeysymToKeycode(self.dpy, sym) if sym else 0
        if not code:
            raise ValueError(f"no key for {name!r}")
        return code

    def press(self, combo):
        names = combo.split("+")
        mods = [{"shift": "Shift_L", "ctrl": "Control_L", "alt": "Alt_L"}[m.lower()] for m in names[:-1]]
        codes = [self.code(n) for n in mods + [names[-1]]]
        for c in codes:
            self.t.XTestFakeKeyEvent(self.dpy, c, 1, 0)
        for c in reversed(codes):
            self.t.XTestFakeKeyEvent(self.dpy, c, 0, 0)
        self.x.XFlush(self.dpy)


class Driver:
    def __init__(self):
        self.xtest = XTest()
        self.window = Gtk.Window(title="Réglages — Ostrel")
        self.window.set_default_size(WIDTH, HEIGHT)
        self.window.connect("delete-event", lambda *_: True)
        self.view = None
        self.pending_load = None

    def reply(self, **answer):
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()

    def fail(self, text):
        self.reply(ok=False, error=text)

    def open(self, url, prelude):
        content = WebKit2.UserContentManager()
        content.add_script(WebKit2.UserScript(prelude, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
        view = WebKit2.WebView(user_content_manager=content)
        if self.view is not None:
            self.window.remove(self.view)
            self.view.destroy()
        self.view = view
        self.window.add(view)
        self.window.show_all()
        self.window.present()

        def on_load(_view, event):
            if event == WebKit2.LoadEvent.FINISHED and self.pending_load is view:
                self.pending_load = None
                # The window takes the X input focus, as the one window a user
                # clicked, and the view the window's focus: the keys go to the page.
                self.window.get_window().focus(Gdk.CURRENT_TIME)
                view.grab_focus()
                self.reply(ok=True)

        self.pending_load = view
        view.connect("load-changed", on_load)
        view.load_uri(url)

    def eval(self, source):
        def done(view, task):
            try:
                value = view.evaluate_javascript_finish(task)
            except GLib.Error as e:
                self.fail(e.message)
                return
            text = "null" if value.is_undefined() or value.is_null() else value.to_json(0)
            self.reply(ok=True, value=json.loads(text))

        self.view.evaluate_javascript(source, -1, None, None, None, done)

    def screen_rect(self):
        """The view's place on the root window, in pixels."""
        origin = self.window.get_window().get_origin()
        at = self.view.translate_coordinates(self.window, 0, 0)
        alloc = self.view.get_allocation()
        return origin[1] + at[0], origin[2] + at[1], alloc.width, alloc.height

    def picture(self, rect):
        """The pixbuf of `rect` (CSS px in the view; None: all of it), or None."""
        vx, vy, vw, vh = self.screen_rect()
        x, y, w, h = (round(v) for v in rect) if rect else (0, 0, vw, vh)
        x, y = max(0, x), max(0, y)
        w, h = min(w, vw - x), min(h, vh - y)
        if w <= 0 or h <= 0:
            return None
        return Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), vx + x, vy + y, w, h)

    def grab(self, rect):
        pixbuf = self.picture(rect)
        if pixbuf is None:
            self.fail(f"{rect} is outside the view")
            return
        w, h = pixbuf.get_width(), pixbuf.get_height()
        n, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
        data = pixbuf.get_pixels()
        rgb = bytearray()
        for row in range(h):
            line = data[row * stride: row * stride + w * n]
            if n == 3:
                rgb += line
            else:
                for i in range(0, len(line), n):
                    rgb += line[i:i + 3]
        self.reply(ok=True, width=w, height=h, rgb=base64.b64encode(bytes(rgb)).decode())

    def height(self, h):
        self.window.resize(WIDTH, h or HEIGHT)
        self.reply(ok=True)

    def save(self, path, rect):
        pixbuf = self.picture(rect)
        if pixbuf is None:
            self.fail(f"{rect} is outside the view")
            return
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        pixbuf.savev(path, "png", [], [])
        self.reply(ok=True, width=pixbuf.get_width(), height=pixbuf.get_height())

    def handle(self, line):
        try:
            req = json.loads(line)
            if "open" in req:
                self.open(req["open"], req.get("prelude", ""))
            elif "eval" in req:
                self.eval(req["eval"])
            elif "keys" in req:
                for combo in req["keys"]:
                    self.xtest.press(combo)
                self.reply(ok=True)
            elif "grab" in req:
                self.grab(req["grab"])
            elif "height" in req:
                self.height(req["height"])
            elif "save" in req:
                self.save(req["save"], req.get("rect"))
            elif "quit" in req:
                self.reply(ok=True)
                Gtk.main_quit()
            else:
                self.fail("unknown request: " + line.strip())
        except Exception as e:  # one request's fault is the test's to report
            self.fail(f"{type(e).__name__}: {e}")


def main():
    try:
        driver = Driver()
    except OSError as e:
        print(json.dumps({"skip": str(e)}), flush=True)
        return 77

    def on_input(source, _condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        driver.handle(line)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda ch, cond: on_input(sys.stdin, cond))
    driver.reply(ready=True)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
