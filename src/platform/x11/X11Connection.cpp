/*
 * Answers questions about the X server (atoms, properties, windows, selection owners) with
 * blocking round trips on Qt's connection, and opens separate connections for work that must
 * bypass Qt's event queue. The functions that use Qt's connection get it through connection() on
 * each call and turn its absence into null, 0, false or an empty result. Replies are malloc'd by
 * xcb, so each reader copies out what it needs before freeing one. Only the atom cache and the
 * TimeSource outlive a call, each behind its own mutex.
 */
#include "platform/x11/X11Connection.h"

#include <QGuiApplication>
#include <QHash>
#include <QMutex>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace X11 {

namespace {

// Null before the QGuiApplication exists, and also when its platform plugin is not xcb.
QNativeInterface::QX11Application* x11App()
{
    if (!qGuiApp)
        return nullptr;
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
}

// The private connection behind serverTime(): one InputOnly window with
// PropertyChangeMask. Its events never reach Qt.
struct TimeSource {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t property = 0;

    TimeSource()
    {
        const std::optional<PrivateConnection> opened = openPrivateConnection();
        if (!opened)
            return;
        conn = opened->conn;
        window = xcb_generate_id(conn);
        const uint32_t mask = XCB_CW_EVENT_MASK;
        const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        // An InputOnly window must have depth 0 and border width 0, or the server refuses it. It
        // is never mapped: property changes are reported regardless.
        xcb_create_window(conn, 0, window, opened->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, mask, values);
        property = intern(conn, "_KELM_TIMESTAMP");
        // A predefined atom needs no interning, and any property will do, since only the event's
        // time is read.
        if (property == XCB_ATOM_NONE)
            property = XCB_ATOM_WM_NAME;
        xcb_flush(conn);
    }
    ~TimeSource()
    {
        if (conn)
            xcb_disconnect(conn);
    }

    Timestamp now()
    {
        if (!conn || xcb_connection_has_error(conn))
            return 0;
        // Appending nothing still generates a PropertyNotify with the time.
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
        // xcb_wait_for_event does not flush: with the request still in the output buffer, the loop
        // below would wait for an event that can't come.
        xcb_flush(conn);
        while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
            // The top bit marks events sent by another client with SendEvent; the rest is the
            // event type.
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_PROPERTY_NOTIFY) {
                const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if (notify->window == window) {
                    const Timestamp time = notify->time;
                    std::free(event);
                    return time;
                }
            }
            std::free(event);
        }
        return 0;
    }
};

// One property request on Qt's connection; nothing when the window lacks
// the property. A property of another type than `type` comes with its type
// and no value (the server sends none).
std::optional<Property> fetchProperty(Window window, Atom property, Atom type, quint32 maxLength)
{
    // maxLength is rounded up to whole units, so 5 bytes ask for 2 units and up to 8 bytes can
    // come back. A longer property is cut at that length.
    xcb_connection_t* conn = connection();
    if (!conn || !window || !property)
        return std::nullopt;
    // Length is counted in 32-bit units.
    auto* reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, property, type, 0, (maxLength + 3) / 4), nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<Property> result;
    // Type None means the window lacks the property. A present but empty one still yields a
    // Property, whose value is empty but not null; rawProperty() relies on that difference.
    if (reply->type != XCB_ATOM_NONE)
        result = Property{reply->type, reply->format,
                          QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                                     xcb_get_property_value_length(reply))};
    std::free(reply);
    return result;
}

} // namespace

xcb_connection_t* connection()
{
    auto* app = x11App();
    return app ? app->connection() : nullptr;
}

Display* display()
{
    auto* app = x11App();
    return app ? app->display() : nullptr;
}

bool isAvailable()
{
    xcb_connection_t* conn = connection();
    return conn && !xcb_connection_has_error(conn);
}

Window rootWindow()
{
    xcb_connection_t* conn = connection();
    if (!conn)
        return 0;
    // Qt connects to the default screen of $DISPLAY; the first root serves
    // every display Kelm supports (one X screen with several monitors).
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    return it.rem ? it.data->root : 0;
}

