#!/usr/bin/python3
"""A stand-in StatusNotifier watcher and host for the GTK shell's tray icon.

Run inside a private D-Bus session under Xvfb (dbus-run-session, xvfb-run):
it owns org.kde.StatusNotifierWatcher with a host registered, starts the tray
program (gtk_tray.cpp), and once the item registers, reads it as a panel
would: its properties, its icon, its menu over com.canonical.dbusmenu. Then
it acts as a user would: Activate (a left click) must show the settings
window; a click on a menu item must reach the application with that item's
id; a label the application changes must reach the exported menu.

    status_notifier_host.py TRAY_PROGRAM
"""
import subprocess
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>"""
WAIT_S = 60  # a hang guard: every wait ends as soon as its condition holds

failures = []
passes = 0


def check(ok, what):
    global passes
    print("%s: %s" % ("ok" if ok else "FAILED", what), flush=True)
    if ok:
        passes += 1
    else:
        failures.append(what)


class Watcher:
    def __init__(self, bus):
        self.bus = bus
        self.items = []
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self.call, self.get, None)

    def call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            # The item names itself by its bus name, or by its object path on the caller's name.
            service = params.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append(item)
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def get(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [name + path for name, path in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None


def wait_until(loop_ctx, condition, seconds=WAIT_S):
    deadline = GLib.get_monotonic_time() + seconds * 1_000_000
    while not condition() and GLib.get_monotonic_time() < deadline:
        if not loop_ctx.iteration(False):
            GLib.usleep(20_000)
    return condition()


def menu_rows(bus, name, path):
    """(id, label, type, enabled) of every entry of the exported menu's top level."""
    reply = bus.call_sync(name, path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                          Gio.DBusCallFlags.NONE, 5000, None)
    _, (_, _, children) = reply.unpack()
    rows = []
    for child in children:
        cid, props, _ = child
        rows.append((cid, props.get("label", ""), props.get("type", "standard"), props.get("enabled", True),
                     "icon-data" in props))
    return rows


def main():
    program = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus)
    owned = []
    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: owned.append(True), None)
    ctx = GLib.MainContext.default()
    check(wait_until(ctx, lambda: owned), "the stand-in watcher owns its name")

    proc = subprocess.Popen([program], stdout=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    lines = []

    def read():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    try:
        check(wait_until(ctx, lambda: watcher.items), "the tray icon registered with the watcher")
        if not watcher.items:
            return 1
        name, item_path = watcher.items[0]
        props = bus.call_sync(name, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), GLib.VariantType("(a{sv})"),
                              Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        check(props.get("Id") == "io.kestrun.ostrel.desktop", "the item's id (%r)" % props.get("Id"))
        check(props.get("Status") == "Active", "the item is active")
        pixmaps = props.get("IconPixmap") or []
        check(len(pixmaps) == 1 and pixmaps[0][0] == 44 and pixmaps[0][1] == 44 and len(pixmaps[0][2]) == 44 * 44 * 4,
              "the icon is one 44 × 44 ARGB image")
        check(wait_until(ctx, lambda: bus.call_sync(
            name, item_path, "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "ToolTip")), GLib.VariantType("(v)"),
            Gio.DBusCallFlags.NONE, 5000, None).unpack()[0][2] == "Ostrel — ⚪ Démarrage…", 10),
              "the tooltip set from another thread is the item's")
        menu_path = props.get("Menu")
        rows = menu_rows(bus, name, menu_path)
        labels = [(label, kind, enabled) for _, label, kind, enabled, _ in rows]
        check(labels == [("Ostrel", "standard", True), ("", "separator", True), ("⚪ Démarrage…", "standard", False),
                         ("", "separator", True), ("Réglages…", "standard", True),
                         ("Quitter Ostrel", "standard", True)],
              "the exported menu has the tray menu's items and labels (%r)" % labels)
        check(rows and rows[0][4], "the account item carries its picture")

        # A left click on the icon.
        bus.call_sync(name, item_path, "org.kde.StatusNotifierItem", "Activate",
                      GLib.Variant("(ii)", (10, 10)), None, Gio.DBusCallFlags.NONE, 5000, None)
        check(wait_until(ctx, lambda: any(l.startswith("icon ") for l in lines), 20) and
              "icon click left up visible=1" in lines, "Activate is a left click and the window shows (%r)" % lines)

        # Clicks on menu items, as the host sends them; the disabled status line first.
        by_label = {label: cid for cid, label, _, _, _ in rows}
        for label in ("⚪ Démarrage…", "Réglages…"):
            bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (by_label[label], "clicked", GLib.Variant("s", ""), 0)), None,
                          Gio.DBusCallFlags.NONE, 5000, None)
        check(wait_until(ctx, lambda: "menu settings" in lines, 20), "a click on Réglages… reaches the application")
        check("menu status" not in lines, "a click on the disabled status line is ignored")
        check(wait_until(ctx, lambda: [r[1] for r in menu_rows(bus, name, menu_path)][2] == "🟢 À jour", 20),
              "a label changed by the application reaches the exported menu")

        bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (by_label["Quitter Ostrel"], "clicked", GLib.Variant("s", ""), 0)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)
        try:
            code = proc.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "the menu's quit ended the program (exit %s)" % code)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if failures:
        print("--- the program's lines:\n" + "\n".join(lines))
    print("%d passed, %d failed" % (passes, len(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
