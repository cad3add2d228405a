// Answers of any size and speed against the loopback server, on the test
// desktop: 10,000 one-character deltas at once, a 20,000-row table, a 2 MB
// line, a 5,000-deep nested list and a 20 MB answer in one event.
//  - In the command bar, in this process: the interface keeps answering
//    throughout (a posted event is handled within a second of the interface
//    thread's own CPU time, so a loaded machine does not fail the test), the
//    answer ends shown in full and stored exactly, and memory stays bounded.
//  - In the kelm executable: a quit signal while the answer streams ends
//    Kelm within a second, with its store intact.
#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarQml.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/AppServices.h"

#include "ResponsivenessProbe.h"
#include "StreamingSseServer.h"
#include "x11/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <csignal>
#include <unistd.h>

using namespace DesktopTest;
using namespace std::chrono_literals;

namespace {

// The interface thread may spend this much of its own CPU time before it
// handles an event; wall time only has to stay sane (a hang). The 250 ms
// goal itself is bench_answers' to measure on a quiet machine: here a loaded
// or slower machine must not fail, while a stall of the kind these answers
// used to cause (seconds to minutes) still does.
constexpr double kAnswerCpuMs = 1000;
constexpr double kAnswerWallMs = 10000;

struct Answer {
    const char* name;
    QStringList deltas;
    bool formattingStops;   // past a budget: the rest is plain text after a note
    QString text() const { return deltas.join(QString()); }
};

QList<Answer> answers()
{
    QList<Answer> out;
    {
        QStringList deltas;
        for (int i = 0; i < 10000; ++i)
            deltas.append(QString(QLatin1Char("abcdefghij klmnopqrstuvwxyz.\n"[i % 29])));
        out.append({"10,000 one-character deltas", deltas, false});
    }
    {
        QStringList deltas{QStringLiteral("The data:\n\n| # | Name | Value | Unit |\n|---:|:---|---:|:---|\n")};
        for (int i = 0; i < 20000; ++i)
            deltas.append(QStringLiteral("| %1 | sample %1 | %2 | kg |\n").arg(i).arg(i * 37 % 1000));
        deltas.append(QStringLiteral("\nEvery row.\n"));
        out.append({"a 20,000-row table", deltas, false});
    }
    {
        QStringList deltas{QStringLiteral("Here it is:\n\n")};
        const QString piece = QStringLiteral("0123456789abcdef").repeated(128);
        for (int i = 0; i < 1024; ++i)
            deltas.append(piece);
        deltas.append(QStringLiteral("\n\nDone.\n"));
        out.append({"a 2 MB line", deltas, true});
    }
    {
        // Each level's item opens the next one on the same line ("- - - …"),
        // so the list is 5,000 deep in 10 KB. (The 25 MB list of the same
        // depth, one level per line, is the benchmark's.)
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
        out.append({"a 20 MB answer in one event", {paragraph.repeated(20 * 1024 * 1024 / paragraph.size())}, true});
    }
    // KELM_TEST_ANSWER=table (say) runs the answers whose name holds it.
    const QString only = qEnvironmentVariable("KELM_TEST_ANSWER");
    if (!only.isEmpty())
        out.removeIf([&](const Answer& a) { return !QString::fromLatin1(a.name).contains(only); });
    return out;
}

// A provider of the custom kind pointing at `server`, its key in the Secret
// Service (removed again at the end).
struct Provider {
    ProviderConfig config;
    QString account;
    bool saved = false;

    Provider(ModelStore& store, const StreamingSseServer& server)
        : config(ProviderType::custom, QStringLiteral("Loopback"), QStringLiteral("m"), server.baseUrl(), true)
    {
        store.save(config);
        account = RecordIdentity::uuidText(config.id);
        auto saving = KeychainManager::save(account, QStringLiteral("test-key"));
        saved = !QCoro::waitFor(std::move(saving));
    }
    ~Provider()
    {
        auto removing = KeychainManager::remove(account);
        QCoro::waitFor(std::move(removing));
    }
};

QList<QQuickItem*> itemsOf(QQuickWindow* window)
{
    QList<QQuickItem*> out;
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        out.append(item);
        pending += item->childItems();
    }
    return out;
}

// The bar's Markdown view showing `text` in full, or null.
QQuickItem* viewShowing(QQuickWindow* window, const QString& text)
{
    for (QQuickItem* item : itemsOf(window)) {
        if (!item->property("blockModel").isValid())
            continue;
        QObject* model = item->property("blockModel").value<QObject*>();
        if (model && model->property("caughtUp").toBool() && item->property("content").toString() == text)
            return item;
    }
    return nullptr;
}

} // namespace

TEST(LargeAnswers, EachLeavesTheBarAnsweringAndEndsShownAndStoredExactly)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
    registerCommandBarQmlTypes();
    // The bar draws the way Kelm's windows do: Qt Quick's software renderer,
    // on the interface thread.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    for (const Answer& answer : answers()) {
        SCOPED_TRACE(answer.name);
        QTemporaryDir dir;
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        KelmPaths::resetForTesting();
        auto store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
        ASSERT_TRUE(store);
        AppState appState(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        appState.setModelContainer(store.get());
        StreamingSseServer server;
        Provider provider(*store, server);
        ASSERT_TRUE(provider.saved) << "the Secret Service is needed";

        CommandBarController controller(&appState);
        controller.showCommandBar();
        ASSERT_TRUE(waitUntil([&] { return controller.window() && controller.window()->isExposed(); }));
        CommandBarViewModel* viewModel = controller.viewModel();
        const QString text = answer.text();
        // Made before the probe starts: encoding megabytes is the test's
        // work, not Kelm's.
        const QByteArray events = StreamingSseServer::textEvents(answer.deltas);
        const qint64 memoryBefore = residentMemory();

        ResponsivenessProbe probe;
        QElapsedTimer took;
        took.start();
        viewModel->setInputText(QStringLiteral("go"));
        viewModel->submit();
        ASSERT_TRUE(server.waitForRequests(1));
        // Everything at once: the harshest arrival.
        server.write(events);
        server.finish();
        // Shown as a message, then stored (a large answer is written by the
        // store's worker after it shows).
        ASSERT_TRUE(waitUntil([&] { return !viewModel->isStreaming() && viewModel->session()->messages().size() == 2; },
                              180s));
        ASSERT_TRUE(waitUntil([&] { return viewModel->session()->activeConversation().has_value(); }, 60s));
        ASSERT_TRUE(waitUntil([&] { return viewShowing(controller.window(), text) != nullptr; }, 10s))
            << "the stored answer is shown in full";
        spin(300ms);

        // Read now: the checks below read the store on this thread.
        const double worstCpuMs = probe.worstCpuMs();
        const double worstWallMs = probe.worstWallMs();
        EXPECT_LT(worstCpuMs, kAnswerCpuMs) << probe.summary().toStdString();
        EXPECT_LT(worstWallMs, kAnswerWallMs) << probe.summary().toStdString();
        EXPECT_GT(probe.answered(), 3);

        QQuickItem* view = viewShowing(controller.window(), text);
        ASSERT_TRUE(view);
        QObject* model = view->property("blockModel").value<QObject*>();
        EXPECT_EQ(!model->property("cut").toString().isEmpty(), answer.formattingStops);
        auto* rows = view->property("rows").value<QQuickItem*>();
        ASSERT_TRUE(rows);
        EXPECT_GT(rows->property("madeCount").toInt(), 0);
        EXPECT_LT(rows->property("madeCount").toInt(), 100) << "only rows on screen are made";

        EXPECT_EQ(viewModel->session()->messages().last().content, text);
        const QList<Conversation> conversations = store->fetchConversations();
        ASSERT_EQ(conversations.size(), 1);
        const QList<ChatMessage> stored = store->fetchMessages(conversations.first().id);
        ASSERT_EQ(stored.size(), 2);
        EXPECT_TRUE(stored.last().content == text) << "stored exactly";

        // Within a small multiple of the answer's size (it is held as text by
        // the chat, the stored message and the plain parts), with a floor.
        const double growthMB = double(residentMemory() - memoryBefore) / 1e6;
        const double answerMB = double(text.size()) / 1e6;
        EXPECT_LT(growthMB, 300 + 12 * answerMB) << "memory grew " << growthMB << " MB for " << answerMB << " MB";
        std::fprintf(stderr, "%s: %.0f ms, interface thread at worst %.1f ms of CPU (%.1f ms wall), memory +%.0f MB\n",
                     answer.name, double(took.elapsed()), worstCpuMs, worstWallMs, growthMB);
    }
}

