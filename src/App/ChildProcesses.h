#pragma once

#include <QList>

#include <chrono>

// Ends the processes Kelm started (MCP servers, tool runs, helpers) when Kelm
// quits, whoever started them: each direct child is asked to terminate
// (SIGTERM), given `grace` to finish, then killed (SIGKILL) and awaited.
// Processes started detached (a browser, a file manager) are not Kelm's
// children and are left alone.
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

} // namespace ChildProcesses
