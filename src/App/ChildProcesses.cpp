/*
 * Stops the processes Kelm started in two rounds, a polite signal and then a forced one, each
 * followed by a bounded wait. install() ties endAll() to the application's aboutToQuit, and
 * endAll() blocks its thread while waitForExit() polls. Its targets come from ProcessRuns, whereas
 * running() reads the process tree.
 */
#include "App/ChildProcesses.h"

#include "App/QuitSignals.h"
#include "Core/Logging/FeatureLogger.h"
#include "platform/process/ProcessRuns.h"
#include "platform/process/ProcessTree.h"
#include "platform/process/Subreaper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSet>

#include <algorithm>
#include <csignal>
#include <unistd.h>

static const FeatureLogger appLog(QStringLiteral("App"));

namespace {

// Waits until nothing Kelm started runs or the time is up; returns what
// still runs. Looked for afresh each time, so a process started meanwhile
// counts too and a number that was reused never does.
QList<qint64> waitForExit(std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const QList<qint64> left = ProcessRuns::everyStarted();
        // The list is read before the clock is tested, so even a zero timeout gets one real look.
        if (left.isEmpty() || timer.elapsed() >= timeout.count())
            return left;
        ::usleep(10 * 1000);
    }
}

} // namespace

namespace ChildProcesses {

QList<qint64> running()
{
    QList<qint64> children;
    const qint64 self = ::getpid();
    for (const ProcessTree::Process& process : ProcessTree::snapshot()) {
        // Direct children only: a grandchild has another parent and is not listed.
        if (process.parent == self && process.live())
            children << process.pid;
    }
    return children;
}

Outcome endAll(std::chrono::milliseconds grace)
{
    Outcome outcome;
    const QList<qint64> started = ProcessRuns::everyStarted();
    // With nothing to end there is no wait and no log line.
    if (started.isEmpty())
        return outcome;
    // Remembers who has had SIGTERM, so the pass after the grace signals newcomers only.
    QSet<qint64> signalled;
    for (qint64 pid : started) {
        ::kill(pid_t(pid), SIGTERM);
        signalled.insert(pid);
    }
    QList<qint64> left = waitForExit(grace);
    for (qint64 pid : std::as_const(left)) {
        if (!signalled.contains(pid))
            ::kill(pid_t(pid), SIGTERM); // started during the grace: no grace of its own
    }
    // Five started and two left gives 3. Newcomers count in `left` too, so one started and three
    // left would give -2 without the clamp.
    outcome.terminated = std::max(0, int(started.size()) - int(left.size()));
    if (!left.isEmpty()) {
        for (qint64 pid : std::as_const(left))
            ::kill(pid_t(pid), SIGKILL);
        const QList<qint64> remaining = waitForExit(std::chrono::milliseconds(1000));
        outcome.remaining = int(remaining.size());
        // SIGKILL takes effect asynchronously, hence the second wait before counting.
        outcome.killed = int(left.size()) - outcome.remaining;
    }
    appLog.notice([&] {
        return QStringLiteral("Child processes ended terminated=%1 killed=%2 remaining=%3")
            .arg(outcome.terminated)
            .arg(outcome.killed)
            .arg(outcome.remaining);
    });
    return outcome;
}

void install(QCoreApplication* app)
{
    // A failure here is only logged; the quit hook is still connected.
    if (!Subreaper::install())
        appLog.warning([] { return QStringLiteral("Could not become the subreaper of child processes"); });
    QObject::connect(app, &QCoreApplication::aboutToQuit, [] {
        using namespace std::chrono_literals;
        // With the wait after SIGKILL, quitting is held up for about 1.2 seconds after a signal,
        // otherwise 3.
        endAll(QuitSignals::received() ? 200ms : 2000ms);
    });
}

} // namespace ChildProcesses
