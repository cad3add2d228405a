// Cold start to tray-ready (goal: under 300 ms): the time from starting the
// kelm executable to its tray icon being embedded and shown by the tray host,
// watched from outside through the X server. Each run is a new process with
// its own data folder; it is ended (SIGTERM) before the next. Needs the test
// desktop's X server and tray host:
//   scripts/test-session.sh build/bench/app/bench_app_startup
// Two cases: the very first start (the store and settings are created) and
// a start over an existing store.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef KELM_BINARY
#error "KELM_BINARY must name the kelm executable"
#endif

namespace {

class XWatcher {
public:
    XWatcher()
        : m_conn(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_conn))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        const char* name = "_NET_WM_PID";
        auto* reply = xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, uint16_t(std::strlen(name)), name), nullptr);
        m_pidAtom = reply ? reply->atom : 0;
        std::free(reply);
    }
    ~XWatcher() { xcb_disconnect(m_conn); }

    bool isValid() const { return m_root != 0 && m_pidAtom != 0; }

    // Whether a window of process `pid` is shown inside another window (the
    // tray host embeds the icon and maps it). The tree is read one level at a
    // time, every request of a level sent before any answer is read.
    bool trayIconShown(qint64 pid)
    {
        QList<xcb_window_t> level{m_root};
        for (int depth = 0; depth < 8 && !level.isEmpty(); ++depth) {
            QList<xcb_query_tree_cookie_t> trees;
            for (xcb_window_t window : level)
                trees << xcb_query_tree(m_conn, window);
            QList<xcb_window_t> next;
            for (qsizetype i = 0; i < trees.size(); ++i) {
                xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_conn, trees[i], nullptr);
                if (!tree)
                    continue;
                const xcb_window_t* children = xcb_query_tree_children(tree);
                for (int c = 0; c < xcb_query_tree_children_length(tree); ++c)
                    next << children[c];
                std::free(tree);
            }
            if (depth > 0) { // below the top level: embedded windows
                QList<xcb_get_property_cookie_t> pids;
                QList<xcb_get_window_attributes_cookie_t> attributes;
                for (xcb_window_t window : next) {
                    pids << xcb_get_property(m_conn, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1);
                    attributes << xcb_get_window_attributes(m_conn, window);
                }
                bool found = false;
                for (qsizetype i = 0; i < next.size(); ++i) {
                    xcb_get_property_reply_t* property = xcb_get_property_reply(m_conn, pids[i], nullptr);
                    xcb_get_window_attributes_reply_t* attr = xcb_get_window_attributes_reply(m_conn, attributes[i], nullptr);
                    if (property && attr && xcb_get_property_value_length(property) == 4
                        && *static_cast<const quint32*>(xcb_get_property_value(property)) == quint32(pid)
                        && attr->map_state == XCB_MAP_STATE_VIEWABLE)
                        found = true;
                    std::free(property);
                    std::free(attr);
                }
                if (found)
                    return true;
            }
            level = next;
        }
        return false;
    }

private:
    xcb_connection_t* m_conn;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = 0;
};

QProcessEnvironment environmentFor(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    const QString runtime = home + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}

void stop(QProcess& kelm)
{
    kelm.terminate();
    if (!kelm.waitForFinished(5000)) {
        kelm.kill();
        kelm.waitForFinished(2000);
    }
}

// One start: the time until the icon is shown, or a negative value on
// failure.
double startToTrayReady(XWatcher& x, const QString& home)
{
    QProcess kelm;
    kelm.setProcessEnvironment(environmentFor(home));
    kelm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    kelm.start(QStringLiteral(KELM_BINARY), {});
    if (!kelm.waitForStarted(5000))
        return -1;
    const qint64 pid = kelm.processId();
    bool shown = false;
    while (!(shown = x.trayIconShown(pid)) && timer.elapsed() < 10000 && kelm.state() == QProcess::Running)
        ;
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    stop(kelm);
    return shown ? seconds : -1;
}

void BM_ColdStartToTrayReady(benchmark::State& state)
{
    const bool firstStart = state.range(0) == 0;
    XWatcher x;
    if (!x.isValid()) {
        state.SkipWithError("needs the test desktop's X server");
        return;
    }
    QTemporaryDir existing;
    if (!firstStart && startToTrayReady(x, existing.path()) < 0) { // creates the store
        state.SkipWithError("kelm did not show its tray icon");
        return;
    }
    for (auto _ : state) {
        QTemporaryDir fresh;
        const double seconds = startToTrayReady(x, firstStart ? fresh.path() : existing.path());
        if (seconds < 0) {
            state.SkipWithError("kelm did not show its tray icon");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetLabel(firstStart ? "first start, empty data folder" : "existing store");
}
BENCHMARK(BM_ColdStartToTrayReady)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "needs an X server with a tray host (run it through scripts/test-session.sh)\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
