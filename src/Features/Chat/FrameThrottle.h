#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// Runs an update at most once per frame, however often it is asked for: a
// streamed answer may bring thousands of deltas at once, and its views need
// to see only where the answer stands when the next frame is drawn.
//
// The first request after a quiet frame runs from the event loop's next turn
// (so a delta that comes alone is shown at once, and every part already
// waiting is taken with it); later requests wait until a frame has passed
// since the last update.
//
// An update whose cost grows with the answer (views that take the whole
// text) waits longer the longer the answer is: one frame per `charactersPerFrame`
// of `size`, so that the cost per delta stays the same at any length.
class FrameThrottle : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds frame{16};
    static constexpr qsizetype charactersPerFrame = 512 * 1024;

    explicit FrameThrottle(std::function<void()> update, QObject* parent = nullptr);

    // `size`: how much the update will take in (characters), when known.
    void request(qsizetype size = 0);
    // Runs a requested update now (before a change that must not overtake it).
    void flush();
    bool isPending() const { return m_timer.isActive(); }

private:
    void run();

    std::function<void()> m_update;
    QTimer m_timer;
    QElapsedTimer m_sinceLast;
};
