#include "App/ChildProcesses.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/process/ProcessGroups.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

static const FeatureLogger appLog(QStringLiteral("App"));

namespace {

// The state letter and parent of a process from /proc/PID/stat; false when it
// is gone. The command name in parentheses may itself hold spaces and
// parentheses, so the fields are read after its last ')'.
bool readStat(qint64 pid, char* state, qint64* parent)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = file.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields.at(0).isEmpty())
        return false;
    *state = fields.at(0).at(0);
    *parent = fields.at(1).toLongLong();
    return true;
}

bool isRunningChild(qint64 pid)
{
    char state = 0;
    qint64 parent = 0;
    return readStat(pid, &state, &parent) && parent == getpid() && state != 'Z' && state != 'X';
}

// A process handle that can't end up naming another process, when the
// kernel has them (pidfd); -1 otherwise.
int openHandle(qint64 pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    return -1;
#endif
}

void sendSignal(qint64 pid, int handle, int signal)
{
#ifdef SYS_pidfd_send_signal
    if (handle >= 0) {
        syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0);
        return;
    }
#endif
    ::kill(pid_t(pid), signal);
}

struct Child {
    qint64 pid;
    int handle;
    bool leadsGroup; // an MCP server: what it started goes with it
};

// The child, and its whole group when it leads one. While the child is
// Kelm's unreaped child, or any member is left, the group id can't have been
// reused.
void signalChild(const Child& child, int signal)
{
    if (child.leadsGroup)
        ProcessGroups::signalGroup(child.pid, signal);
    else
        sendSignal(child.pid, child.handle, signal);
}

bool isDone(const Child& child)
{
    return !isRunningChild(child.pid) && !(child.leadsGroup && ProcessGroups::hasLiveMembers(child.pid));
}

// Waits until every child (and the group it leads) has exited or the time is
// up; returns how many still run.
int waitForExit(const QList<Child>& children, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int left = 0;
        for (const Child& child : children)
            if (!isDone(child))
                ++left;
        if (left == 0 || timer.elapsed() >= timeout.count())
            return left;
        usleep(10 * 1000);
    }
}

} // namespace

namespace ChildProcesses {

QList<qint64> running()
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && isRunningChild(pid))
            children << pid;
    }
    return children;
}

Outcome endAll(std::chrono::milliseconds grace)
{
    Outcome outcome;
    QList<Child> children;
    for (qint64 pid : running()) {
        const int handle = openHandle(pid);
        // Check again through the handle: the pid is now pinned.
        if (!isRunningChild(pid)) {
            if (handle >= 0)
                ::close(handle);
            continue;
        }
        children << Child{pid, handle, ::getpgid(pid_t(pid)) == pid_t(pid)};
    }
    if (children.isEmpty())
        return outcome;

    for (const Child& child : children)
        signalChild(child, SIGTERM);
    const int afterTerm = waitForExit(children, grace);
    outcome.terminated = int(children.size()) - afterTerm;
    if (afterTerm > 0) {
        for (const Child& child : children)
            if (!isDone(child))
                signalChild(child, SIGKILL);
        outcome.remaining = waitForExit(children, std::chrono::milliseconds(1000));
        outcome.killed = afterTerm - outcome.remaining;
    }
    for (const Child& child : children)
        if (child.handle >= 0)
            ::close(child.handle);
    appLog.notice([&] {
        return QStringLiteral("Child processes ended terminated=%1 killed=%2 remaining=%3")
            .arg(outcome.terminated)
            .arg(outcome.killed)
            .arg(outcome.remaining);
    });
    return outcome;
}

} // namespace ChildProcesses
