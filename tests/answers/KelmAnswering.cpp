/*
 * Builds oversized answers and drives a real kelm process from outside: it seeds a store with a
 * provider aimed at the loopback server, launches the binary on folders of its own, then presses
 * keys and clicks through xdotool. Progress is judged by polling the log files, the visible
 * windows and the requests that reach the server. startAndAsk() must succeed before
 * quitWhileStreaming(), which streams into the request it left open. The start and menu steps
 * return a sentence on failure, so each caller decides what to do with it.
 */
#include "KelmAnswering.h"

#include "Core/KeychainManager.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"

#include "x11/DesktopTestSupport.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <sqlite3.h>

#include <csignal>
#include <unistd.h>

using namespace DesktopTest;
using namespace std::chrono_literals;

namespace answering {

QList<LargeAnswer> largeAnswers()
{
    QList<LargeAnswer> out;
    {
        QStringList deltas;
        // The literal has 29 characters, so the index never reaches its terminating null. Every
        // 29th delta is a line break, which makes 344 full lines and a partial one.
        for (int i = 0; i < 10000; ++i)
            deltas.append(QString(QLatin1Char("abcdefghij klmnopqrstuvwxyz.\n"[i % 29])));
        out.append({"10,000 one-character deltas", deltas, false});
    }
    {
        QStringList deltas{QStringLiteral("The data:\n\n| # | Name | Value | Unit |\n|---:|:---|---:|:---|\n")};
        // The first arg() fills both %1 markers, the second fills %2. Values wrap at 1000: row 27
        // gets 999, row 28 gets 36.
        for (int i = 0; i < 20000; ++i)
            deltas.append(QStringLiteral("| %1 | sample %1 | %2 | kg |\n").arg(i).arg(i * 37 % 1000));
        deltas.append(QStringLiteral("\nEvery row.\n"));
        out.append({"a 20,000-row table", deltas, false});
    }
    {
        QStringList deltas{QStringLiteral("Here it is:\n\n")};
        // 16 characters times 128 is 2,048 per delta, and 1,024 deltas make 2,097,152 characters
        // without a line break.
        const QString piece = QStringLiteral("0123456789abcdef").repeated(128);
        for (int i = 0; i < 1024; ++i)
            deltas.append(piece);
        deltas.append(QStringLiteral("\n\nDone.\n"));
        out.append({"a 2 MB line", deltas, true});
    }
    {
        // Each level's item opens the next one on the same line ("- - - …"),
        // so the list is 5,000 deep in 10 KB. (The 25 MB list of the same
        // depth, one level per line, is bench_answers'.)
        QStringList deltas{QStringLiteral("Nested:\n\n")};
        for (int i = 0; i < 5000; ++i)
            deltas.append(QStringLiteral("- "));
        deltas.append(QStringLiteral("the deepest item\n\nAfter the list.\n"));
        out.append({"a 5,000-deep nested list", deltas, true});
    }
    {
        // A server that sends the whole answer as one event: 20 MB of prose.
        const QString paragraph = QStringLiteral("The quick brown fox jumps over the lazy dog. ").repeated(20)
                                  + QStringLiteral("\n\n");
        // A paragraph is 20 times 45 characters plus two line breaks, 902 in all, so the division
        // gives 23,250 repeats.
        out.append({"a 20 MB answer in one event", {paragraph.repeated(20 * 1024 * 1024 / paragraph.size())}, true});
    }
    return out;
}

SavedProvider::SavedProvider(ModelStore& store, const QString& baseUrl)
    : config(ProviderType::custom, QStringLiteral("Loopback"), QStringLiteral("m"), baseUrl, true)
{
    store.save(config);
    account = RecordIdentity::uuidText(config.id);
    auto saving = KeychainManager::save(account, QStringLiteral("test-key"));
    // The save's result tests true when it failed, hence the negation. waitFor() blocks the
    // constructor until the outcome is known.
    saved = !QCoro::waitFor(std::move(saving));
}

SavedProvider::~SavedProvider()
{
    // The Secret Service outlives the test's temporary folder, so the key has to be removed
    // explicitly.
    auto removing = KeychainManager::remove(account);
    QCoro::waitFor(std::move(removing));
}

bool storeIntact(const QString& path)
{
    sqlite3* db = nullptr;
    // Read-only mode never creates a file, so a missing store fails here. SQLite can hand out a
    // handle even when opening fails, so it is closed on that path too.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* check = nullptr;
    const bool ok = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK
                    && sqlite3_step(check) == SQLITE_ROW
                    && QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    // The statement must go before the connection: sqlite3_close refuses while one is outstanding.
    // Finalizing null, after a failed prepare, does nothing.
    sqlite3_finalize(check);
    sqlite3_close(db);
    return ok;
}

AskedKelm::AskedKelm()
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A non-empty result is an error. Returning early leaves m_provider null, which startAndAsk()
    // reports.
    if (!KelmPaths::ensurePrivateDirectory(m_home.filePath(QStringLiteral("kelm"))).isEmpty())
        return;
    // The store is local, so this process has closed it before start() launches Kelm on the same
    // file.
    auto store = ModelStore::open(storePath());
    if (store)
        m_provider = std::make_unique<SavedProvider>(*store, server.baseUrl());
}

