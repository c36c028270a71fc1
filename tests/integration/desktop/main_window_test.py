#!/usr/bin/python3
"""The real ostrel-desktop under Xvfb, signed in to the local test server.

scripts/run-demo starts the test server, opens a session for its demo account,
writes client.json with one synced folder and starts the program, all in a
private folder. The program runs as shipped: this test reads the settings
window from outside, through the accessibility tree that GTK and WebKitGTK
publish on the session's AT-SPI bus, and passes once the page shows the signed-in
view whose folder list names the synced folder, up to date, and whose recent
activity names a file received from the test server. It also saves a picture
of the window.

    main_window_test.py BUILD_DIR SOURCE_DIR SCREENSHOT GTK_SHELL_BUILT

Exits 77 (skipped) when the GTK shell is not built or xvfb-run is missing.
Under Xvfb it runs again inside a private D-Bus session, so that the
accessibility bus, the single-instance lock and the desktop files it touches
are its own.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
INSIDE = "OSTREL_E2E_INSIDE"
# A file that run-demo puts on the test server before the program starts.
SERVER_FILE = "Bienvenue.txt"
# The page's light accent (#1f6fe0), and the height of its header in the picture.
ACCENT = bytes([0x1F, 0x6F, 0xE0])
HEADER_PX = 100
# Generous bounds for a loaded CI machine; every wait ends as soon as its condition holds.
START_WAIT_S = 90
STOP_WAIT_S = 30


def outside(build, source, screenshot, gtk_built):
    xvfb_run = shutil.which("xvfb-run")
    dbus_run = shutil.which("dbus-run-session")
    if gtk_built != "ON" or not xvfb_run:
        print("skipped: the GTK shell is not built or xvfb-run is missing")
        return SKIP
    if not dbus_run:
        print("FAILED: dbus-run-session is missing (package dbus-daemon)")
        return 1
    env = dict(os.environ, **{INSIDE: "1"})
    argv = [xvfb_run, "-a", "-s", "-screen 0 1280x1024x24", dbus_run, "--",
            sys.executable, os.path.abspath(__file__), build, source, screenshot, gtk_built]
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL).returncode


# ---- reading the window through AT-SPI ----

def atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def find_app(Atspi, pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def walk(Atspi, node, out, depth=0):
    """Every node under `node` as (role, name, text), in document order. The
    page's hidden elements are not in the tree; the GTK containers around the
    web view do not all report themselves showing under Xvfb, so no node is
    left out for its state."""
    if node is None or depth > 60:
        return
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        text = ""
        if "Text" in node.get_interfaces():
            text = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ""
        out.append((role, name, text))
        for i in range(node.get_child_count()):
            walk(Atspi, node.get_child_at_index(i), out, depth + 1)
    except Exception:
        # A node that went away while the page re-rendered: the next poll sees the new one.
        return


def window_frame(Atspi, app):
    for i in range(app.get_child_count()):
        child = app.get_child_at_index(i)
        if child is not None and child.get_role_name() == "frame":
            return child
    return None


def page_texts(Atspi, pid):
    app = find_app(Atspi, pid)
    if app is None:
        return None, []
    frame = window_frame(Atspi, app)
    if frame is None or not frame.get_state_set().contains(Atspi.StateType.SHOWING):
        return frame, []
    nodes = []
    walk(Atspi, frame, nodes)
    return frame, nodes


def save_screenshot(path, frame, Atspi):
    """Saves the window's part of the screen; returns the picture."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    x, y, w, h = 0, 0, root.get_width(), root.get_height()
    try:
        ext = frame.get_extents(Atspi.CoordType.SCREEN)
        if ext.width > 0 and ext.height > 0:
            x, y, w, h = max(0, ext.x), max(0, ext.y), ext.width, ext.height
    except Exception:
        pass
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pixbuf.savev(path, "png", [], [])
    return pixbuf


def paints_accent(pixbuf, colour=ACCENT, below=HEADER_PX):
    """True when the picture has pixels of `colour` below the page header: the
    primary button of the signed-in view. A blank window, a page whose script
    was refused or a screen left on an earlier frame has none there."""
    data = pixbuf.get_pixels()
    stride, n = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    for row in range(below, pixbuf.get_height()):
        line = data[row * stride:row * stride + pixbuf.get_width() * n]
        at = line.find(colour)
        while at >= 0:
            if at % n == 0:
                return True
            at = line.find(colour, at + 1)
    return False


# ---- the run ----

def stop(proc):
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(STOP_WAIT_S)
    except subprocess.TimeoutExpired:
        print("FAILED: the program did not stop within %d s of SIGTERM" % STOP_WAIT_S)
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return None


def left_running(work):
    """Processes still running with this run's private folder on their command line."""
    out = subprocess.run(["pgrep", "-f", work], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out if int(p) != os.getpid()]


def remove_tree(path):
    # The web view's helper processes may still be writing for a moment after the program ended.
    deadline = time.monotonic() + STOP_WAIT_S
    while os.path.exists(path) and time.monotonic() < deadline:
        shutil.rmtree(path, ignore_errors=True)
        if os.path.exists(path):
            time.sleep(0.5)


