/*
 * Finds and signals the members of a process group, using kill() on the negated id and a process
 * table scan.
 */
#include "platform/process/ProcessGroups.h"

#include "platform/process/ProcessTree.h"

#include <csignal>

namespace ProcessGroups {

QList<qint64> liveMembers(qint64 group)
{
    QList<qint64> members;
    if (group <= 0)
        return members;
    for (const ProcessTree::Process& process : ProcessTree::snapshot()) {
        if (process.group == group && process.live())
            members << process.pid;
    }
    return members;
}

bool hasLiveMembers(qint64 group)
{
    // Cheap answer first: no process at all in the group.
    if (group <= 0 || ::kill(pid_t(-group), 0) != 0)
        return false;
    // Signal 0 also succeeds for zombies, so the scan decides.
    return !liveMembers(group).isEmpty();
}

bool signalGroup(qint64 group, int signal)
{
    // Without the check, 0 would signal Kelm's own group.
    return group > 0 && ::kill(pid_t(-group), signal) == 0;
}

} // namespace ProcessGroups
