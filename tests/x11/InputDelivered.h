#pragma once

// Waiting until input that another program made on the X server (xdotool's
// keys and clicks) has been handled by this process's windows. Only a header,
// so that any desktop test can use it without the rest of the desktop
// support.
//
// A marker event goes from this process through the server back to itself.
// The server hands events to a client in order, and the input was delivered
// before the marker was sent (xdotool waits for the server before it exits),
// so once Qt has read the marker it has read the input too; flushing Qt's
// queue of window-system events then delivers it to the windows.
#include "platform/x11/X11Connection.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>

namespace DesktopTest {

class InputMarker : public QAbstractNativeEventFilter {
public:
    static InputMarker& instance()
    {
        static InputMarker* marker = new InputMarker; // lives as long as Qt's connection
        return *marker;
    }

    // True once everything the server delivered to this process before now
    // has been handled, false when `timeout` ran out first (or there is no X).
    bool waitForDelivery(std::chrono::milliseconds timeout)
    {
        xcb_connection_t* conn = X11::connection();
        if (!conn || !m_window)
            return false;
        const quint32 serial = ++m_sent;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = m_window;
        event.type = m_type;
        event.data.data32[0] = serial;
        xcb_send_event(conn, 0, m_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(conn);
        QDeadlineTimer deadline(timeout);
        while (m_received < serial) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (m_received < serial)
                QThread::msleep(1);
        }
        // The events read before the marker wait in Qt's queue: deliver them.
        QGuiApplication::sync();
        return true;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (client->window != m_window || client->type != m_type)
            return false;
        m_received = std::max(m_received, client->data.data32[0]);
        return true;
    }

private:
    InputMarker()
    {
        xcb_connection_t* conn = X11::connection();
        if (!conn)
            return;
        m_type = X11::atom("_KELM_TEST_INPUT_MARKER");
        m_window = xcb_generate_id(conn);
        xcb_create_window(conn, 0, m_window, X11::rootWindow(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    xcb_window_t m_window = 0;
    xcb_atom_t m_type = 0;
    quint32 m_sent = 0;
    quint32 m_received = 0;
};

// Waits until the input made so far on the X server reached this process's
// windows; false when it did not within `timeout`.
inline bool waitForInputDelivered(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
{
    return InputMarker::instance().waitForDelivery(timeout);
}

} // namespace DesktopTest
