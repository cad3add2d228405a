#include "platform/process/ProcessRuns.h"

#include "platform/process/ProcessTree.h"
#include "platform/process/UserLaunch.h"

#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>

#include <atomic>
#include <optional>
#include <csignal>
#include <unistd.h>

namespace ProcessRuns {

namespace {

using ProcessTree::Process;

// The live processes below this one.
QList<qint64> kelmDescendants(const QList<Process>& table)
{
    QList<qint64> below = ProcessTree::withDescendants(table, {qint64(::getpid())});
    below.removeAll(qint64(::getpid()));
    return below;
}

bool tagged(qint64 pid, const QByteArray& tagOrPrefix, bool prefix)
{
    const std::optional<QByteArray> value = ProcessTree::environmentValue(pid, tagVariable);
    return value && (prefix ? value->startsWith(tagOrPrefix) : *value == tagOrPrefix);
}

QMutex runsMutex;

// The runs under way, each with the time it started (clock ticks since
// boot, as a process's start is counted).
QHash<QByteArray, quint64>& runsUnderWay()
{
    static QHash<QByteArray, quint64> runs;
    return runs;
}

// When `tag` started, if it is the only run under way.
std::optional<quint64> startOfOnlyRun(const QByteArray& tag)
{
    const QMutexLocker lock(&runsMutex);
    const auto& runs = runsUnderWay();
    if (runs.size() != 1 || !runs.contains(tag))
        return std::nullopt;
    return runs.value(tag);
}

// Kelm's children outside its own session that were not opened for the
// user and started no earlier than `since`: orphans of its runs that it
// adopted. One that started before a run is no orphan of that run, but of
// a finished one (a program a shell call left running on purpose).
QList<qint64> adoptedOrphans(const QList<Process>& table, quint64 since = 0)
{
    const qint64 self = ::getpid();
    const qint64 session = ::getsid(0);
    const QSet<qint64> userSessions = UserLaunch::sessions();
    QList<qint64> orphans;
    for (const Process& process : table) {
        if (process.parent == self && process.session != session && !userSessions.contains(process.session)
            && process.startTicks >= since)
            orphans << process.pid;
    }
    return orphans;
}

} // namespace

QByteArray tagPrefix()
{
    // Random, not the process id: a process left by an earlier Kelm with the
    // same id must never count as this one's.
    static const QByteArray prefix = QByteArray::number(QRandomGenerator::system()->generate64(), 16) + '.';
    return prefix;
}

QByteArray newTag()
{
    static std::atomic<quint64> serial{0};
    const QByteArray tag = tagPrefix() + QByteArray::number(++serial);
    const quint64 now = ProcessTree::ticksSinceBoot();
    const QMutexLocker lock(&runsMutex);
    runsUnderWay().insert(tag, now);
    return tag;
}

void runStarted(const QByteArray& tag, qint64 leader)
{
    const std::optional<Process> process = ProcessTree::process(leader);
    if (!process)
        return;
    const QMutexLocker lock(&runsMutex);
    auto it = runsUnderWay().find(tag);
    if (it != runsUnderWay().end())
        *it = process->startTicks;
}

void runEnded(const QByteArray& tag)
{
    const QMutexLocker lock(&runsMutex);
    runsUnderWay().remove(tag);
}

QList<qint64> members(qint64 group, const QByteArray& tag)
{
    const QList<Process> table = ProcessTree::snapshot();
    QList<qint64> roots;
    for (const Process& process : table) {
        if (group > 0 && process.group == group && process.live())
            roots << process.pid;
    }
    if (!tag.isEmpty()) {
        for (qint64 pid : kelmDescendants(table)) {
            if (tagged(pid, tag, false))
                roots << pid;
        }
        if (const std::optional<quint64> start = startOfOnlyRun(tag))
            roots << adoptedOrphans(table, *start);
    }
    return ProcessTree::withDescendants(table, roots);
}

bool hasLiveMembers(qint64 group, const QByteArray& tag)
{
    return !members(group, tag).isEmpty();
}

int signalMembers(qint64 group, const QByteArray& tag, int signal)
{
    int sent = 0;
    for (qint64 pid : members(group, tag)) {
        if (::kill(pid_t(pid), signal) == 0)
            ++sent;
    }
    return sent;
}

QList<qint64> everyStarted()
{
    const QList<Process> table = ProcessTree::snapshot();
    const qint64 self = ::getpid();
    const qint64 session = ::getsid(0);
    QSet<qint64> leaders;
    QList<qint64> roots;
    for (const Process& process : table) {
        if (process.parent == self && process.session == session) {
            roots << process.pid;
            if (process.group == process.pid)
                leaders.insert(process.pid);
        }
    }
    // Left behind by a run or a server, however it hid (a session of its
    // own, an emptied environment).
    roots << adoptedOrphans(table);
    for (const Process& process : table) {
        if (leaders.contains(process.group) && process.live())
            roots << process.pid;
    }
    const QByteArray prefix = tagPrefix();
    for (qint64 pid : kelmDescendants(table)) {
        if (tagged(pid, prefix, true))
            roots << pid;
    }
    QList<qint64> started = ProcessTree::withDescendants(table, roots);
    started.removeAll(self);
    return started;
}

} // namespace ProcessRuns
