// A quit signal ends Kelm within a second even when its interface thread does
// not answer: a store write under way is let finish, the children are ended,
// and the process exits. The target process links Kelm's own quit handling.
#include "Core/Persistence/ModelStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

namespace {

// The sleeping children of a process, by their parent pid in /proc.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent && fields.at(0) != "Z")
            children << entry.toLongLong();
    }
    return children;
}

bool gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// Starts the target in `mode` and waits until it says the signal may come.
bool startUntilReady(QProcess& target, const char* mode, const QString& storePath)
{
    target.start(QStringLiteral(KELM_BUSY_QUIT_TARGET), {QString::fromLatin1(mode), storePath});
    if (!target.waitForStarted())
        return false;
    QElapsedTimer ready;
    ready.start();
    while (ready.elapsed() < 10000) {
        if (target.readAllStandardOutput().contains("ready"))
            return true;
        target.waitForReadyRead(50);
    }
    return false;
}

} // namespace

TEST(QuitSignals, EndTheProcessWithinASecondWhileItsInterfaceThreadIsBusy)
{
    struct Case {
        const char* mode;
        int signal;
        bool savesConversation;
    };
    const Case cases[] = {
        {"spin", SIGTERM, false},
        {"spin", SIGINT, false},
        {"spin", SIGHUP, false},
        {"slow-save", SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " signal " + std::to_string(c.signal));
        QTemporaryDir dir;
        const QString storePath = dir.filePath(QStringLiteral("KelmData.sqlite"));
        QProcess target;
        ASSERT_TRUE(startUntilReady(target, c.mode, storePath));
        const QList<qint64> children = childrenOf(target.processId());
        ASSERT_EQ(children.size(), 1) << "the target's own child is running";
        QThread::msleep(50); // inside the busy stretch (or the write)

        QElapsedTimer timer;
        timer.start();
        ::kill(pid_t(target.processId()), c.signal);
        ASSERT_TRUE(target.waitForFinished(5000));
        const qint64 took = timer.elapsed();
        EXPECT_LT(took, 1000) << "ended after " << took << " ms";
        EXPECT_EQ(target.exitStatus(), QProcess::NormalExit) << "it exits, it is not killed by the signal";
        EXPECT_TRUE(gone(children.first())) << "its child ended with it";

        StoreError error;
        auto store = ModelStore::open(storePath, &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        EXPECT_EQ(store->fetchConversations().size(), c.savesConversation ? 1 : 0)
            << "a write under way is committed, not lost";
    }
}

// Once the ordinary exit is under way the watchdog leaves it alone: ending the
// process from its thread then ran into the exit's own teardown of static
// objects and crashed Kelm when quitting took longer than the patience.
TEST(QuitSignals, AnExitUnderWayIsNotCutShortByTheWatchdog)
{
    QTemporaryDir dir;
    QProcess target;
    ASSERT_TRUE(startUntilReady(target, "slow-exit", dir.filePath(QStringLiteral("KelmData.sqlite"))));
    const QList<qint64> children = childrenOf(target.processId());
    ASSERT_EQ(children.size(), 1);

    ::kill(pid_t(target.processId()), SIGTERM);
    ASSERT_TRUE(target.waitForFinished(10000));
    EXPECT_EQ(target.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(target.exitCode(), 7) << "the exit's own status, not the watchdog's";
    EXPECT_TRUE(gone(children.first()));
}
