#include "platform/process/ProcessGroups.h"

#include <QDir>
#include <QFile>

#include <csignal>

namespace ProcessGroups {

namespace {

// The state letter and process group from /proc/PID/stat. The command name
// in parentheses may hold spaces and parentheses, so the fields are read
// after its last ')': state, ppid, pgrp.
bool readStat(const QString& pid, char* state, qint64* group)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = file.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 3 || fields.at(0).isEmpty())
        return false;
    *state = fields.at(0).at(0);
    *group = fields.at(2).toLongLong();
    return true;
}

} // namespace

QList<qint64> liveMembers(qint64 group)
{
    QList<qint64> members;
    if (group <= 0)
        return members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        char state = 0;
        qint64 processGroup = 0;
        if (readStat(entry, &state, &processGroup) && processGroup == group && state != 'Z' && state != 'X')
            members << pid;
    }
    return members;
}

bool hasLiveMembers(qint64 group)
{
    // Cheap answer first: no process at all in the group.
    if (group <= 0 || ::kill(pid_t(-group), 0) != 0)
        return false;
    return !liveMembers(group).isEmpty();
}

bool signalGroup(qint64 group, int signal)
{
    return group > 0 && ::kill(pid_t(-group), signal) == 0;
}

} // namespace ProcessGroups
