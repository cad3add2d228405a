// Answers of any size and speed against the loopback server, on the test
// desktop: 10,000 one-character deltas at once, a 20,000-row table, a 2 MB
// line, a 5,000-deep nested list and a 20 MB answer in one event.
//  - In the command bar, in this process: the interface keeps answering
//    throughout (a posted event is handled within a second of the interface
//    thread's own CPU time, so a loaded machine does not fail the test), the
//    answer ends shown in full and stored exactly, and memory stays bounded.
//  - In the kelm executable: a quit signal while the answer streams ends
//    Kelm (a hang fails; how fast is bench_answers_quit's to measure), with a
//    normal exit and its store intact.
#include "Core/AppState.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarQml.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/AppServices.h"

#include "KelmAnswering.h"
#include "ResponsivenessProbe.h"
#include "StreamingSseServer.h"
#include "x11/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <csignal>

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

// The large answers; KELM_TEST_ANSWER=table (say) runs the ones whose name
// holds it.
QList<answering::LargeAnswer> answers()
{
    QList<answering::LargeAnswer> out = answering::largeAnswers();
    const QString only = qEnvironmentVariable("KELM_TEST_ANSWER");
    if (!only.isEmpty())
        out.removeIf([&](const answering::LargeAnswer& a) { return !QString::fromLatin1(a.name).contains(only); });
    return out;
}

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
    for (const answering::LargeAnswer& answer : answers()) {
        SCOPED_TRACE(answer.name);
        QTemporaryDir dir;
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        KelmPaths::resetForTesting();
        auto store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
        ASSERT_TRUE(store);
        AppState appState(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        appState.setModelContainer(store.get());
        StreamingSseServer server;
        answering::SavedProvider provider(*store, server.baseUrl());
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

// A quit signal while each answer streams ends Kelm, normally, with its
// store intact. Only a hang is bounded here: the goal of ending within a
// second is bench_answers_quit's, as a loaded machine must not fail this.
TEST(LargeAnswers, AQuitSignalDuringEachEndsKelmWithItsStoreIntact)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
    for (const answering::LargeAnswer& answer : answers()) {
        SCOPED_TRACE(answer.name);
        answering::AskedKelm kelm;
        const QString failed = kelm.startAndAsk();
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();

        const double took = kelm.quitWhileStreaming(StreamingSseServer::textEvents(answer.deltas));
        ASSERT_GE(took, 0) << "Kelm did not end within 5 s of the quit signal";
        EXPECT_EQ(kelm.process.exitStatus(), QProcess::NormalExit);
        EXPECT_TRUE(answering::storeIntact(kelm.storePath())) << "the store is intact";
        StoreError error;
        EXPECT_TRUE(ModelStore::open(kelm.storePath(), &error)) << error.description().toStdString();
        std::fprintf(stderr, "%s: Kelm ended %.0f ms after the quit signal\n", answer.name, took);
    }
}

// A quit signal just after an answer has ended, while its turn is still
// being written, waits for the write: the turn is stored. The store is held
// by another connection until Kelm says it waits, so the write is still
// under way when the signal comes, as with a long answer on a slow disk;
// the answer is just large enough to be written by the store's worker.
TEST(LargeAnswers, AQuitSignalWhileAFinishedTurnIsSavedWaitsForTheSave)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
    answering::AskedKelm kelm;
    const QString failed = kelm.startAndAsk();
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();

    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open(kelm.storePath().toUtf8().constData(), &blocker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    QStringList deltas;
    for (int i = 0; i < 1000; ++i)
        deltas.append(QStringLiteral("Line %1 of an answer a little over a hundred kilobytes long, written out.\n").arg(i, 4));
    const QString answer = deltas.join(QString());
    ASSERT_GT(answer.size(), SharedChatSession::backgroundSaveSize);
    kelm.server.write(StreamingSseServer::textEvents(deltas));
    kelm.server.finish();
    const bool saving = waitUntil([&] { return kelm.logText().contains(QStringLiteral("Saving a large turn")); }, 20s);

    ::kill(pid_t(kelm.process.processId()), SIGTERM);
    waitUntil([&] {
        return kelm.process.state() == QProcess::NotRunning
               || kelm.logText().contains(QStringLiteral("Quit waits for finished turns to be saved"));
    }, 10s);
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    ASSERT_TRUE(saving) << "the answer's save did not begin";
    ASSERT_TRUE(kelm.process.waitForFinished(10000)) << "Kelm did not end";
    EXPECT_EQ(kelm.process.exitStatus(), QProcess::NormalExit);

    auto store = ModelStore::open(kelm.storePath());
    ASSERT_TRUE(store);
    const QList<Conversation> conversations = store->fetchConversations();
    ASSERT_EQ(conversations.size(), 1) << "the finished turn was not stored";
    const QList<ChatMessage> messages = store->fetchMessages(conversations.first().id);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages.at(1).content, answer);
    EXPECT_FALSE(kelm.logText().contains(QStringLiteral("before it was saved")));
}
