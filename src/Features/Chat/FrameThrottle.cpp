/*
 * Delays requests on a single-shot timer and runs the update when it fires; requests made
 * meanwhile merge into that one run.
 */
#include "Features/Chat/FrameThrottle.h"

FrameThrottle::FrameThrottle(std::function<void()> update, QObject* parent)
    : QObject(parent)
    , m_update(std::move(update))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FrameThrottle::run);
}

void FrameThrottle::request(qsizetype size)
{
    if (m_timer.isActive())
        return;
    // Size 0 gives 16 ms; 1048576 characters give 1 + 2 = 3 frames, 48 ms. If 10 ms have passed,
    // 38 remain.
    const qint64 interval = frame.count() * std::max<qint64>(1, 1 + size / charactersPerFrame);
    const qint64 since = m_sinceLast.isValid() ? m_sinceLast.elapsed() : interval;
    m_timer.start(int(std::max<qint64>(0, interval - since)));
}

void FrameThrottle::flush()
{
    if (m_timer.isActive()) {
        m_timer.stop();
        run();
    }
}

void FrameThrottle::run()
{
    m_sinceLast.start();
    if (m_update)
        m_update();
}