AskedKelm::~AskedKelm()
{
    // Kelm has to end here, because m_home is destroyed before `process` and would delete the
    // folders under a running program.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString AskedKelm::storePath() const
{
    return m_home.filePath(QStringLiteral("kelm/KelmData.sqlite"));
}

QString AskedKelm::logText() const
{
    const QString logs = m_home.filePath(QStringLiteral("kelm/Logs"));
    QString text;
    // Reads every log in full on each call, and gives an empty string while the folder does not
    // exist yet.
    for (const QString& name : QDir(logs).entryList({QStringLiteral("*.log")})) {
        QFile file(logs + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

QString AskedKelm::start()
{
    const QString runtime = m_home.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    // The runtime directory must be accessible to its owner alone, as the XDG specification
    // demands.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    process.setProcessEnvironment(env);
    // Logs survive a restart, so earlier lines are counted first: after one previous run, start()
    // waits for a second line instead of accepting the old one.
    const qsizetype logged = logText().count(QStringLiteral("Registering all command hotkeys"));
    process.start(QStringLiteral(KELM_BINARY), {});
    if (!waitUntil([&] { return logText().count(QStringLiteral("Registering all command hotkeys")) > logged; }, 20s))
        return QStringLiteral("Kelm did not register its hotkeys");
    return {};
}

QString AskedKelm::quit(Quit how)
{
    // Success means only that the quit was asked for; the caller still has to wait for the process
    // to end.
    if (how == Quit::signal) {
        ::kill(pid_t(process.processId()), SIGTERM);
        return {};
    }
    if (const QString failed = pointAtQuit(); !failed.isEmpty())
        return failed;
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    return {};
}

QString AskedKelm::pointAtQuit()
{
    const QString pid = QString::number(process.processId());
    auto visibleWindows = [&] {
        const ProcessResult found = run(QStringLiteral("xdotool"),
                                        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid});
        QStringList windows;
        for (const QByteArray& window : found.out.split('\n')) {
            if (!window.trimmed().isEmpty())
                windows.append(QString::fromUtf8(window.trimmed()));
        }
        return windows;
    };
    // The tray icon: Kelm's small window inside the tray host.
    QString icon;
    // Holds the windows of the last poll. Once the icon is found, this is the baseline that tells
    // a newly opened menu from windows already there.
    QStringList before;
    waitUntil([&] {
        before = visibleWindows();
        for (const QString& window : before) {
            const ProcessResult geometry = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
            const QRegularExpressionMatch size =
                QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(QString::fromUtf8(geometry.out));
            // Size alone picks the icon: a 24x24 window passes, a 600x60 one does not.
            if (size.hasMatch() && size.captured(1).toInt() <= 40 && size.captured(2).toInt() <= 40) {
                icon = window;
                return true;
            }
        }
        return false;
    }, 5s);
    if (icon.isEmpty())
        return QStringLiteral("no tray icon");
    // A click opens the menu: a window of Kelm's that was not shown before.
    for (int attempt = 0; attempt < 3; ++attempt) {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon, QStringLiteral("10"),
                 QStringLiteral("10"), QStringLiteral("click"), QStringLiteral("1")});
        const bool opened = waitUntil([&] {
            for (const QString& window : visibleWindows()) {
                if (!before.contains(window))
                    return true;
            }
            return false;
        }, 3s);
        // No new window appeared within 3 s, so the click is repeated, up to three in all.
        if (!opened)
            continue;
        spin(300ms);
        // "Quit Kelm" is the menu's last item: Up from none chosen reaches it.
        xdotool({QStringLiteral("key"), QStringLiteral("Up")});
        spin(200ms);
        return {};
    }
    return QStringLiteral("the tray menu did not open");
}

QString AskedKelm::startAndAsk()
{
    if (!m_provider)
        return QStringLiteral("the store with the provider could not be made");
    if (!m_provider->saved)
        return QStringLiteral("the provider's key could not be saved (the Secret Service is needed)");
    if (const QString failed = start(); !failed.isEmpty())
        return failed;

    // Alt+Space, then the question, until it reaches the server (a key
    // pressed before the bar holds the focus is lost).
    const QString pid = QString::number(process.processId());
    // Compares process ids, so focus on any window of Kelm's counts. When no id is printed the
    // comparison fails and polling goes on.
    auto barFocused = [&] {
        const ProcessResult active = run(QStringLiteral("xdotool"),
                                         {QStringLiteral("getwindowfocus"), QStringLiteral("getwindowpid")});
        return QString::fromUtf8(active.out.trimmed()) == pid;
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        xdotool({QStringLiteral("key"), QStringLiteral("alt+space")});
        // Without focus nothing is typed, since the keys would go to another window; the shortcut
        // is pressed again instead.
        if (!waitUntil(barFocused, 5s))
            continue;
        spin(200ms);
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("go")});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        if (server.waitForRequests(1, 8000))
            return {};
        // Escape precedes the next attempt, so that it does not begin in the middle of this one.
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    }
    return QStringLiteral("the question did not reach the server");
}

double AskedKelm::quitWhileStreaming(const QByteArray& events)
{
    server.writePaced(events, 32 * 1024, 20);
    // Lets part of the answer go out first, so the signal arrives during the stream.
    spin(400ms);
    QElapsedTimer quitting;
    quitting.start();
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(5000))
        return -1;
    // Nanoseconds to milliseconds, keeping the fraction: 250,500,000 becomes 250.5.
    return double(quitting.nsecsElapsed()) / 1e6;
}

} // namespace answering
