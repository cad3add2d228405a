#pragma once

#include <chrono>

// Lets a process that must end at once (the session is ending and the
// interface thread does not answer) wait for the store write under way, so a
// write that began is committed rather than rolled back, and keep any further
// write from starting before it exits.
namespace StoreWriteGate {

// Held by the store around each write transaction.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Waits at most `timeout` for the write under way to end, then closes the
// gate for the rest of the process: a write that starts later waits forever.
// Returns false when a write was still under way at the timeout.
bool closeFor(std::chrono::milliseconds timeout);

} // namespace StoreWriteGate
