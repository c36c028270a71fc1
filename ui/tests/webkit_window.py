#!/usr/bin/python3
"""The settings page in a WebKitGTK window of the program's width, under Xvfb.

    webkit_window.py URL PRELUDE MEASURE PICTURE

Loads URL in a GTK window 560 px wide with the script PRELUDE run before the
page's own (the scripted native side and the shell's bridge, as the browser
tests install them), evaluates the script MEASURE until it gives a list of
findings (null while the page is not drawn yet), saves a picture of the window
in PICTURE and passes when the list is empty. Run by webkit.mjs; exits 77
(skipped) when the GTK or WebKitGTK bindings are missing.
"""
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
    print(f"skipped: GTK or WebKitGTK bindings missing ({e})")
    sys.exit(77)

# The browser tests' viewport, and a generous bound for a loaded machine.
WIDTH, HEIGHT = 560, 860
WAIT_S = 60
POLL_MS = 200
# The page's light accent (#1f6fe0), the primary button's colour: once the
# window shows it, the drawn page has reached the screen.
ACCENT = bytes([0x1F, 0x6F, 0xE0])


def paints(pixbuf, colour):
    data = pixbuf.get_pixels()
    stride, n, width = pixbuf.get_rowstride(), pixbuf.get_n_channels(), pixbuf.get_width()
    at = data.find(colour)
    while at >= 0:
        column = at % stride
        if column % n == 0 and column < width * n:
            return True
        at = data.find(colour, at + 1)
    return False


def main(url, prelude_path, measure_path, picture):
    with open(prelude_path, encoding="utf-8") as f:
        prelude = f.read()
    with open(measure_path, encoding="utf-8") as f:
        measure = f.read()

    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript(prelude, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView(user_content_manager=content)
    window = Gtk.Window(title="Réglages — Ostrel")
    window.set_default_size(WIDTH, HEIGHT)
    window.add(view)
    window.show_all()

    result = {"status": 1, "findings": None}
    polls = [WAIT_S * 1000 // POLL_MS]

    def save_picture():
        root = Gdk.get_default_root_window()
        x, y = window.get_window().get_origin()[1:]
        alloc = window.get_allocation()
        pixbuf = Gdk.pixbuf_get_from_window(root, x, y, alloc.width, alloc.height)
        polls[0] -= 1
        if not paints(pixbuf, ACCENT) and polls[0] > 0:
            return True  # not on the screen yet: asked again at the next poll
        os.makedirs(os.path.dirname(os.path.abspath(picture)), exist_ok=True)
        pixbuf.savev(picture, "png", [], [])
        print(f"picture of the window: {picture} ({alloc.width}x{alloc.height})")
        Gtk.main_quit()
        return False

    def measured(source, task):
        try:
            value = view.evaluate_javascript_finish(task)
            text = None if value.is_null() or value.is_undefined() else value.to_string()
        except GLib.Error as e:
            print(f"FAILED: the measure did not run: {e.message}")
            Gtk.main_quit()
            return
        if text is None:
            polls[0] -= 1
            if polls[0] <= 0:
                print("FAILED: the page never drew its view")
                Gtk.main_quit()
            else:
                GLib.timeout_add(POLL_MS, poll)
            return
        findings = json.loads(text)
        result["findings"] = findings
        result["status"] = 0 if not findings else 1
        print("in WebKitGTK at", WIDTH, "px:", "nothing sticks out" if not findings else "; ".join(findings))
        GLib.timeout_add(POLL_MS, save_picture)

    def poll():
        view.evaluate_javascript(measure, -1, None, None, None, measured)
        return False

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(POLL_MS, poll)

    view.connect("load-changed", on_load)
    view.load_uri(url)
    GLib.timeout_add_seconds(WAIT_S + 10, lambda: (print("FAILED: timed out"), Gtk.main_quit()))
    Gtk.main()
    return result["status"]


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
