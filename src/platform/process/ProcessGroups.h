#pragma once

#include <QList>

// Process groups as /proc shows them. A zombie no longer counts: it has
// ended and only waits to be reaped.
namespace ProcessGroups {

// The processes of `group` that still run.
QList<qint64> liveMembers(qint64 group);
bool hasLiveMembers(qint64 group);

// Sends `signal` to every member of `group`; false when it has none.
bool signalGroup(qint64 group, int signal);

} // namespace ProcessGroups
