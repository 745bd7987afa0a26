#!/usr/bin/python3
"""What the accessibility tree of one program says, for the desktop walk.

  walk-a11y.py find PID NAME [ROLE]   centre "X Y" of the first showing element named NAME
  walk-a11y.py focused PID            "role|name|x y w h" of the element that has the keyboard focus
  walk-a11y.py dump PID               every showing element: role, name, states, extents
  walk-a11y.py check PID [WINDOW]     every showing control without a name, every label that takes
                                      the focus, every combo box named by its value; in the window
                                      titled WINDOW only, when given. One line a fault.
  walk-a11y.py state PID NAME ROLE STATE  whether the first showing element so named has STATE
  walk-a11y.py press PID NAME ROLE    does the first action of the first showing element so named
  walk-a11y.py listen PID SECONDS     one line "EVENT|ROLE|NAME" for each name change and each
                                      showing change of the program's elements, until SECONDS pass
  walk-a11y.py follow-focus PID       one line "role|name|x y w h" each time an element of the
                                      program takes the keyboard focus, and "window:activate|TITLE|"
                                      (or deactivate) as its windows come and go; "listening" first
Exits 1 when nothing matches, or on a fault.
"""
import signal
import sys

import pyatspi
from gi.repository import Atspi


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app and app.get_process_id() == pid:
                # States read afresh (a window shown before the first look stays "not showing" in
                # the cache: no event tells of a top-level window's showing); names, roles and
                # children from the cache, so that a look costs the app few calls.
                try:
                    app.set_cache_mask(Atspi.Cache(int(Atspi.Cache.DEFAULT) & ~int(Atspi.Cache.STATES)))
                    app.clear_cache()
                except Exception:
                    pass
                return app
        except Exception:
            pass
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    # What does not show holds nothing to find: its subtree is left unread.
    if depth > 0 and not showing(node):
        return
    yield node, depth
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(min(count, 500)):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def extents(node):
    try:
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height
    except Exception:
        return None


# Controls a person works: each needs a name that says what it does or sets.
CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "entry",
            "password text", "link", "menu item", "check menu item", "radio menu item", "page tab",
            "spin button", "slider", "switch", "list item"}
# Texts: read, never focused or worked.
TEXTS = {"label", "static", "heading", "paragraph", "caption"}


def states_of(node):
    try:
        return node.getState()
    except Exception:
        return None


def value_texts(node):
    """What a combo box shows as its value: its text, its value, its selected item."""
    found = set()
    try:
        text = node.queryText()
        found.add(text.getText(0, -1).strip())
    except Exception:
        pass
    try:
        found.add(str(node.queryValue().currentValue))
    except Exception:
        pass
    try:
        selection = node.querySelection()
        for i in range(selection.nSelectedChildren):
            found.add((selection.getSelectedChild(i).name or "").strip())
    except Exception:
        pass
    # Or the field in it that shows the value.
    try:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            try:
                found.add(child.queryText().getText(0, -1).strip())
            except Exception:
                pass
    except Exception:
        pass
    found.discard("")
    return found


def parent_is(node, role):
    try:
        return node.parent is not None and node.parent.getRoleName() == role
    except Exception:
        return False


def faults_in(root):
    for node, _ in walk(root):
        try:
            role = node.getRoleName()
            name = (node.name or "").strip()
        except Exception:
            continue
        st = states_of(node)
        where = f"{role} '{name}' at {extents(node)}"
        # A combo box shows its value in a field of its own: the combo box is what is read.
        if role in CONTROLS and not name and not parent_is(node, "combo box"):
            yield f"a {role} without a name at {extents(node)}"
        if role in TEXTS and st is not None and st.contains(pyatspi.STATE_FOCUSABLE):
            yield f"a focusable {where}"
        if role == "combo box" and name and name in value_texts(node):
            yield f"a combo box named by its value: {where}"


def window_named(app, title):
    for i in range(app.childCount):
        child = app.getChildAtIndex(i)
        try:
            if child.name == title and showing(child):
                return child
        except Exception:
            continue
    return None


