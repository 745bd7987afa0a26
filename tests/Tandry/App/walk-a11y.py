#!/usr/bin/python3
"""What the accessibility tree of one program says, for the desktop walk.

  walk-a11y.py find PID NAME [ROLE]   centre "X Y" of the first showing element named NAME
  walk-a11y.py focused PID            "role|name|x y w h" of the element that has the keyboard focus
  walk-a11y.py dump PID               every showing element: role, name, states, extents
Exits 1 when nothing matches.
"""
import signal
import sys

import pyatspi


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app and app.get_process_id() == pid:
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


def main():
    what, pid = sys.argv[1], int(sys.argv[2])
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
        for node, _ in walk(app):
            try:
                st = node.getState()
                if st.contains(pyatspi.STATE_FOCUSED) and st.contains(pyatspi.STATE_SHOWING):
                    e = extents(node) or (0, 0, 0, 0)
                    print(f"{node.getRoleName()}|{node.name}|{e[0]} {e[1]} {e[2]} {e[3]}")
                    return
            except Exception:
                continue
        sys.exit(1)
    sys.exit(2)


main()
