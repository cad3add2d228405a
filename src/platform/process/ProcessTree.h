#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// The processes of the system as /proc shows them: who is whose parent, in
// which process group and session. Every answer is a snapshot: processes
// come and go while it is taken.
namespace ProcessTree {

struct Process {
    qint64 pid = 0;
    qint64 parent = 0;
    qint64 group = 0;
    qint64 session = 0;
    char state = 0;
    // When it started, in clock ticks since boot (as /proc gives it).
    quint64 startTicks = 0;

    // A zombie has ended and only waits to be reaped.
    bool live() const { return state != 'Z' && state != 'X'; }
};

// Every process there is (that /proc lets this user see).
QList<Process> snapshot();

// One process, or nothing when it is gone.
std::optional<Process> process(qint64 pid);

// Clock ticks since boot now, on the clock that startTicks counts.
quint64 ticksSinceBoot();

// The live processes among `roots` and below them, by parent.
QList<qint64> withDescendants(const QList<Process>& table, const QList<qint64>& roots);

// The value `name` had in the environment the process was started with;
// nothing when it was unset or can't be read.
std::optional<QByteArray> environmentValue(qint64 pid, const QByteArray& name);

} // namespace ProcessTree
