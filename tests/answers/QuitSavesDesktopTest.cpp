// What a quit does with turns not yet stored, in the kelm executable against
// the loopback server, for both ways a user quits: "Quit Kelm" in the tray
// menu and the session's SIGTERM. Each waits, for the same bounded time, for
// finished turns still being saved and for a failed turn the closed bar kept;
// what it could not wait for is logged and named at the next start.
#include "Core/Models/Conversation.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/SharedChatSession.h"

#include "KelmAnswering.h"
#include "StreamingSseServer.h"
#include "x11/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QFile>
#include <QProcess>

#include <sqlite3.h>

using namespace DesktopTest;
using namespace std::chrono_literals;
using answering::AskedKelm;

// Stands in for the desktop's notification server.
class QuitNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Posted {
        QString title;
        QString body;
    };
    QList<Posted> posted;

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
                const QVariantMap&, int)
    {
        posted.append({summary, body});
        return uint(posted.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

namespace {

// The store file's write lock, held from a connection of its own, as a slow
// disk holds a write up.
class HeldStore {
public:
    explicit HeldStore(const QString& path)
    {
        EXPECT_EQ(sqlite3_open(path.toUtf8().constData(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~HeldStore() { release(); }
    void release()
    {
        if (!m_db)
            return;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

// An answer just large enough to be written by the store's worker.
QStringList workerSizedAnswer()
{
    QStringList deltas;
    for (int i = 0; i < 1000; ++i)
        deltas.append(QStringLiteral("Line %1 of an answer a little over a hundred kilobytes long, written out.\n").arg(i, 4));
    return deltas;
}

QList<ChatMessage> storedTurn(const QString& storePath)
{
    auto store = ModelStore::open(storePath);
    if (!store)
        return {};
    const QList<Conversation> conversations = store->fetchConversations();
    if (conversations.size() != 1)
        return {};
    return store->fetchMessages(conversations.first().id);
}

} // namespace

// "Quit Kelm" just after an answer has ended, while its turn is still being
// written, waits for the write as SIGTERM does (test_large_answers): the
// turn is stored. The store is held by another connection until Kelm says
// it waits, so the write is still under way when the quit comes, as with a
// long answer on a slow disk.
TEST(QuitSaves, QuitKelmWhileAFinishedTurnIsSavedWaitsForTheSave)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
    for (const AskedKelm::Quit how : {AskedKelm::Quit::menu}) {
        SCOPED_TRACE(AskedKelm::name(how));
        AskedKelm kelm;
        const QString failed = kelm.startAndAsk();
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();

        auto held = std::make_unique<HeldStore>(kelm.storePath());
        const QStringList deltas = workerSizedAnswer();
        const QString answer = deltas.join(QString());
        ASSERT_GT(answer.size(), SharedChatSession::backgroundSaveSize);
        kelm.server.write(StreamingSseServer::textEvents(deltas));
        kelm.server.finish();
        const bool saving = waitUntil([&] { return kelm.logText().contains(QStringLiteral("Saving a large turn")); }, 20s);
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        spin(300ms);

        const QString quitFailed = kelm.quit(how);
        waitUntil([&] {
            return kelm.process.state() == QProcess::NotRunning
                   || kelm.logText().contains(QStringLiteral("Quit waits for finished turns to be saved"));
        }, 10s);
        held->release();
        ASSERT_TRUE(saving) << "the answer's save did not begin";
        ASSERT_TRUE(quitFailed.isEmpty()) << quitFailed.toStdString();
        ASSERT_TRUE(kelm.process.waitForFinished(10000)) << "Kelm did not end";
        EXPECT_EQ(kelm.process.exitStatus(), QProcess::NormalExit);

        const QList<ChatMessage> messages = storedTurn(kelm.storePath());
        ASSERT_EQ(messages.size(), 2) << "the finished turn was not stored";
        EXPECT_EQ(messages.at(1).content, answer);
        EXPECT_FALSE(kelm.logText().contains(QStringLiteral("before it was saved")));
    }
}

// Asked in the bar, the server cuts the answer off, the bar is closed
// (Escape) and Kelm quits: the question is stored with what came of the
// answer and the note naming the error.
TEST(QuitSaves, AFailedTurnOfAClosedBarIsStoredWhenKelmQuits)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
    for (const AskedKelm::Quit how : {AskedKelm::Quit::menu, AskedKelm::Quit::signal}) {
        SCOPED_TRACE(AskedKelm::name(how));
        AskedKelm kelm;
        const QString failed = kelm.startAndAsk();
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
        kelm.server.write(StreamingSseServer::textEvent(QStringLiteral("The first half")));
        kelm.server.cut();
        ASSERT_TRUE(waitUntil([&] { return kelm.logText().contains(QStringLiteral("Chat stream failed")); }, 20s));
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        spin(300ms);

        const QString quitFailed = kelm.quit(how);
        ASSERT_TRUE(quitFailed.isEmpty()) << quitFailed.toStdString();
        ASSERT_TRUE(kelm.process.waitForFinished(10000)) << "Kelm did not end";
        EXPECT_EQ(kelm.process.exitStatus(), QProcess::NormalExit);

        const QList<ChatMessage> messages = storedTurn(kelm.storePath());
        ASSERT_EQ(messages.size(), 3) << "the failed turn was not stored\n" << kelm.logText().toStdString();
        EXPECT_EQ(messages.at(0).role, MessageRole::user);
        EXPECT_EQ(messages.at(0).content, QStringLiteral("go"));
        EXPECT_EQ(messages.at(1).content, QStringLiteral("The first half"));
        EXPECT_EQ(messages.at(2).role, MessageRole::system);
        EXPECT_TRUE(messages.at(2).content.contains(QStringLiteral("ended before it was complete")))
            << messages.at(2).content.toStdString();
        EXPECT_FALSE(kelm.logText().contains(QStringLiteral("before it was saved")));
    }
}

// The store stays held past the quit's patience: Kelm ends all the same,
// logs the turn it could not wait for, and names it at the next start.
TEST(QuitSaves, ATurnTheQuitCouldNotWaitForIsLoggedAndNamedAtTheNextStart)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
    QuitNotificationService notifications;
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")))
        << "another notification service owns the name";
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                   QDBusConnection::ExportAllSlots));
    struct Unregister {
        QDBusConnection& bus;
        ~Unregister()
        {
            bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
            bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        }
    } unregister{bus};

    AskedKelm kelm;
    const QString failed = kelm.startAndAsk();
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    // "Quit Kelm" is chosen the moment the save begins: SQLite gives a
    // write up after 5 s of waiting, and the quit's 4 s must run out first.
    const QString menuFailed = kelm.pointAtQuit();
    ASSERT_TRUE(menuFailed.isEmpty()) << menuFailed.toStdString();
    HeldStore held(kelm.storePath());
    kelm.server.write(StreamingSseServer::textEvents(workerSizedAnswer()));
    kelm.server.finish();
    ASSERT_TRUE(waitUntil([&] { return kelm.logText().contains(QStringLiteral("Saving a large turn")); }, 20s));
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    // It waits its patience (4 s) for the save, then goes.
    ASSERT_TRUE(kelm.process.waitForFinished(20000)) << "Kelm did not end";
    held.release();
    EXPECT_EQ(kelm.process.exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(kelm.logText().contains(QStringLiteral("Quitting before it was saved: chat turn")))
        << kelm.logText().toStdString();
    EXPECT_TRUE(notifications.posted.isEmpty());

    const QString started = kelm.start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !notifications.posted.isEmpty(); }, 10s)) << "nothing was told at the start";
    EXPECT_EQ(notifications.posted.first().title, QStringLiteral("Kelm quit before everything was saved"));
    EXPECT_EQ(notifications.posted.first().body,
              QStringLiteral("Kelm could not wait for these when it last quit, so they may be missing: the chat turn "
                             "\u201Cgo\u201D"));
    // Told once: the start after that says nothing.
    ASSERT_TRUE(kelm.quit(AskedKelm::Quit::signal).isEmpty());
    ASSERT_TRUE(kelm.process.waitForFinished(10000));
    ASSERT_TRUE(kelm.start().isEmpty());
    spin(1500ms);
    EXPECT_EQ(notifications.posted.size(), 1);
}

#include "QuitSavesDesktopTest.moc"
