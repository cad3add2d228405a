#pragma once
// Watches whether the interface (main) thread keeps answering: a helper
// thread posts an event to it every `interval` and notes, when it is handled,
// how long that took, in wall time and in the interface thread's own CPU
// time. A thread that computes for 2 s before it gets back to its events
// shows 2 s of its own CPU time, however loaded the machine; a thread that
// only waits for a core on a loaded machine shows wall time but little CPU
// time. Tests judge by the CPU time, so a busy CI machine does not fail them.
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>

class ResponsivenessProbe {
public:
    // Call on the interface thread (it is the thread watched).
    explicit ResponsivenessProbe(std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    ~ResponsivenessProbe();

    // The longest a posted event waited, since the start or the last reset.
    double worstCpuMs() const;
    double worstWallMs() const;
    // An event posted and not handled yet counts with how long it has waited.
    int answered() const;
    void reset();
    QString summary() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

// The process's resident memory now and its peak since the last
// resetPeakMemory(), in bytes (from /proc/self/status).
qint64 residentMemory();
qint64 peakMemory();
void resetPeakMemory();
