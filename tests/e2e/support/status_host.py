#!/usr/bin/python3
# A status-notifier watcher and host of the tests' own on a private session bus: it owns
# org.kde.StatusNotifierWatcher and a host's name (org.kde.StatusNotifierHost-PID), takes the
# items' registrations and prints "item SERVICE PATH" for each, after "ready" once it is set up.
# The test calls the items itself; a line "menu SERVICE PATH" on standard input makes the host
# read that item's menu (com.canonical.dbusmenu GetLayout, as a host that draws it does) and print
# "menu read". It ends when its standard input closes.
#
# usage: status_host.py BUS_ADDRESS
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
  </interface>
</node>
"""


def main():
    address = sys.argv[1]
    bus = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None,
        None,
    )
    items = []

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            service, item_path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            items.append(service + item_path)
            print("item", service, item_path, flush=True)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (service + item_path,)))
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", items)

    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)
    for name in ("org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierHost-%d" % os.getpid()):
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                              GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0] != 1:
            print("cannot own", name, flush=True)
            return 1
    print("ready", flush=True)

    loop = GLib.MainLoop()
    pending = [b""]

    def read_menu(service, item_path):
        menu = bus.call_sync(service, item_path, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), GLib.VariantType("(v)"),
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        bus.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                      None, Gio.DBusCallFlags.NONE, 5000, None)
        print("menu read", flush=True)

    def on_input(fd, cond):
        data = os.read(fd, 4096)
        if not data:
            loop.quit()
            return False
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            words = line.decode().split()
            if len(words) == 3 and words[0] == "menu":
                read_menu(words[1], words[2])
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
