// Quitting Kelm ends the processes it started: real children of this test
// process, started the ways Kelm's parts start them.
#include "App/ChildProcesses.h"
#include "platform/process/ProcessGroups.h"
#include "platform/process/ProcessTree.h"
#include "platform/process/Subreaper.h"
#include "platform/process/UserLaunch.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool alive(qint64 pid)
{
    // A zombie has ended; only its exit status is left.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

qint64 spawn(const QList<QByteArray>& argv)
{
    QList<char*> args;
    for (const QByteArray& arg : argv)
        args << const_cast<char*>(arg.constData());
    args << nullptr;
    pid_t pid = 0;
    return posix_spawnp(&pid, args.first(), nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// Waits until the child has written `marker` (it is then past its set-up).
bool waitForFile(const QString& marker)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(marker) && timer.elapsed() < 5000)
        QThread::msleep(10);
    return QFile::exists(marker);
}

TEST(ChildProcesses, QuitEndsEveryChildAndKillsOneThatIgnoresTheRequest)
{
    QTemporaryDir dir;
    ASSERT_EQ(ChildProcesses::running(), QList<qint64>{}) << "the test starts with no children";

    QProcess server; // as an MCP server or a tool run is started
    server.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(server.waitForStarted());

    const qint64 spawned = spawn({"sleep", "60"}); // started without Qt
    ASSERT_GT(spawned, 0);

    // A child that ignores SIGTERM must still end. The shell gives way to
    // sleep, which keeps the ignored signal: one process whatever the moment,
    // where a shell that forked sleep would leave a second child to count.
    const QString ready = dir.filePath(QStringLiteral("stubborn-ready"));
    const qint64 stubborn =
        spawn({"bash", "-c", QByteArray("trap '' TERM; touch ") + QFile::encodeName(ready) + " ; exec sleep 60"});
    ASSERT_GT(stubborn, 0);
    ASSERT_TRUE(waitForFile(ready));

    const QList<qint64> before = ChildProcesses::running();
    EXPECT_EQ(before.size(), 3);
    EXPECT_TRUE(before.contains(server.processId()));
    EXPECT_TRUE(before.contains(spawned));
    EXPECT_TRUE(before.contains(stubborn));

    const ChildProcesses::Outcome outcome = ChildProcesses::endAll(std::chrono::milliseconds(500));
    EXPECT_EQ(outcome.terminated, 2);
    EXPECT_EQ(outcome.killed, 1);
    EXPECT_EQ(outcome.remaining, 0);
    EXPECT_FALSE(alive(server.processId()));
    EXPECT_FALSE(alive(spawned));
    EXPECT_FALSE(alive(stubborn));
    EXPECT_TRUE(ChildProcesses::running().isEmpty());

    EXPECT_TRUE(server.waitForFinished(2000));
    int status = 0;
    EXPECT_EQ(waitpid(pid_t(spawned), &status, 0), spawned);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(waitpid(pid_t(stubborn), &status, 0), stubborn);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcesses, AChildThatLeadsItsOwnGroupEndsWithEverythingItStarted)
{
    // As an MCP server is started: its own process group, so that what it
    // starts (npx starts node) goes with it.
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("grandchild"));
    QProcess server;
    server.setChildProcessModifier([] { ::setpgid(0, 0); });
    server.start(QStringLiteral("bash"),
                 {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $! > '%1'; wait").arg(pidFile)});
    ASSERT_TRUE(server.waitForStarted());
    ASSERT_TRUE(waitForFile(pidFile));
    QThread::msleep(50);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 grandchild = file.readAll().trimmed().toLongLong();
    ASSERT_TRUE(alive(grandchild));

    const ChildProcesses::Outcome outcome = ChildProcesses::endAll(std::chrono::milliseconds(2000));
    EXPECT_EQ(outcome.remaining, 0);
    EXPECT_FALSE(alive(grandchild)) << "the grandchild is not Kelm's child, but it is in the server's group";
    server.waitForFinished(2000);
}

// What Kelm, the subreaper, adopted is ended at quit, also a process that
// emptied its environment and went to a session of its own; a browser or
// file manager opened for the user is adopted too, but outlives Kelm.
TEST(ChildProcesses, AdoptedOrphansEndAtQuitButWhatWasOpenedForTheUserStays)
{
    ASSERT_TRUE(Subreaper::install());
    QTemporaryDir dir;
    const QString orphanFile = dir.filePath(QStringLiteral("orphan"));
    const qint64 shell = spawn({"bash", "-c",
                                "(setsid env -i sh -c 'echo $$ > \"$0\"; exec sleep 60' " + QFile::encodeName(orphanFile)
                                    + " &)"});
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(waitForFile(orphanFile));
    int status = 0;
    ASSERT_EQ(waitpid(pid_t(shell), &status, 0), shell);
    QFile file(orphanFile);
    QThread::msleep(20); // the line is written
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 orphan = file.readAll().trimmed().toLongLong();
    ASSERT_TRUE(alive(orphan));

    // Opened for the user: detached, and through the desktop's handler of a
    // web address (a stand-in xdg-open first on the PATH, which starts a
    // stand-in browser that runs on: never the machine's own browser).
    qint64 detached = 0;
    ASSERT_TRUE(UserLaunch::startDetached(QStringLiteral("sleep"), {QStringLiteral("30")}, &detached));
    const QString browserFile = dir.filePath(QStringLiteral("browser"));
    const QString browser = dir.filePath(QStringLiteral("browser.sh"));
    {
        QFile script(browser);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho $$ > '" + QFile::encodeName(browserFile) + "'\nexec sleep 30\n");
    }
    ASSERT_TRUE(QFile::setPermissions(browser, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString handlers = dir.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(handlers));
    {
        QFile script(handlers + QStringLiteral("/xdg-open"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexec '" + QFile::encodeName(browser) + "' \"$@\"\n");
    }
    ASSERT_TRUE(QFile::setPermissions(handlers + QStringLiteral("/xdg-open"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(handlers) + ':' + path);
    const bool asked = UserLaunch::openUrl(QUrl(QStringLiteral("https://example.org/")));
    qputenv("PATH", path);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(waitForFile(browserFile));
    QThread::msleep(20);
    QFile browserPidFile(browserFile);
    ASSERT_TRUE(browserPidFile.open(QIODevice::ReadOnly));
    const qint64 opened = browserPidFile.readAll().trimmed().toLongLong();
    ASSERT_TRUE(alive(opened));

    for (qint64 pid : {orphan, detached, opened})
        EXPECT_EQ(ProcessTree::process(pid).value_or(ProcessTree::Process()).parent, qint64(::getpid())) << pid;
    const ChildProcesses::Outcome outcome = ChildProcesses::endAll(std::chrono::milliseconds(2000));
    EXPECT_EQ(outcome.terminated, 1);
    EXPECT_EQ(outcome.remaining, 0);
    EXPECT_FALSE(alive(orphan)) << "the orphan without Kelm's tag, in a session of its own";
    EXPECT_TRUE(alive(detached));
    EXPECT_TRUE(alive(opened));
    for (qint64 pid : {orphan, detached, opened})
        ::kill(pid_t(pid), SIGKILL);
    Subreaper::reapAdopted();
}

// Quitting during a tool run, the way Kelm quits: nothing the run started
// is left, not the child that ignores SIGTERM, not the one that left the
// run's process group with setsid, not the one that also emptied its
// environment (Kelm's tag with it) and was orphaned at once.
TEST(ChildProcesses, QuitDuringAToolRunLeavesNothingOfTheRun)
{
    for (const char* mode : {"quit", "stop-then-quit", "signal"}) {
        SCOPED_TRACE(mode);
        QTemporaryDir dir;
        QProcess target;
        target.start(QStringLiteral(KELM_TOOL_QUIT_TARGET), {dir.path(), QString::fromLatin1(mode)});
        ASSERT_TRUE(target.waitForStarted());
        QElapsedTimer ready;
        ready.start();
        QByteArray output;
        while (!output.contains("ready") && ready.elapsed() < 20000 && target.state() == QProcess::Running) {
            target.waitForReadyRead(50);
            output += target.readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("ready")) << output.toStdString();
        const auto pid = [&](const char* name) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : qint64(0);
        };
        const qint64 group = pid("group");
        const qint64 stubborn = pid("stubborn");
        const qint64 detached = pid("detached");
        const qint64 orphan = pid("orphan");
        ASSERT_TRUE(group > 0 && stubborn > 0 && detached > 0 && orphan > 0);
        EXPECT_EQ(::getpgid(pid_t(stubborn)), pid_t(group));
        EXPECT_NE(::getpgid(pid_t(detached)), pid_t(group));

        if (QLatin1String(mode) == QLatin1String("signal"))
            ::kill(pid_t(target.processId()), SIGTERM);
        ASSERT_TRUE(target.waitForFinished(10000));
        EXPECT_TRUE(ProcessGroups::liveMembers(group).isEmpty())
            << ProcessGroups::liveMembers(group).size() << " processes left in the run's group";
        EXPECT_FALSE(alive(stubborn));
        EXPECT_FALSE(alive(detached)) << "the process that left the group with setsid";
        EXPECT_FALSE(alive(orphan)) << "the orphan that emptied its environment";
        for (qint64 left : {stubborn, detached, orphan})
            ::kill(pid_t(left), SIGKILL);
    }
}

// Kelm killed outright (SIGKILL, a crash) ends nothing itself: the run's
// leader learns of it from the kernel and ends too, rather than running on
// under init.
TEST(ChildProcesses, AKilledKelmTakesTheRunningToolsLeaderWithIt)
{
    QTemporaryDir dir;
    QProcess target;
    target.start(QStringLiteral(KELM_TOOL_QUIT_TARGET), {dir.path(), QStringLiteral("signal")});
    ASSERT_TRUE(target.waitForStarted());
    QElapsedTimer ready;
    ready.start();
    QByteArray output;
    while (!output.contains("ready") && ready.elapsed() < 20000 && target.state() == QProcess::Running) {
        target.waitForReadyRead(50);
        output += target.readAllStandardOutput();
    }
    ASSERT_TRUE(output.contains("ready")) << output.toStdString();
    const auto pid = [&](const char* name) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : qint64(0);
    };
    const qint64 leader = pid("group");
    ASSERT_GT(leader, 0);
    ASSERT_TRUE(alive(leader));

    ::kill(pid_t(target.processId()), SIGKILL);
    ASSERT_TRUE(target.waitForFinished(10000));
    QElapsedTimer waited;
    waited.start();
    while (alive(leader) && waited.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_FALSE(alive(leader)) << "the run's leader outlived Kelm";
    // The rest of the run (the group, with the sleeps of the looping child,
    // and what left it) came to this process, its subreaper.
    ::kill(-pid_t(leader), SIGKILL);
    for (const char* name : {"detached", "orphan"}) {
        if (const qint64 left = pid(name); left > 0)
            ::kill(pid_t(left), SIGKILL);
    }
    QThread::msleep(100);
    Subreaper::reapAdopted();
}

TEST(ChildProcesses, WithNoChildrenQuitDoesNotWait)
{
    QElapsedTimer timer;
    timer.start();
    const ChildProcesses::Outcome outcome = ChildProcesses::endAll(std::chrono::milliseconds(2000));
    EXPECT_EQ(outcome.terminated + outcome.killed + outcome.remaining, 0);
    EXPECT_LT(timer.elapsed(), 1000);
}

} // namespace
