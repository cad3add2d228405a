#include "platform/x11/KeyboardHold.h"

#include "Core/Logging/FeatureLogger.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QCoreApplication>
#include <QSet>
#include <QTimer>

#include <cstdlib>

namespace {

const FeatureLogger xLog(QStringLiteral("Keyboard"));

// A round trip: every event the server sent before its answer is then in
// the connection's queue, and every request before it was carried out.
void roundTrip(xcb_connection_t* conn)
{
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

} // namespace

KeyboardHold& KeyboardHold::shared()
{
    static KeyboardHold hold;
    return hold;
}

bool KeyboardHold::grab()
{
    const auto attempt = [&](X11::Window window) {
        auto* reply = xcb_grab_keyboard_reply(
            m_conn,
            xcb_grab_keyboard(m_conn, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        return ok;
    };
    // A window that went away (or was unmapped) no longer takes a grab; the
    // root always does.
    if (attempt(m_grabWindow) || (m_grabWindow != m_root && attempt(m_grabWindow = m_root))) {
        m_grabbed = true;
        return true;
    }
    return false;
}

void KeyboardHold::ungrab()
{
    if (!m_grabbed)
        return;
    xcb_ungrab_keyboard(m_conn, XCB_CURRENT_TIME);
    roundTrip(m_conn);
    m_grabbed = false;
}

bool KeyboardHold::begin(X11::Window grabWindow)
{
    if (m_held) {
        ++m_holders;
        if (grabWindow && grabWindow != m_grabWindow && m_grabbed) {
            // Moved under a server grab: no key slips through between the
            // two grabs.
            xcb_grab_server(m_conn);
            collect();
            xcb_ungrab_keyboard(m_conn, XCB_CURRENT_TIME);
            m_grabbed = false;
            m_grabWindow = grabWindow;
            grab();
            xcb_ungrab_server(m_conn);
            roundTrip(m_conn);
        }
        return true;
    }
    if (!X11::isAvailable())
        return false;
    if (!m_conn) {
        const std::optional<X11::PrivateConnection> opened = X11::openPrivateConnection();
        if (!opened)
            return false;
        m_conn = opened->conn;
        m_root = opened->root;
    }
    m_grabWindow = grabWindow;
    if (!m_grabWindow) {
        auto* focus = xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr);
        if (focus) {
            if (focus->focus != XCB_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT)
                m_grabWindow = focus->focus;
            std::free(focus);
        }
        if (!m_grabWindow)
            m_grabWindow = m_root;
    }
    // Events of an earlier hold that came after its end are not this one's.
    while (xcb_generic_event_t* stale = xcb_poll_for_event(m_conn))
        std::free(stale);
    m_keys.clear();
    if (!grab()) {
        xLog.info([] { return QStringLiteral("The keyboard could not be held: another program holds it"); });
        return false;
    }
    m_held = true;
    m_holders = 1;
    // However the steps that hold it end, the keyboard goes back after a
    // while: a hold is for the moment a window takes to come up.
    QTimer::singleShot(maximumHoldMs, QCoreApplication::instance(), [this, generation = ++m_generation] {
        if (m_held && m_generation == generation) {
            xLog.warning([] { return QStringLiteral("A hold of the keyboard outlived its limit; let go"); });
            release();
        }
    });
    xLog.debug([&] { return QStringLiteral("Keyboard held grabWindow=0x%1").arg(m_grabWindow, 0, 16); });
    return true;
}

void KeyboardHold::collect()
{
    roundTrip(m_conn);
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_conn)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
            m_keys.append(Key{type == XCB_KEY_PRESS, reinterpret_cast<xcb_key_press_event_t*>(event)->detail});
        std::free(event);
    }
}

int KeyboardHold::end(bool replay)
{
    if (!m_held)
        return 0;
    if (--m_holders > 0)
        return 0;
    m_held = false;
    // The server serves this connection alone from the last read of the
    // kept keys to their replay: keys another client sends meanwhile (an
    // input method, xdotool) come after them, never between.
    xcb_grab_server(m_conn);
    collect();
    QSet<quint8> down;
    int presses = 0;
    const auto send = [&](const QList<Key>& keys) {
        for (const Key& key : keys) {
            // A release whose press came before the hold (the shortcut's own
            // keys) is the program's business, not the window's.
            if (!key.press && !down.remove(key.keycode))
                continue;
            if (key.press) {
                down.insert(key.keycode);
                ++presses;
            }
            if (replay)
                xcb_test_fake_input(m_conn, key.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key.keycode,
                                    XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }
    };
    if (m_grabbed) {
        xcb_ungrab_keyboard(m_conn, XCB_CURRENT_TIME);
        m_grabbed = false;
    }
    send(std::exchange(m_keys, {}));
    xcb_ungrab_server(m_conn);
    roundTrip(m_conn);
    xLog.debug([&] {
        return QStringLiteral("Keyboard let go presses=%1 replayed=%2").arg(presses).arg(replay ? "true" : "false");
    });
    return presses;
}

void KeyboardHold::release()
{
    if (!m_held)
        return;
    m_holders = 1;
    end(false);
}

bool KeyboardHold::hasInputFocus(X11::Window window)
{
    xcb_connection_t* conn = X11::connection();
    if (!conn || !window)
        return false;
    auto* focus = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
    const bool focused = focus && focus->focus == window;
    std::free(focus);
    return focused;
}

KeyboardHold::Pause::Pause()
{
    KeyboardHold& hold = shared();
    if (hold.m_held && hold.m_grabbed) {
        hold.ungrab();
        m_paused = true;
    }
}

KeyboardHold::Pause::~Pause()
{
    KeyboardHold& hold = shared();
    // Taken again only where the keys would still go to the program in
    // front: once a window of Kelm's has the focus (the bar came up while
    // Kelm's keys were sent) the keys go to it anyway, and a grab taken from
    // it now would take its focus away under the user's typing.
    if (m_paused && hold.m_held
        && (hold.m_grabWindow == hold.m_root || KeyboardHold::hasInputFocus(hold.m_grabWindow)))
        hold.grab();
}
