// Time from a global shortcut's key release reaching the X server to its
// handler running in Kelm (goal: under 5 ms). Needs an X server: run it
// inside the test desktop,
//   scripts/test-session.sh build/bench/x11/bench_x11_hotkey
// The keys are sent by a second X client through XTest, as a keyboard would.
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"
#include "platform/x11/X11Connection.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class Keyboard {
public:
    Keyboard()
        : m_conn(xcb_connect(nullptr, nullptr))
        , m_symbols(xcb_key_symbols_alloc(m_conn))
    {
    }
    ~Keyboard()
    {
        xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_conn);
    }
    quint8 code(xcb_keysym_t sym)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, sym);
        const quint8 code = codes ? codes[0] : 0;
        std::free(codes);
        return code;
    }
    void send(uint8_t type, quint8 code) { xcb_test_fake_input(m_conn, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0); }
    // Waits until the server has handled everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }
    void flush() { xcb_flush(m_conn); }

private:
    xcb_connection_t* m_conn;
    xcb_key_symbols_t* m_symbols;
};

void pump(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void BM_HotkeyReleaseToHandler(benchmark::State& state)
{
    QTemporaryDir dir;
    GlobalShortcuts shortcuts(dir.filePath(QStringLiteral("kelm.conf")));
    const QString name = QStringLiteral("bench");
    shortcuts.declare(name, KeySymbols::parse(QStringLiteral("Alt+Space")));
    bool fired = false;
    shortcuts.onKeyUp(name, [&] { fired = true; });
    if (!shortcuts.isGrabbed(name)) {
        state.SkipWithError("Alt+Space could not be grabbed");
        return;
    }
    Keyboard keyboard;
    const quint8 alt = keyboard.code(XK_Alt_L), space = keyboard.code(XK_space);

    for (auto _ : state) {
        fired = false;
        keyboard.send(XCB_KEY_PRESS, alt);
        keyboard.send(XCB_KEY_PRESS, space);
        keyboard.sync();
        pump(3); // Kelm sees the press

        QElapsedTimer timer;
        timer.start();
        keyboard.send(XCB_KEY_RELEASE, space);
        keyboard.flush();
        while (!fired && timer.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);

        keyboard.send(XCB_KEY_RELEASE, alt);
        keyboard.sync();
        if (!fired) {
            state.SkipWithError("the handler did not run");
            break;
        }
    }
}
BENCHMARK(BM_HotkeyReleaseToHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (!X11::isAvailable()) {
        std::fprintf(stderr, "needs an X server (run it through scripts/test-session.sh)\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
