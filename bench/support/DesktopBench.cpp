#include "DesktopBench.h"

#include "platform/x11/X11Connection.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>

#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>

namespace benchdesktop {

Keyboard::Keyboard()
    : m_conn(xcb_connect(nullptr, nullptr))
    , m_symbols(xcb_key_symbols_alloc(m_conn))
{
}

Keyboard::~Keyboard()
{
    xcb_key_symbols_free(m_symbols);
    xcb_disconnect(m_conn);
}

quint8 Keyboard::code(xcb_keysym_t sym)
{
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, sym);
    const quint8 code = codes ? codes[0] : 0;
    std::free(codes);
    return code;
}

void Keyboard::send(uint8_t type, quint8 code)
{
    xcb_test_fake_input(m_conn, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void Keyboard::sync()
{
    std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
}

void Keyboard::flush()
{
    xcb_flush(m_conn);
}

bool pumpUntil(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
}

int runOnDesktop(int argc, char** argv, const std::function<void()>& prepare)
{
    QApplication app(argc, argv);
    if (!X11::isAvailable()) {
        std::fprintf(stderr, "needs an X server (run it through scripts/test-session.sh)\n");
        return 0;
    }
    if (prepare)
        prepare();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchdesktop
