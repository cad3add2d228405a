#include "platform/process/ProcessRuns.h"

#include "platform/process/ProcessTree.h"
#include "platform/process/UserLaunch.h"

#include <QRandomGenerator>
#include <QSet>

#include <atomic>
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
    return tagPrefix() + QByteArray::number(++serial);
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
    const QList<qint64> userSessionList = UserLaunch::sessions();
    const QSet<qint64> userSessions(userSessionList.cbegin(), userSessionList.cend());
    QSet<qint64> leaders;
    QList<qint64> roots;
    for (const Process& process : table) {
        if (process.parent == self && process.session == session) {
            roots << process.pid;
            if (process.group == process.pid)
                leaders.insert(process.pid);
        } else if (process.parent == self && !userSessions.contains(process.session)) {
            // An orphan Kelm adopted that was not opened for the user: a
            // run or a server left it behind, however it hid (a session of
            // its own, an emptied environment).
            roots << process.pid;
        }
    }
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
