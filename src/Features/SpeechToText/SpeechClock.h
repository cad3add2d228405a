#pragma once

#include <chrono>
#include <functional>
#include <memory>

// The speech manager's timers (the transcription time limit, the idle
// unload), behind an interface so that tests can move time by hand.
class SpeechTimer {
public:
    // Destroying the timer cancels it.
    virtual ~SpeechTimer() = default;
};

class SpeechClock {
public:
    virtual ~SpeechClock() = default;
    // Runs `action` once on the main thread after `delay`, unless the
    // returned timer is destroyed first.
    virtual std::unique_ptr<SpeechTimer> start(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

// Qt's timers: a precise single shot per call.
std::unique_ptr<SpeechClock> makeSystemSpeechClock();
