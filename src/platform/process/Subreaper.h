#pragma once

// Kelm as the subreaper of its descendants (PR_SET_CHILD_SUBREAPER): a
// process that a tool run or an MCP server leaves behind, detached or not
// (setsid), becomes Kelm's child when its parent ends instead of escaping to
// init, so that stopping the run and quitting Kelm still find it.
//
// Adopted children are Kelm's to reap. A SIGCHLD handler (chained to any
// handler there was) wakes the thread that installed the reaper, which reaps
// the ended children nobody else waits for: a child that is still unreaped a
// second after it was first seen ended. The parts of Kelm that start a
// child and wait for it (ChildProcess, QProcess) reap it as soon as it ends,
// so their waits are never taken from them.
namespace Subreaper {

// Call once, on the main thread, once the application object exists.
// False when the system refused (Kelm then works as before).
bool install();

bool isInstalled();

// Reaps now what the rules above allow, without waiting for a signal.
void reapAdopted();

} // namespace Subreaper
