#pragma once

class QWindow;

// Asks the window manager to show `window` on every desktop (EWMH sticky);
// call before the window is mapped. Does nothing off X11.
void makeWindowSticky(QWindow* window);