// --- The kelm executable -----------------------------------------------------

namespace {

// One Kelm with its own data, configuration and runtime folders.
class KelmRun {
public:
    explicit KelmRun(const QString& home)
    {
        QDir().mkpath(home + QStringLiteral("/run"));
        QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(KELM_BINARY), {});
    }
    ~KelmRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QProcess process;
};

QString logText(const QString& home)
{
    QString text;
    for (const QString& name : QDir(home + QStringLiteral("/kelm/Logs")).entryList({QStringLiteral("*.log")})) {
        QFile file(home + QStringLiteral("/kelm/Logs/") + name);
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

bool integrityOk(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* check = nullptr;
    bool ok = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK
              && sqlite3_step(check) == SQLITE_ROW
              && QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    sqlite3_finalize(check);
    sqlite3_close(db);
    return ok;
}

} // namespace

TEST(LargeAnswers, AQuitSignalDuringEachEndsKelmWithinASecondWithItsStoreIntact)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
    for (const Answer& answer : answers()) {
        SCOPED_TRACE(answer.name);
        QTemporaryDir home;
        const QString data = home.filePath(QStringLiteral("kelm"));
        ASSERT_TRUE(KelmPaths::ensurePrivateDirectory(data).isEmpty());
        StreamingSseServer server;
        std::unique_ptr<Provider> provider;
        {
            auto store = ModelStore::open(data + QStringLiteral("/KelmData.sqlite"));
            ASSERT_TRUE(store);
            provider = std::make_unique<Provider>(*store, server);
        }
        ASSERT_TRUE(provider->saved);

        KelmRun kelm(home.path());
        ASSERT_TRUE(waitUntil([&] { return logText(home.path()).contains(QStringLiteral("Registering all command hotkeys")); },
                              20s));
        // Alt+Space, then the question, until it reaches the server (a key
        // pressed before the bar holds the focus is lost).
        const QString pid = QString::number(kelm.process.processId());
        auto barFocused = [&] {
            const ProcessResult active = run(QStringLiteral("xdotool"),
                                             {QStringLiteral("getwindowfocus"), QStringLiteral("getwindowpid")});
            return QString::fromUtf8(active.out.trimmed()) == pid;
        };
        bool asked = false;
        for (int attempt = 0; attempt < 4 && !asked; ++attempt) {
            xdotool({QStringLiteral("key"), QStringLiteral("alt+space")});
            if (!waitUntil(barFocused, 5s))
                continue;
            spin(200ms);
            xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("go")});
            xdotool({QStringLiteral("key"), QStringLiteral("Return")});
            asked = server.waitForRequests(1, 8000);
            if (!asked)
                xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        }
        ASSERT_TRUE(asked) << "the question reached the server";

        // The answer arrives as a fast provider sends it, and the session
        // ends while it still streams.
        server.writePaced(StreamingSseServer::textEvents(answer.deltas), 32 * 1024, 20);
        spin(400ms);
        // The session ends while the answer still streams.
        QElapsedTimer quitting;
        quitting.start();
        ::kill(pid_t(kelm.process.processId()), SIGTERM);
        ASSERT_TRUE(kelm.process.waitForFinished(5000));
        const qint64 took = quitting.elapsed();
        EXPECT_LT(took, 1000) << "Kelm took " << took << " ms to end";
        EXPECT_EQ(kelm.process.exitStatus(), QProcess::NormalExit);
        EXPECT_TRUE(integrityOk(data + QStringLiteral("/KelmData.sqlite"))) << "the store is intact";
        StoreError error;
        EXPECT_TRUE(ModelStore::open(data + QStringLiteral("/KelmData.sqlite"), &error)) << error.description().toStdString();
    }
}
