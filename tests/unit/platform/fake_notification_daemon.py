#!/usr/bin/python3
# A notification server on the session bus for the GTK notifier's test: it
# appends every body it is sent, one per line, to the file named by its first
# argument, and a line to that name followed by ".caps" at every capability
# question. The second argument says how it answers that question: "markup"
# (the default: it reads markup in bodies, capability "body-markup"), "plain"
# (plain text only) or "silent" (never). Once it owns the name it creates
# that name followed by ".ready".
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

out_path = sys.argv[1]
mode = sys.argv[2] if len(sys.argv) > 2 else "markup"
unanswered = []
loop = GLib.MainLoop()
node = Gio.DBusNodeInfo.new_for_xml(XML)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        with open(out_path + ".caps", "a", encoding="utf-8") as f:
            f.write(sender + "\n")
        if mode == "silent":
            unanswered.append(invocation)  # kept, so that no reply is ever sent
        else:
            caps = ["body", "body-markup"] if mode == "markup" else ["body"]
            invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "ostrel-tests", "1", "1.2")))
    elif method == "Notify":
        with open(out_path, "a", encoding="utf-8") as f:
            f.write(params.unpack()[4] + "\n")
        invocation.return_value(GLib.Variant("(u)", (1,)))
    else:
        invocation.return_value(None)


def on_bus(conn, name):
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call)


def on_name(conn, name):
    open(out_path + ".ready", "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: loop.quit())
loop.run()
