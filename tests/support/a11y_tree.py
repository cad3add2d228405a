#!/usr/bin/python3
# Prints the accessibility tree of one process as the accessibility bus
# (AT-SPI2) shows it to a screen reader: one JSON object per element, with
# its depth, role, name, description, text and states ("focusable",
# "focused", "selected", "checked", "showing", ...). Used by the desktop
# tests.
#   a11y_tree.py PID [WINDOW-NAME]
import json
import sys

import pyatspi


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, -1)
    except Exception:
        return ""


def states_of(node):
    try:
        states = node.getState().getStates()
        return sorted(pyatspi.stateToString(state) for state in states)
    except Exception:
        return []


def walk(node, depth, out, limit=4000):
    if node is None or len(out) >= limit:
        return
    try:
        out.append({
            "depth": depth,
            "role": node.getRoleName(),
            "name": node.name or "",
            "description": node.description or "",
            "text": text_of(node),
            "states": states_of(node),
        })
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), depth + 1, out, limit)
    except Exception as error:  # an element that went away meanwhile
        out.append({"depth": depth, "role": "error", "name": str(error), "description": "", "text": ""})


def main():
    pid = int(sys.argv[1])
    window = sys.argv[2] if len(sys.argv) > 2 else None
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        for j in range(app.childCount):
            top = app.getChildAtIndex(j)
            if window is None or (top is not None and top.name == window):
                walk(top, 0, out)
    for entry in out:
        print(json.dumps(entry))


if __name__ == "__main__":
    main()