def app_pid(demo_pid):
    """The ostrel-desktop started by run-demo (its child)."""
    try:
        out = subprocess.run(["pgrep", "-P", str(demo_pid), "-x", "ostrel-desktop"],
                             capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None
    except (OSError, ValueError):
        return None


def inside(build, source, screenshot):
    Atspi = atspi()
    failures = []
    passes = 0

    def check(ok, what):
        nonlocal passes
        print("%s: %s" % ("ok" if ok else "FAILED", what))
        if ok:
            passes += 1
        else:
            failures.append(what)

    work = tempfile.mkdtemp(prefix="ostrel-e2e-")
    try:
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        demo = os.path.join(work, "demo")
        folder = os.path.join(demo, "Ostrel")
        env = {k: v for k, v in os.environ.items()
               if k not in ("NO_AT_BRIDGE", "WAYLAND_DISPLAY", "OSTREL_LOGIN", "OSTREL_PASSWORD")}
        # The program writes desktop entries, autostart and bookmarks: all of them into this run's home.
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
                   OSTREL_DEMO_DIR=demo, GDK_BACKEND="x11", NO_COLOR="1",
                   # Xvfb has no GPU buffers to share: with WebKit's DMA-BUF renderer the
                   # screen keeps the first frame, so the picture would not show the page.
                   WEBKIT_DISABLE_DMABUF_RENDERER="1", MESA_SHADER_CACHE_DISABLE="true")
        log_path = os.path.join(work, "run.log")
        with open(log_path, "w") as log:
            proc = subprocess.Popen(["bash", os.path.join(source, "scripts", "run-demo"), build],
                                    env=env, stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        shown = False
        last = []
        frame = None
        server = None
        pid = None
        deadline = time.monotonic() + START_WAIT_S
        while time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.5)
            if server is None:
                with open(log_path) as f:
                    m = re.search(r"serveur de test : (http://127\.0\.0\.1:\d+)", f.read())
                server = m.group(1) if m else None
            if pid is None:
                pid = app_pid(proc.pid)
                continue
            frame, last = page_texts(Atspi, pid)
            if page_shows(last, folder):
                shown = True
                break

        check(server is not None, "the test server started and a session was opened")
        check(pid is not None, "ostrel-desktop started")
        check(shown, "the settings window shows the signed-in page")
        check(button_shown(last, "Se déconnecter") and not button_shown(last, "Se connecter"),
              "the signed-in view is shown, not the sign-in form")
        check(folder_up_to_date(last, folder), "the folder list names the synced folder " + folder + ", up to date")
        check(server_file_listed(last), "recent activity names " + SERVER_FILE + ", received from the test server")
        if frame is not None:
            # The last paint may follow the accessibility tree: pictures until one shows the
            # page. A picture is also kept when the page did not come up, to show what it did.
            deadline = time.monotonic() + (START_WAIT_S if shown else 0)
            while True:
                try:
                    picture = save_screenshot(screenshot, frame, Atspi)
                except Exception as e:
                    picture = None
                    print("no screenshot: %s" % e)
                    break
                if paints_accent(picture) or time.monotonic() > deadline:
                    print("screenshot: " + screenshot)
                    break
                time.sleep(0.5)
            check(shown and picture is not None and paints_accent(picture),
                  "the screen shows the signed-in page (its primary button is painted)")

        code = stop(proc)
        check(code == 0, "SIGTERM stopped run-demo (exit %s)" % code)
        left = left_running(work)
        check(not left, "the program and the test server have ended")
        for p in left:
            os.kill(p, signal.SIGKILL)
        if failures:
            print("--- what the window showed ---")
            for role, name, text in last:
                print("  %s %r %r" % (role, name[:80], text[:120]))
            print("--- run-demo output ---")
            with open(log_path) as f:
                sys.stdout.write(f.read()[-6000:])
    finally:
        remove_tree(work)
    print("%d passed, %d failed" % (passes, len(failures)))
    return 0 if not failures else 1


def rows_under(nodes, heading):
    """The texts of the list items under the card heading `heading`."""
    rows, in_card = [], False
    for role, name, text in nodes:
        if role == "heading":
            in_card = (name or text).casefold() == heading.casefold()
        elif in_card and role == "list item":
            rows.append(text or name)
    return rows


def button_shown(nodes, label):
    return any(role == "push button" and name == label for role, name, _ in nodes)


def folder_up_to_date(nodes, folder):
    return any(row.startswith(folder + "\n") and "À jour" in row
               for row in rows_under(nodes, "Dossiers synchronisés"))


def server_file_listed(nodes):
    return any(row.startswith(SERVER_FILE + "\n") for row in rows_under(nodes, "Activité récente"))


def page_shows(nodes, folder):
    """The signed-in view is up, its folder list names the folder, up to date,
    and the file that the server held has arrived."""
    return (button_shown(nodes, "Se déconnecter") and not button_shown(nodes, "Se connecter")
            and folder_up_to_date(nodes, folder) and server_file_listed(nodes))


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    build, source, screenshot, gtk_built = sys.argv[1:]
    if os.environ.get(INSIDE) != "1":
        return outside(build, source, screenshot, gtk_built)
    return inside(os.path.abspath(build), os.path.abspath(source), os.path.abspath(screenshot))


if __name__ == "__main__":
    sys.exit(main())
