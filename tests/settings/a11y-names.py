#!/usr/bin/python3
# Prints "role|name" for every object of one application's accessibility
# tree (found by process id), as a screen reader would reach it over AT-SPI.
#   a11y-names.py PID
import sys

import pyatspi

pid = int(sys.argv[1])
desktop = pyatspi.Registry.getDesktop(0)
app = None
for candidate in desktop:
    try:
        if candidate is not None and candidate.get_process_id() == pid:
            app = candidate
            break
    except Exception:
        pass
if app is None:
    sys.exit("no application with pid %d on the accessibility bus" % pid)

seen = 0


def walk(node, depth):
    global seen
    if node is None or depth > 60 or seen > 20000:
        return
    seen += 1
    try:
        print("%s|%s" % (node.getRoleName(), node.name or ""))
        for child in node:
            walk(child, depth + 1)
    except Exception:
        pass


walk(app, 0)