def listen(pid, seconds):
    def heard(event):
        try:
            if event.source.get_process_id() != pid:
                return
            what = event.type if not event.type.startswith("object:state-changed") or event.detail1 else ""
            if what:
                print(f"{what}|{event.source.getRoleName()}|{event.source.name}", flush=True)
        except Exception:
            pass
    pyatspi.Registry.registerEventListener(heard, "object:property-change:accessible-name",
                                           "object:state-changed:showing")
    print("listening", flush=True)
    signal.signal(signal.SIGALRM, lambda *_: pyatspi.Registry.stop())
    signal.alarm(seconds)
    pyatspi.Registry.start()


def follow_focus(pid):
    # What a screen reader follows: the program says where the focus went, so that nobody has to
    # read its tree again after each key.
    def heard(event):
        try:
            if event.source.get_process_id() != pid:
                return
            if event.type.startswith("window:"):
                # The focus in another window is not known until it says.
                print(f"{event.type}|{event.source.name}|", flush=True)
                return
            if not event.detail1:
                return
            e = extents(event.source) or (0, 0, 0, 0)
            print(f"{event.source.getRoleName()}|{event.source.name}|{e[0]} {e[1]} {e[2]} {e[3]}", flush=True)
        except Exception:
            pass
    pyatspi.Registry.registerEventListener(heard, "object:state-changed:focused", "window:activate",
                                           "window:deactivate")
    print("listening", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: pyatspi.Registry.stop())
    pyatspi.Registry.start()


def main():
    what, pid = sys.argv[1], int(sys.argv[2])
    if what == "listen":
        listen(pid, int(sys.argv[3]))
        return
    if what == "follow-focus":
        follow_focus(pid)
        return
    signal.alarm(15)
    app = app_of(pid)
    if app is None:
        sys.exit(1)
    if what == "dump":
        for node, depth in walk(app):
            try:
                states = [pyatspi.stateToString(s) for s in node.getState().getStates()]
                print("  " * depth + f"{node.getRoleName()} '{node.name}' {extents(node)} "
                      + ",".join(s for s in states if s in ("focused", "focusable", "showing", "checked", "enabled", "active")))
            except Exception as e:
                print("  " * depth + f"? {e}")
        return
    if what == "check":
        root = app
        if len(sys.argv) > 3:
            root = window_named(app, sys.argv[3])
            if root is None:
                print(f"no showing window '{sys.argv[3]}'")
                sys.exit(1)
        faults = list(dict.fromkeys(faults_in(root)))
        for fault in faults:
            print(fault)
        sys.exit(1 if faults else 0)
    if what == "state":
        name, role, state = sys.argv[3], sys.argv[4], sys.argv[5]
        for node, _ in walk(app):
            try:
                if node.name == name and node.getRoleName() == role:
                    states = [pyatspi.stateToString(x) for x in node.getState().getStates()]
                    sys.exit(0 if state in states else 1)
            except SystemExit:
                raise
            except Exception:
                continue
        sys.exit(1)
    if what == "press":
        name, role = sys.argv[3], sys.argv[4]
        for node, _ in walk(app):
            try:
                if node.name == name and node.getRoleName() == role:
                    node.queryAction().doAction(0)
                    return
            except Exception:
                continue
        sys.exit(1)
    if what == "find":
        name, role = sys.argv[3], (sys.argv[4] if len(sys.argv) > 4 else None)
        for node, _ in walk(app):
            try:
                if node.name == name and showing(node) and (role is None or node.getRoleName() == role):
                    e = extents(node)
                    if e and e[2] > 0 and e[3] > 0:
                        print(e[0] + e[2] // 2, e[1] + e[3] // 2)
                        return
            except Exception:
                continue
        sys.exit(1)
    if what == "focused":
        # The active window's: every window keeps a focused element of its own. And the deepest:
        # a container (a tab bar, a list) reads as focused while one of its items has the focus.
        windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
        active = [w for w in windows if w is not None and states_of(w) is not None
                  and states_of(w).contains(pyatspi.STATE_ACTIVE)]
        found = None
        for window in active or [app]:
            for node, depth in walk(window, 1 if window is not app else 0):
                try:
                    st = node.getState()
                    if st.contains(pyatspi.STATE_FOCUSED) and st.contains(pyatspi.STATE_SHOWING):
                        if found is None or depth > found[1]:
                            found = (node, depth)
                except Exception:
                    continue
        if found is None:
            sys.exit(1)
        node = found[0]
        e = extents(node) or (0, 0, 0, 0)
        print(f"{node.getRoleName()}|{node.name}|{e[0]} {e[1]} {e[2]} {e[3]}")
        return
    sys.exit(2)


main()
