/*
 * Gives the desktop benchmarks their hands on a real X server. Keyboard and ForeignWindow each
 * open their own xcb connection, so what they send reaches the server as another client's
 * requests, apart from Qt's connection. A benchmark queues key events, pushes them out with
 * flush() or sync(), then lets pumpUntil() run Qt's event loop until the effect shows.
 * runOnDesktop() sets up the QApplication before any of this, since pumping needs one.
 */
#include "DesktopBench.h"

#include "platform/x11/X11Connection.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    // The list ends at the first unused entry and is allocated for the caller, hence the free
    // below, which also accepts null.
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
    // The server handles one connection's requests in order, so the reply to this query proves
    // that the fake keys queued before it were processed. The focus itself is not used.
    std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
}

void Keyboard::flush()
{
    xcb_flush(m_conn);
}

ForeignWindow::ForeignWindow()
    : m_conn(xcb_connect(nullptr, nullptr))
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(FOREIGN_WINDOW_BINARY), {});
    if (!m_process.waitForStarted(5000))
        return;
    // Other output is skipped. Ten seconds of silence or the program's exit ends the loop with
    // m_window still 0, which isShown() reports. From "mapped 4194305", mid(7) leaves the digits.
    while (m_process.waitForReadyRead(10000)) {
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("mapped ")) {
            m_window = xcb_window_t(line.mid(7).toUInt());
            return;
        }
    }
}

ForeignWindow::~ForeignWindow()
{
    m_process.kill();
    m_process.waitForFinished(2000);
    xcb_disconnect(m_conn);
}

bool ForeignWindow::hasFocus()
{
    auto* reply = xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr);
    const bool yes = reply && reply->focus == m_window;
    std::free(reply);
    return yes;
}

bool ForeignWindow::focus(int ms)
{
    if (!m_window)
        return false;
    if (hasFocus())
        return true;
    const char name[] = "_NET_ACTIVE_WINDOW";
    auto* atom = xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!atom)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = m_window;
    event.type = atom->atom;
    event.data.data32[0] = 2; // from a pager: the user's own choice
    std::free(atom);
    // The request goes to the root window with the substructure masks because the window manager
    // listens there, not on the target window.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
    xcb_send_event(m_conn, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(m_conn);
    QDeadlineTimer deadline(ms);
    while (!hasFocus()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

bool pumpUntil(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    // The condition is tested before any event runs, so one that already holds returns at once. A
    // condition that is always false makes this a plain delay with events served.
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
}

void runReportingLoad()
{
    const auto printLoad = [](const char* when) {
        QFile loadavg(QStringLiteral("/proc/loadavg"));
        if (loadavg.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "load average %s: %s", when, loadavg.readLine().constData());
    };
    printLoad("before");
    benchmark::RunSpecifiedBenchmarks();
    printLoad("after");
}

int runOnDesktop(int argc, char** argv, const std::function<void()>& prepare)
{
    QApplication app(argc, argv);
    // Returns 0, so a run without a display does not count as a failure.
    if (!X11::isAvailable()) {
        std::fprintf(stderr, "needs an X server (run it through scripts/test-session.sh)\n");
        return 0;
    }
    if (prepare)
        prepare();
    benchmark::Initialize(&argc, argv);
    runReportingLoad();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchdesktop
