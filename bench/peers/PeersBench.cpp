// Kelm side by side with its floors, in one run, alternating:
//   - cold start to the tray icon shown, and RSS 2 s after start: kelm
//     against a bare Qt tray program (bench_peer_tray);
//   - the first Alt+Space in a new Kelm to a focused command bar, and the
//     RSS with the bar open: against a bare Qt Quick window started cold
//     (bench_peer_quick), and rofi (start to its window on screen) when it
//     is installed; the warm figure is a later Alt+Space in the same Kelm.
//     Every Alt+Space is pressed over another program's window, mapped and
//     holding the keyboard focus (bench_foreign_window), as a user meets it;
//   - the RSS after one answer (a few KB streamed by kelm-fake-llm, a
//     provider of the "custom" kind pointed at it) once the bar is closed,
//     against the RSS with the bar closed before the question.
// Each iteration is one round of every program; the counters are medians,
// and the table at the end gives the ratios. Needs the test desktop:
//   scripts/test-session.sh build/bench/peers/bench_peers
// KELM_PEERS_KELM=/path/to/kelm measures another build of Kelm instead.
#include "Core/KeychainManager.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Models/RecordIdentity.h"
#include "Core/Persistence/ModelStore.h"
#include "DesktopBench.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

class XProbe {
public:
    XProbe()
        : m_conn(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_conn))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        m_pidAtom = atom("_NET_WM_PID");
        m_keysyms = xcb_key_symbols_alloc(m_conn);
    }
    ~XProbe()
    {
        if (m_keysyms)
            xcb_key_symbols_free(m_keysyms);
        xcb_disconnect(m_conn);
    }
    bool isValid() const { return m_root != 0 && m_pidAtom != 0; }

    std::optional<quint32> pidOf(xcb_window_t window)
    {
        auto* reply = xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<quint32> pid;
        if (reply && xcb_get_property_value_length(reply) == 4)
            pid = *static_cast<const quint32*>(xcb_get_property_value(reply));
        std::free(reply);
        return pid;
    }

    bool viewable(xcb_window_t window)
    {
        auto* attr = xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, window), nullptr);
        const bool yes = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attr);
        return yes;
    }

    std::vector<xcb_window_t> children(xcb_window_t window)
    {
        std::vector<xcb_window_t> out;
        auto* tree = xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, window), nullptr);
        if (!tree)
            return out;
        const xcb_window_t* c = xcb_query_tree_children(tree);
        out.assign(c, c + xcb_query_tree_children_length(tree));
        std::free(tree);
        return out;
    }

    // A window of `pid` embedded below the top level and shown (the tray
    // host maps the icon it embeds).
    bool trayIconShown(qint64 pid)
    {
        for (xcb_window_t top : children(m_root))
            if (embeddedOf(top, pid, 0))
                return true;
        return false;
    }

    // The window with the input focus belongs to `pid` and is on screen.
    bool focusedBy(qint64 pid)
    {
        auto* focus = xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr);
        if (!focus)
            return false;
        const xcb_window_t window = focus->focus;
        std::free(focus);
        if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT)
            return false;
        return pidOf(window) == quint32(pid) && viewable(window);
    }

    // Top-level windows on screen now.
    std::vector<xcb_window_t> viewableTopLevels()
    {
        std::vector<xcb_window_t> out;
        for (xcb_window_t w : children(m_root))
            if (viewable(w))
                out.push_back(w);
        return out;
    }

    // Alt+Space, or Escape, pressed and released as a user would.
    void pressAltSpace() { chord({0xffe9, 0x20}); }
    void pressEscape() { chord({0xff1b}); }
    void pressReturn() { chord({0xff0d}); }
    // Lower-case letters and spaces, one key at a time.
    void type(const char* text)
    {
        for (const char* c = text; *c; ++c)
            chord({xcb_keysym_t(static_cast<unsigned char>(*c))});
    }

private:
    xcb_atom_t atom(const char* name)
    {
        auto* reply =
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : 0;
        std::free(reply);
        return a;
    }

    bool embeddedOf(xcb_window_t parent, qint64 pid, int depth)
    {
        if (depth > 6)
            return false;
        for (xcb_window_t w : children(parent)) {
            if (pidOf(w) == quint32(pid) && viewable(w))
                return true;
            if (embeddedOf(w, pid, depth + 1))
                return true;
        }
        return false;
    }

    void chord(std::initializer_list<xcb_keysym_t> keys)
    {
        std::vector<xcb_keycode_t> codes;
        for (xcb_keysym_t sym : keys) {
            xcb_keycode_t* c = xcb_key_symbols_get_keycode(m_keysyms, sym);
            if (c && *c)
                codes.push_back(*c);
            std::free(c);
        }
        for (xcb_keycode_t c : codes)
            xcb_test_fake_input(m_conn, XCB_KEY_PRESS, c, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it)
            xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_aux_sync();
    }
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }

    xcb_connection_t* m_conn;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = 0;
    xcb_key_symbols_t* m_keysyms = nullptr;
};

// The kelm measured: this build's, or $KELM_PEERS_KELM (another build of
// it, to compare two versions run after run).
QString kelmBinary()
{
    return qEnvironmentVariable("KELM_PEERS_KELM", QStringLiteral(KELM_BINARY));
}

double rssMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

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

void stop(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

// Waits for `done` (polled), at most `limitMs`; the elapsed ms since
// `timer` started, or a negative value.
template <typename Done>
double waitFor(const QElapsedTimer& timer, int limitMs, Done done)
{
    while (timer.elapsed() < limitMs) {
        if (done())
            return double(timer.nsecsElapsed()) / 1e6;
    }
    return -1;
}

void sleepUntil(const QElapsedTimer& timer, int ms)
{
    while (timer.elapsed() < ms)
        QThread::msleep(10);
}

std::map<std::string, std::vector<double>> g_samples;

void record(const std::string& name, double value)
{
    if (value >= 0)
        g_samples[name].push_back(value);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

qsizetype storedMessageCount(const ModelStore& store)
{
    qsizetype count = 0;
    for (const Conversation& conversation : store.fetchConversations())
        count += store.fetchMessages(conversation.id).size();
    return count;
}

// kelm-fake-llm on a free port, answering every request with the same
// streamed text: about 6 KB of prose and code, word by word.
class FakeProvider {
public:
    bool start()
    {
        QString text;
        for (int i = 0; i < 60; ++i)
            text += QStringLiteral("Paragraph %1 of the answer, with `code` and **bold** words in it. ").arg(i);
        text += QStringLiteral("\n\n```cpp\nint main() { return 0; }\n```\n");
        m_process.start(QStringLiteral(FAKE_LLM_BINARY), {QStringLiteral("--delay-ms"), QStringLiteral("2"),
                                                          QStringLiteral("--text"), text});
        if (!m_process.waitForStarted(5000))
            return false;
        while (m_process.waitForReadyRead(5000)) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("listening ")) {
                m_url = QString::fromUtf8(line.mid(10));
                return true;
            }
        }
        return false;
    }
    ~FakeProvider() { stop(m_process); }
    QString url() const { return m_url; }

private:
    QProcess m_process;
    QString m_url;
};

// The custom provider kelm will ask, with its key in the keychain.
bool addProvider(ModelStore& store, const QString& url)
{
    ProviderConfig provider(ProviderType::custom, QStringLiteral("Loopback"), QStringLiteral("loopback-model"), url, true);
    if (!store.save(provider))
        return false;
    return !KeychainManager::saveBlocking(RecordIdentity::uuidText(provider.id), QStringLiteral("bench-key"));
}

// The load average over the last minute, from /proc/loadavg.
double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().split(' ').value(0).toDouble();
}

constexpr int warmOpensPerRound = 5;

void kelmRound(XProbe& x, benchdesktop::ForeignWindow& front, const QString& home, const ModelStore* store)
{
    QProcess kelm;
    kelm.setProcessEnvironment(environmentFor(home));
    kelm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    kelm.start(kelmBinary(), {});
    if (!kelm.waitForStarted(5000))
        return;
    const qint64 pid = kelm.processId();
    record("kelm start to tray (ms)", waitFor(timer, 10000, [&] { return x.trayIconShown(pid); }));
    sleepUntil(timer, 2000);
    record("kelm idle RSS (MiB)", rssMiB(pid));

    QElapsedTimer shortcut;
    front.focus();
    shortcut.start();
    x.pressAltSpace();
    record("kelm first bar focused (ms)", waitFor(shortcut, 10000, [&] { return x.focusedBy(pid); }));
    QThread::msleep(1000);
    record("kelm RSS bar open (MiB)", rssMiB(pid));
    x.pressEscape();
    QThread::msleep(800);
    record("kelm RSS bar closed (MiB)", rssMiB(pid));
    for (int open = 0; open < warmOpensPerRound; ++open) {
        if (open > 0) {
            x.pressEscape();
            QThread::msleep(500);
        }
        front.focus();
        shortcut.restart();
        x.pressAltSpace();
        record("kelm warm bar focused (ms)", waitFor(shortcut, 10000, [&] { return x.focusedBy(pid); }));
        QThread::msleep(300);
    }
    if (store) {
        // One question and its answer, then the bar closed: what the answer
        // left behind once Kelm has given its memory back.
        const qsizetype before = storedMessageCount(*store);
        x.type("say something long");
        x.pressReturn();
        QElapsedTimer answer;
        answer.start();
        const double answered = waitFor(answer, 20000, [&] {
            QThread::msleep(20);
            return storedMessageCount(*store) >= before + 2;
        });
        record("kelm answer stored (ms)", answered);
        QThread::msleep(1500);
        record("kelm RSS answer shown (MiB)", rssMiB(pid));
        x.pressEscape();
        QThread::msleep(1500);
        if (answered >= 0)
            record("kelm RSS after answer, bar closed (MiB)", rssMiB(pid));
    } else {
        x.pressEscape();
    }
    QThread::msleep(300);
    stop(kelm);
}

void trayRound(XProbe& x)
{
    QProcess tray;
    QElapsedTimer timer;
    timer.start();
    tray.start(QStringLiteral(PEER_TRAY_BINARY), {});
    if (!tray.waitForStarted(5000))
        return;
    const qint64 pid = tray.processId();
    record("bare tray start to tray (ms)", waitFor(timer, 10000, [&] { return x.trayIconShown(pid); }));
    sleepUntil(timer, 2000);
    record("bare tray idle RSS (MiB)", rssMiB(pid));
    stop(tray);
}

void quickRound(XProbe& x, benchdesktop::ForeignWindow& front)
{
    front.focus();
    QProcess quick;
    QElapsedTimer timer;
    timer.start();
    quick.start(QStringLiteral(PEER_QUICK_BINARY), {});
    if (!quick.waitForStarted(5000))
        return;
    const qint64 pid = quick.processId();
    record("bare Qt Quick window focused (ms)", waitFor(timer, 10000, [&] { return x.focusedBy(pid); }));
    QThread::msleep(1000);
    record("bare Qt Quick RSS window open (MiB)", rssMiB(pid));
    stop(quick);
}

// rofi grabs the keyboard and shows an override-redirect window: its figure
// is the start to that window on screen.
void rofiRound(XProbe& x, benchdesktop::ForeignWindow& front, const QString& rofi)
{
    front.focus();
    const std::vector<xcb_window_t> before = x.viewableTopLevels();
    QProcess launcher;
    QElapsedTimer timer;
    timer.start();
    launcher.start(rofi, {QStringLiteral("-show"), QStringLiteral("run")});
    if (!launcher.waitForStarted(5000))
        return;
    const qint64 pid = launcher.processId();
    record("rofi window shown (ms)", waitFor(timer, 10000, [&] {
               for (xcb_window_t w : x.viewableTopLevels())
                   if (std::find(before.begin(), before.end(), w) == before.end()
                       && (x.pidOf(w) == quint32(pid) || !x.pidOf(w)))
                       return true;
               return false;
           }));
    QThread::msleep(300);
    record("rofi RSS window open (MiB)", rssMiB(pid));
    stop(launcher);
}

