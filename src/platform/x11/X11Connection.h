#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <optional>

struct xcb_connection_t;
typedef struct _XDisplay Display;

// Access to the X server through Qt's own xcb connection. Everything here runs
// on the main thread; when Qt is not on X11 (offscreen, Wayland) the
// connection is null and every caller degrades to "not available".
namespace X11 {

using Window = quint32;
using Atom = quint32;
using Timestamp = quint32;

// Qt's connection, or null when the application does not run on X11.
xcb_connection_t* connection();
// Qt's Xlib display (shares the connection), or null.
Display* display();
bool isAvailable();

// The root window of the default screen (0 without X11).
Window rootWindow();

// Interned atom for `name`, cached for the life of the process (0 on failure).
Atom atom(const char* name);
// The name of an atom (empty on failure).
QByteArray atomName(Atom atom);

// A connection of Kelm's own to the display (not Qt's), with the root window
// of its screen, for work whose events must not go through Qt's queue or
// that runs off the main thread. Nothing when the server can't be reached;
// the caller disconnects it.
struct PrivateConnection {
    xcb_connection_t* conn = nullptr;
    Window root = 0;
};
std::optional<PrivateConnection> openPrivateConnection();
// Interns `name` on `conn`, uncached (0, XCB_ATOM_NONE, on failure).
Atom intern(xcb_connection_t* conn, const char* name);

// A fresh server timestamp, for requests that must carry the current time
// (activation, selection ownership). Made with a property change on a private
// window of a private connection, so it never waits on Qt's event queue.
// 0 (CurrentTime) when the server can't be reached.
Timestamp serverTime();

// Property readers on Qt's connection. Each is one round trip. rawProperty
// gives a null array when the property is missing (or of another type), an
// empty one when it is there but empty.
std::optional<quint32> cardinalProperty(Window window, Atom property, Atom type);
QByteArray rawProperty(Window window, Atom property, Atom type, quint32 maxLength = 65536);

// A property of any type, with the type and format it was stored with;
// nothing when the window lacks it.
struct Property {
    Atom type = 0;
    int format = 0;
    QByteArray value;
};
std::optional<Property> anyProperty(Window window, Atom property, quint32 maxLength = 65536);

// Whether `window` still exists.
bool windowExists(Window window);

// The window that owns `selection` (0 when nothing owns it, or without X11).
Window selectionOwner(Atom selection);

// Whether two resources (windows) were made by the same X client. The
// server hands each client a base for its ids and leaves only the bits of
// `resourceIdMask` (the same for every client) to the client's counting.
bool sameClient(Window a, Window b, quint32 resourceIdMask);
// The same, with the server's mask (false without X11).
bool sameClient(Window a, Window b);

} // namespace X11
