#pragma once

#include <QList>

#include <chrono>

class QCoreApplication;

// Ends the processes Kelm started (MCP servers, tool runs, helpers) when Kelm
// quits, whoever started them and wherever they went: its children, the
// process groups they lead, whatever carries a tag of Kelm's runs (a program
// that left its group with setsid), the orphans Kelm adopted (one that also
// emptied its environment) and everything below those. Each is asked to
// terminate (SIGTERM), given `grace` to finish, then killed (SIGKILL).
// Programs opened for the user (a browser, a file manager: UserLaunch) are
// left alone.
namespace ChildProcesses {

struct Outcome {
    int terminated = 0; // ended after SIGTERM
    int killed = 0;     // needed SIGKILL
    int remaining = 0;  // still there afterwards (should stay 0)
};

// This process's children that are still running (zombies left out).
QList<qint64> running();

// Blocks for at most `grace` plus one second.
Outcome endAll(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Makes Kelm the subreaper of its descendants and ends everything it started
// when `app` is about to quit (less time after a quit signal). Call once,
// after QuitSignals::install.
void install(QCoreApplication* app);

} // namespace ChildProcesses