void BM_KelmAndPeers(benchmark::State& state)
{
    XProbe x;
    if (!x.isValid()) {
        state.SkipWithError("needs the test desktop's X server");
        return;
    }
    const QString rofi = QStandardPaths::findExecutable(QStringLiteral("rofi"));
    QTemporaryDir home;
    { // The store and settings exist before the first measured start.
        QProcess first;
        first.setProcessEnvironment(environmentFor(home.path()));
        first.start(kelmBinary(), {});
        first.waitForStarted(5000);
        QThread::msleep(1500);
        stop(first);
    }
    FakeProvider provider;
    std::unique_ptr<ModelStore> store;
    if (provider.start()) {
        store = ModelStore::open(home.path() + QStringLiteral("/data/kelm/KelmData.sqlite"));
        if (store && !addProvider(*store, provider.url()))
            store.reset();
    }
    if (!store)
        std::fprintf(stderr, "no provider: the RSS after an answer is not measured\n");
    benchdesktop::ForeignWindow front;
    if (!front.isShown() || !front.focus()) {
        state.SkipWithError("another program's window could not be shown and focused");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer round;
        round.start();
        record("load average at round start", loadAverage());
        kelmRound(x, front, home.path(), store.get());
        trayRound(x);
        quickRound(x, front);
        if (!rofi.isEmpty())
            rofiRound(x, front, rofi);
        state.SetIterationTime(double(round.nsecsElapsed()) / 1e9);
    }
    record("load average at round start", loadAverage());
    for (const auto& [name, values] : g_samples)
        state.counters[name] = median(values);
}
BENCHMARK(BM_KelmAndPeers)->UseManualTime()->Iterations(7)->Unit(benchmark::kSecond);

void printRatio(const char* what, const std::string& a, const std::string& b, const char* goal)
{
    const double va = median(g_samples[a]);
    const double vb = median(g_samples[b]);
    if (va < 0 || vb < 0) {
        std::printf("%-44s %10s\n", what, "n/a");
        return;
    }
    std::printf("%-44s %8.1f / %8.1f = %5.2fx   (goal %s)\n", what, va, vb, va / vb, goal);
}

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
    std::printf("\nmedians, Kelm / peer (every Alt+Space over another program's focused window; load average "
                "%.2f now, median %.2f over the rounds):\n",
                loadAverage(), median(g_samples["load average at round start"]));
    printRatio("start to tray icon (ms)", "kelm start to tray (ms)", "bare tray start to tray (ms)", "<= 1.25x");
    printRatio("idle RSS 2 s after start (MiB)", "kelm idle RSS (MiB)", "bare tray idle RSS (MiB)", "<= 1.25x");
    printRatio("first Alt+Space to focused bar vs rofi (ms)", "kelm first bar focused (ms)", "rofi window shown (ms)",
               "<= 1x");
    printRatio("first Alt+Space vs bare Qt Quick window (ms)", "kelm first bar focused (ms)",
               "bare Qt Quick window focused (ms)", "-");
    const double warm = median(g_samples["kelm warm bar focused (ms)"]);
    std::printf("%-44s %8.1f ms (goal <= 20 ms)\n", "warm Alt+Space to focused bar (ms)", warm);
    printRatio("RSS bar open vs bare Qt Quick window (MiB)", "kelm RSS bar open (MiB)",
               "bare Qt Quick RSS window open (MiB)", "<= 1x");
    const double closedBefore = median(g_samples["kelm RSS bar closed (MiB)"]);
    const double closedAfter = median(g_samples["kelm RSS after answer, bar closed (MiB)"]);
    if (closedBefore >= 0 && closedAfter >= 0)
        std::printf("%-44s %8.1f - %8.1f = %+5.1f MiB (goal within 10 MB)\n", "RSS bar closed, after answer - before (MiB)",
                    closedAfter, closedBefore, closedAfter - closedBefore);
    else
        std::printf("%-44s %10s\n", "RSS bar closed, after answer - before (MiB)", "n/a");
    return 0;
}
