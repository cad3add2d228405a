#pragma once

// Another X client holding keys on the root window, as a program that grabbed
// them before Kelm did. Only a header, so that any desktop test can use it
// without the rest of the desktop support.
#include <QtGlobal>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace DesktopTest {

class KeyHolder {
public:
    KeyHolder()
        : m_conn(xcb_connect(nullptr, nullptr))
    {
    }
    ~KeyHolder()
    {
        // Let go explicitly and wait for the server, so that the next client
        // never races this one's disconnection.
        xcb_ungrab_key(m_conn, XCB_GRAB_ANY, root(), XCB_MOD_MASK_ANY);
        std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
        xcb_disconnect(m_conn);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;

    // Grabs keysym with exactly `modifiers` on the root window; true when
    // the server granted it.
    bool grab(quint32 keysym, quint16 modifiers)
    {
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_conn);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        bool ok = codes && codes[0] != XCB_NO_SYMBOL;
        for (xcb_keycode_t* code = codes; ok && *code != XCB_NO_SYMBOL; ++code) {
            auto cookie = xcb_grab_key_checked(m_conn, 1, root(), modifiers, *code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(m_conn, cookie)) {
                ok = false;
                std::free(error);
            }
        }
        std::free(codes);
        xcb_key_symbols_free(symbols);
        return ok;
    }

private:
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root; }
    xcb_connection_t* m_conn;
};

} // namespace DesktopTest
