#pragma once

// What the benchmarks on a real X server share: a second X client that types
// through XTest, as a keyboard would, the event loop pumped until something
// holds, and a main that runs them in a QApplication on the X server.
#include <QProcess>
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

// Another program's window (bench_foreign_window, a bare X client of its
// own process), on screen over most of the screen: what a user's
// application is when a shortcut opens Kelm over it.
class ForeignWindow {
public:
    // Starts the program and waits until its window is mapped.
    ForeignWindow();
    ~ForeignWindow();
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;

    bool isShown() const { return m_window != 0; }
    qint64 pid() const { return m_process.processId(); }
    // Asks the window manager to bring it to the front with the keyboard
    // focus, as a click on it would, and waits until it has the focus.
    bool focus(int ms = 5000);
    bool hasFocus();

private:
    QProcess m_process;
    xcb_connection_t* m_conn;
    xcb_window_t m_window = 0;
};

// Runs the event loop until `done` holds or `ms` milliseconds pass; returns
// done's last value.
bool pumpUntil(const std::function<bool()>& done, int ms = 3000);

// Runs the benchmarks asked for on the command line (after
// benchmark::Initialize), with the load average printed before and after:
// figures from a loaded machine are not the goals'.
void runReportingLoad();

// The whole main of a desktop benchmark: a QApplication, `prepare` (types
// to register), then the benchmarks (runReportingLoad). Without an X server
// it says so and runs nothing.
int runOnDesktop(int argc, char** argv, const std::function<void()>& prepare = {});

} // namespace benchdesktop
