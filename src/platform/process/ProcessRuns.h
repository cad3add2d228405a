#pragma once

#include <QByteArray>
#include <QList>

// What Kelm starts for a tool run or an MCP server: the child leads a
// process group of its own and carries a tag in its environment, which
// everything it starts inherits, in that group or not (a program that calls
// setsid leaves the group, not the tag). Kelm is the subreaper of its
// descendants (Subreaper), so they stay below it even when their parents end.
//
// Ending a run ends every live member: the processes of its group, Kelm's
// descendants that carry its tag, and everything below those.
namespace ProcessRuns {

// The environment variable that holds a run's tag.
inline constexpr char tagVariable[] = "KELM_RUN_TAG";

// A tag for a new run: unique to this Kelm process and never reused. The
// run counts as under way until runEnded().
QByteArray newTag();

// The run tagged `tag` has started, led by `leader`: its start is that
// process's (until then, the tag's making counts).
void runStarted(const QByteArray& tag, qint64 leader);

// The run tagged `tag` is over: its members have been sent their last signal.
void runEnded(const QByteArray& tag);

// What every tag of this Kelm process starts with.
QByteArray tagPrefix();

// The live members of the run that leads `group` and is tagged `tag`. While
// it is the only run under way, the orphans Kelm adopted since the run
// started that were not opened for the user (which can't be anybody else's)
// count as its members too; those of runs that had ended are left to the
// end of Kelm.
QList<qint64> members(qint64 group, const QByteArray& tag);
bool hasLiveMembers(qint64 group, const QByteArray& tag);

// Sends `signal` to every live member; returns how many were sent it.
int signalMembers(qint64 group, const QByteArray& tag, int signal);

// Everything Kelm started that is still running, for the end of Kelm: its
// children with the groups they lead, every descendant that carries one of
// its tags, and everything below those. Left out are the programs opened for
// the user (UserLaunch), which Kelm adopted too but which live in sessions
// of their own.
QList<qint64> everyStarted();

} // namespace ProcessRuns
