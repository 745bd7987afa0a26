#!/usr/bin/python3
"""A tray host of the test's own on the session bus: a StatusNotifierWatcher that reports a host.

Once an item registers, it prints one JSON line with what a tray reads from it (its bus name and
path, icon name, pixmaps' sizes and whether any pixel shows, tooltip, and the labels of its
menu's top-level entries from com.canonical.dbusmenu GetLayout), then keeps serving until ended.
Exits 1 when no item registers within the seconds given (default 60).

Usage: sni-watcher.py [SECONDS]
       sni-watcher.py read NAME PATH    what a tray reads from that item now, the same JSON line
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_item):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.on_item = on_item

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name, or only its path on the caller's connection.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(f"{name}{path}")
        self.StatusNotifierItemRegistered(f"{name}{path}")
        GLib.idle_add(self.on_item, name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    # Qt reads the host's property through introspection: the properties are declared here.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == WATCHER else {}


def menu_labels(bus, name, path):
    menu = dbus.Interface(bus.get_object(name, path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    labels = []
    for child in layout[2]:
        props = child[1]
        if props.get("type", "") == "separator":
            continue
        labels.append({"label": str(props.get("label", "")), "visible": bool(props.get("visible", True)),
                       "enabled": bool(props.get("enabled", True))})
    return labels


def read_item(bus, name, path):
    item = bus.get_object(name, path)
    props = dbus.Interface(item, PROPERTIES).GetAll(ITEM)
    pixmaps = []
    for width, height, data in props.get("IconPixmap", []):
        data = bytes(data)
        # ARGB32 in network order: a pixel shows where its alpha is above zero.
        pixmaps.append({"width": int(width), "height": int(height), "bytes": len(data),
                        "shows": any(data[i] for i in range(0, len(data), 4))})
    tooltip = props.get("ToolTip", ("", [], "", ""))
    report = {
        "name": str(name), "path": str(path), "id": str(props.get("Id", "")),
        "status": str(props.get("Status", "")), "iconName": str(props.get("IconName", "")),
        "pixmaps": pixmaps, "tooltipTitle": str(tooltip[2]), "tooltipText": str(tooltip[3]),
        "menu": str(props.get("Menu", "")),
    }
    report["menuLabels"] = menu_labels(bus, name, report["menu"]) if report["menu"] else []
    return report


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "read":
        print(json.dumps(read_item(dbus.SessionBus(), sys.argv[2], sys.argv[3])))
        return
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    outcome = {"code": 1}

    def on_item(name, path):
        print(json.dumps(read_item(bus, name, path)), flush=True)
        outcome["code"] = 0
        return False

    watcher = Watcher(bus, on_item)
    # The name last: an item that finds it can register at once.
    _keep = dbus.service.BusName(WATCHER, bus)

    def give_up():
        if outcome["code"] != 0:
            print("no item registered", file=sys.stderr, flush=True)
            loop.quit()
        return False

    GLib.timeout_add_seconds(seconds, give_up)
    loop.run()
    sys.exit(outcome["code"])


main()
