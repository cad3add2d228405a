#pragma once

// The depth-first walk of a window for its text: every element within the
// limits, in walk order, read with as few waits on the application as can
// be (BusCalls): the first reads of an element's next siblings are on their
// way while it is walked. Worker thread only.
#include "platform/atspi/AxNode.h"

#include <QDeadlineTimer>

#include <atspi/atspi.h>

struct WindowWalk {
    AxNode root;        // role ATSPI_ROLE_INVALID when the window gave nothing
    int visited = 0;    // elements counted, pruned ones too
};

// Walks `window` (an element libatspi found) within `limits`. Elements of
// another application than the window's are never read, nor elements that
// are not showing (a browser's hidden tabs, its new-tab page loaded ahead)
// with what they hold. At the deadline the walk stops with what it has read.
WindowWalk walkWindow(AtspiAccessible* window, const AxWalkLimits& limits, const QDeadlineTimer& deadline);
