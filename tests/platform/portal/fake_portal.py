#!/usr/bin/python3
"""A desktop portal of the tests' own: org.freedesktop.portal.Desktop on a private session bus,
speaking the documented GlobalShortcuts and RemoteDesktop interfaces with their Request and
Session objects. It can accept, decline, stay silent or lack either interface, records every call
it gets, and keeps the restore tokens it handed out in a state file, so that a second run tells
whether the dialog would have been shown again.

Usage: fake_portal.py ADDRESS STATE_FILE [--shortcuts MODE] [--keyboard MODE] [--keyboard-version N]
MODE: accept, decline, end (the desktop ends the request: response 2), silent (never answers the
request that asks the user), missing.
The control object /control (org.pelzan.FakePortal) emits Activated/Deactivated and answers
the calls recorded so far as JSON. Prints "ready" once its name is owned.
"""

import argparse
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PORTAL = "/org/freedesktop/portal/desktop"

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response"><arg type="u"/><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.pelzan.FakePortal">
    <method name="Activate"><arg type="s" direction="in"/></method>
    <method name="Deactivate"><arg type="s" direction="in"/></method>
    <method name="Calls"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Portal:
    def __init__(self, conn, args):
        self.conn = conn
        self.args = args
        self.node = Gio.DBusNodeInfo.new_for_xml(XML)
        self.calls = []
        self.objects = []
        self.shortcut_session = None
        self.keyboard = {}  # session path -> {"token": offered restore token}
        self.allowed = {}  # session path -> True once started
        self.counter = 0
        try:
            with open(args.state) as f:
                self.tokens = json.load(f)
        except (OSError, ValueError):
            self.tokens = []

        def iface(name):
            return self.node.lookup_interface(name)

        if args.shortcuts != "missing":
            self.export(PORTAL, iface("org.freedesktop.portal.GlobalShortcuts"))
        if args.keyboard != "missing":
            self.export(PORTAL, iface("org.freedesktop.portal.RemoteDesktop"))
        self.export("/control", iface("org.pelzan.FakePortal"))

    def export(self, path, info):
        self.objects.append(self.conn.register_object(path, info, self.on_call, self.on_property, None))

    def record(self, **what):
        self.calls.append(what)

    def on_property(self, conn, sender, path, interface, name):
        if name == "version":
            if interface.endswith("RemoteDesktop"):
                return GLib.Variant("u", self.args.keyboard_version)
            return GLib.Variant("u", 1)
        if name == "AvailableDeviceTypes":
            return GLib.Variant("u", 7)
        return None

    def request(self, sender, options, answer):
        """Exports the Request object at the documented path and answers it after the reply."""
        token = options.get("handle_token", "t%d" % self.counter)
        path = "%s/request/%s/%s" % (PORTAL, sender[1:].replace(".", "_"), token)
        self.export(path, self.node.lookup_interface("org.freedesktop.portal.Request"))
        if answer is not None:
            code, results = answer

            def respond():
                self.conn.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                                      GLib.Variant("(ua{sv})", (code, results)))
                return False

            GLib.idle_add(respond)
        return GLib.Variant("(o)", (path,))

    def session(self, sender, options):
        path = "%s/session/%s/%s" % (PORTAL, sender[1:].replace(".", "_"), options["session_handle_token"])
        self.export(path, self.node.lookup_interface("org.freedesktop.portal.Session"))
        return path

    def on_call(self, conn, sender, path, interface, method, params, invocation):
        args = params.unpack()
        short = interface.rsplit(".", 1)[-1]
        self.counter += 1
        if interface == "org.pelzan.FakePortal":
            if method == "Calls":
                invocation.return_value(GLib.Variant("(s)", (json.dumps(self.calls),)))
                return
            signal = "Activated" if method == "Activate" else "Deactivated"
            conn.emit_signal(None, PORTAL, "org.freedesktop.portal.GlobalShortcuts", signal,
                             GLib.Variant("(osta{sv})", (self.shortcut_session or "/", args[0], 0, {})))
            invocation.return_value(None)
            return
        if method in ("Close",):
            self.record(interface=short, method=method, path=path)
            invocation.return_value(None)
            return
        if method == "CreateSession":
            options = args[0]
            session = self.session(sender, options)
            if short == "GlobalShortcuts":
                self.shortcut_session = session
            self.record(interface=short, method=method)
            results = {"session_handle": GLib.Variant("s", session)}
            invocation.return_value(self.request(sender, options, (0, results)))
            return
        if method == "BindShortcuts":
            session, shortcuts, _parent, options = args
            asked = [{"id": i, "description": p.get("description"), "trigger": p.get("preferred_trigger")}
                     for i, p in shortcuts]
            self.record(interface=short, method=method, shortcuts=asked)
            mode = self.args.shortcuts
            if mode == "accept":
                bound = [(s["id"], {"description": GLib.Variant("s", s["description"] or ""),
                                    "trigger_description": GLib.Variant("s", "Right Ctrl")}) for s in asked]
                answer = (0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
            elif mode == "decline":
                answer = (1, {})
            elif mode == "end":
                answer = (2, {})
            else:
                answer = None
            invocation.return_value(self.request(sender, options, answer))
            return
        if method == "SelectDevices":
            session, options = args
            offered = options.get("restore_token")
            self.keyboard[session] = {"token": offered}
            self.record(interface=short, method=method, types=options.get("types"),
                        persist_mode=options.get("persist_mode"), restore_token=offered)
            invocation.return_value(self.request(sender, options, (0, {})))
            return
        if method == "Start":
            session, _parent, options = args
            offered = self.keyboard.get(session, {}).get("token")
            # A token handed out before and not used since spares the user the dialog.
            restored = offered is not None and offered in self.tokens
            self.record(interface=short, method=method, dialog=not restored)
            mode = self.args.keyboard
            if restored or mode == "accept":
                self.allowed[session] = True
                new = "token-%d-%d" % (os.getpid(), self.counter)
                self.tokens = [new]
                with open(self.args.state, "w") as f:
                    json.dump(self.tokens, f)
                results = {"devices": GLib.Variant("u", 1), "restore_token": GLib.Variant("s", new)}
                answer = (0, results)
            elif mode == "decline":
                answer = (1, {})
            else:
                answer = None
            invocation.return_value(self.request(sender, options, answer))
            return
        if method in ("NotifyKeyboardKeycode", "NotifyKeyboardKeysym"):
            session, _options, value, state = args
            if not self.allowed.get(session):
                invocation.return_dbus_error("org.freedesktop.portal.Error.NotAllowed", "Session is not started")
                return
            kind = "keycode" if method == "NotifyKeyboardKeycode" else "keysym"
            self.record(interface=short, method=method, **{kind: value, "pressed": state == 1})
            invocation.return_value(None)
            return
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("state")
    parser.add_argument("--shortcuts", default="accept")
    parser.add_argument("--keyboard", default="accept")
    parser.add_argument("--keyboard-version", type=int, default=2)
    args = parser.parse_args()
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    conn = Gio.DBusConnection.new_for_address_sync(args.address, flags, None, None)
    portal = Portal(conn, args)  # noqa: F841 (kept alive by the loop)
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   GLib.Variant("(su)", ("org.freedesktop.portal.Desktop", 4)), None, Gio.DBusCallFlags.NONE, 5000,
                   None)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # The test ends it by closing its input.
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *a: loop.quit() or False)
    loop.run()


if __name__ == "__main__":
    main()
