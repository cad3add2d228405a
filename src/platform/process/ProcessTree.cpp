/*
 * Reads processes out of /proc and answers questions about them. One parser turns a process's stat
 * file into a record; snapshot() runs it over the whole directory, process() over a single pid.
 * withDescendants() reads no files: it walks a table the caller took earlier, so its answer is
 * only as fresh as that table.
 */
#include "platform/process/ProcessTree.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace ProcessTree {

namespace {

// /proc/PID/stat: "pid (comm) state ppid pgrp session …". The command name
// may hold spaces and parentheses, so the fields are read after its last ')'.
std::optional<Process> readStat(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    const QByteArray stat = file.read(1024);
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // Skipping ") " puts the state, field 3 of the file, at index 0. Field n is thus at index n -
    // 3: starttime, field 22, is at 19, hence the minimum of 20 fields.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 20 || fields.at(0).isEmpty())
        return std::nullopt;
    Process process;
    process.pid = pid;
    process.state = fields.at(0).at(0);
    process.parent = fields.at(1).toLongLong();
    process.group = fields.at(2).toLongLong();
    process.session = fields.at(3).toLongLong();
    process.startTicks = fields.at(19).toULongLong(); // field 22, starttime
    return process;
}

} // namespace

QList<Process> snapshot()
{
    QList<Process> table;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return table;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long long pid = std::strtoll(entry->d_name, &end, 10);
        // Names such as "self" parse as 0, and a name with trailing letters leaves `end` short of
        // the terminator.
        if (pid <= 0 || *end != '\0')
            continue;
        // A process that ended since readdir() listed it is left out.
        if (const std::optional<Process> found = readStat(pid))
            table.append(*found);
    }
    ::closedir(proc);
    return table;
}

std::optional<Process> process(qint64 pid)
{
    return pid > 0 ? readStat(pid) : std::nullopt;
}

quint64 ticksSinceBoot()
{
    // The kernel counts a process's start on the boot-time clock.
    timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const quint64 hertz = quint64(::sysconf(_SC_CLK_TCK));
    // Multiplying first keeps the fraction: at 100 ticks a second, 500000000 ns gives 50 ticks,
    // where dividing first would give 0.
    return quint64(now.tv_sec) * hertz + quint64(now.tv_nsec) * hertz / 1000000000ull;
}

QList<qint64> withDescendants(const QList<Process>& table, const QList<qint64>& roots)
{
    QHash<qint64, QList<qint64>> children;
    QHash<qint64, bool> live;
    for (const Process& process : table) {
        children[process.parent].append(process.pid);
        live.insert(process.pid, process.live());
    }
    QList<qint64> result;
    QSet<qint64> seen;
    QList<qint64> pending = roots;
    while (!pending.isEmpty()) {
        const qint64 pid = pending.takeLast();
        // Roots may lie below one another, and a table read while pids change could even hold a
        // loop; each pid is handled once.
        if (seen.contains(pid))
            continue;
        seen.insert(pid);
        if (live.value(pid, false))
            result.append(pid);
        // Children are followed even when the process itself is a zombie or not in the table.
        pending.append(children.value(pid));
    }
    return result;
}

std::optional<QByteArray> environmentValue(qint64 pid, const QByteArray& name)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // With the '=' included, PATH does not match PATHEXT=. A variable set to nothing yields an
    // empty array, not nullopt.
    const QByteArray prefix = name + '=';
    // The first entry wins, as getenv() finds it.
    for (const QByteArray& entry : file.readAll().split('\0')) {
        if (entry.startsWith(prefix))
            return entry.mid(prefix.size());
    }
    return std::nullopt;
}

} // namespace ProcessTree
