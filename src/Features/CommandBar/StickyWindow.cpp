/*
 * Writes the EWMH desktop and state properties straight onto the window's X11 id and flushes them,
 * which works before the window is mapped.
 */
#include "Features/CommandBar/StickyWindow.h"

#include "platform/x11/X11Connection.h"

#include <QWindow>

#include <xcb/xcb.h>

void makeWindowSticky(QWindow* window)
{
    xcb_connection_t* conn = X11::connection();
    if (!conn || !window)
        return;
    const xcb_window_t id = xcb_window_t(window->winId());
    const quint32 allDesktops = 0xFFFFFFFF;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, id, X11::atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    const quint32 sticky = X11::atom("_NET_WM_STATE_STICKY");
    // Append keeps the states already listed; without the atom there is nothing to add.
    if (sticky)
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, id, X11::atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &sticky);
    xcb_flush(conn);
}