std::optional<PrivateConnection> openPrivateConnection()
{
    int screenIndex = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screenIndex);
    // xcb_connect reports failure through a connection in an error state, which must still be
    // released with xcb_disconnect.
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn)
            xcb_disconnect(conn);
        return std::nullopt;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // xcb_connect took the screen number from $DISPLAY: ":0.1" gives 1, so the iterator moves one
    // screen on.
    for (int i = 0; i < screenIndex && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(conn);
        return std::nullopt;
    }
    return PrivateConnection{conn, it.data->root};
}

Atom intern(xcb_connection_t* conn, const char* name)
{
    auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr);
    const Atom result = reply ? reply->atom : Atom(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

Atom atom(const char* name)
{
    static QMutex mutex;
    static QHash<QByteArray, Atom> cache;
    const QByteArray key(name);
    {
        // The lock is not held over the round trip. Two threads may then intern the same name,
        // which is harmless: the server gives both the same atom.
        QMutexLocker lock(&mutex);
        auto it = cache.constFind(key);
        if (it != cache.constEnd())
            return *it;
    }
    xcb_connection_t* conn = connection();
    if (!conn)
        return 0;
    const Atom result = intern(conn, key.constData());
    // Failures stay out of the cache, so a later call tries again.
    if (result == XCB_ATOM_NONE)
        return 0;
    QMutexLocker lock(&mutex);
    cache.insert(key, result);
    return result;
}

QByteArray atomName(Atom value)
{
    xcb_connection_t* conn = connection();
    if (!conn || value == 0)
        return {};
    auto* reply = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, value), nullptr);
    if (!reply)
        return {};
    QByteArray name(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    return name;
}

Timestamp serverTime()
{
    static QMutex mutex;
    static std::unique_ptr<TimeSource> source;
    // Held through now() as well: two threads waiting on the one connection could take each
    // other's events.
    QMutexLocker lock(&mutex);
    if (!source)
        source = std::make_unique<TimeSource>();
    return source->now();
}

std::optional<quint32> cardinalProperty(Window window, Atom property, Atom type)
{
    xcb_connection_t* conn = connection();
    if (!conn || !window || !property)
        return std::nullopt;
    auto* reply = xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, property, type, 0, 1), nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<quint32> result;
    // One 32-bit unit was requested, so a longer list yields its first element. XCB_ATOM_ANY can't
    // be used here, because the reply carries the stored type.
    if (reply->type == type && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        result = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return result;
}

QByteArray rawProperty(Window window, Atom property, Atom type, quint32 maxLength)
{
    std::optional<Property> found = fetchProperty(window, property, type, maxLength);
    // On a type mismatch fetchProperty() still returns a Property, with the stored type and no
    // bytes; this check turns it into a null array.
    if (!found || (type != XCB_ATOM_ANY && found->type != type))
        return {};
    return std::move(found->value);
}

std::optional<Property> anyProperty(Window window, Atom property, quint32 maxLength)
{
    return fetchProperty(window, property, XCB_ATOM_ANY, maxLength);
}

bool windowExists(Window window)
{
    xcb_connection_t* conn = connection();
    if (!conn || !window)
        return false;
    auto* reply = xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr);
    const bool exists = reply != nullptr;
    std::free(reply);
    return exists;
}

Window selectionOwner(Atom selection)
{
    xcb_connection_t* conn = connection();
    if (!conn)
        return 0;
    auto* reply = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr);
    if (!reply)
        return 0;
    const Window owner = reply->owner;
    std::free(reply);
    return owner;
}

bool sameClient(Window a, Window b, quint32 resourceIdMask)
{
    // With a mask of 0x1fffff, 0x04400001 and 0x04400007 both reduce to 0x04400000 and match,
    // while 0x04600001 keeps 0x04600000 and does not. Zero is ruled out first, or two missing
    // windows would count as one client's.
    return a != 0 && b != 0 && (a & ~resourceIdMask) == (b & ~resourceIdMask);
}

bool sameClient(Window a, Window b)
{
    xcb_connection_t* conn = connection();
    if (!conn)
        return false;
    return sameClient(a, b, xcb_get_setup(conn)->resource_id_mask);
}

} // namespace X11
