#pragma once

// What the benchmarks on a real X server share: a second X client that types
// through XTest, as a keyboard would, the event loop pumped until something
// holds, and a main that runs them in a QApplication on the X server.
#include <QtGlobal>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <functional>

namespace benchdesktop {

class Keyboard {
public:
    Keyboard();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // The first key code that types `sym`; 0 when none does.
    quint8 code(xcb_keysym_t sym);
    // XCB_KEY_PRESS or XCB_KEY_RELEASE of `code`, queued.
    void send(uint8_t type, quint8 code);
    // Waits until the server has handled everything sent so far.
    void sync();
    void flush();

private:
    xcb_connection_t* m_conn;
    xcb_key_symbols_t* m_symbols;
};

// Runs the event loop until `done` holds or `ms` milliseconds pass; returns
// done's last value.
bool pumpUntil(const std::function<bool()>& done, int ms = 3000);

// The whole main of a desktop benchmark: a QApplication, `prepare` (types
// to register), then the benchmarks. Without an X server it says so and
// runs nothing.
int runOnDesktop(int argc, char** argv, const std::function<void()>& prepare = {});

} // namespace benchdesktop
